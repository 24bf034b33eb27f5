/*
 * Makes a program the user's handler for a link scheme by writing files under the XDG data and
 * config folders, and installs its icons in the hicolor theme. register_url_scheme checks its
 * input, writes a desktop entry, then reads mimeapps.list, passes the text through with_default
 * and writes the result back. install_theme_icons compares each picture with the file on disk
 * before writing it. links_in_args is the receiving end: it picks the links that such an entry
 * passes out of the program's arguments. Nothing is kept in memory between calls; the folders come
 * in through XdgDirs.
 */
#include "platform/shell/url_scheme.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/shell/desktop_entry.hpp"

namespace platform {
namespace {

// The file's bytes; none when it cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(bytes).str();
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view trimmed(std::string_view text) {
  // The carriage return is stripped too, so a header or key in a file with CRLF line ends still
  // matches.
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

std::filesystem::path env_dir(const char* name, const std::filesystem::path& fallback) {
  if (const char* value = std::getenv(name); value && *value) {
    std::filesystem::path dir(value);
    if (dir.is_absolute()) return dir;
  }
  return fallback;
}

// mimeapps.list with `key`=`value` under [Default Applications]: the first line of that key in
// the section is replaced and later ones dropped; every other line stays as it was.
std::string with_default(std::string_view list, std::string_view key, std::string_view value) {
  std::vector<std::string> lines;
  // Text after the last newline counts as a line, but a final newline adds no empty one: "a\nb"
  // and "a\nb\n" both give two lines, and the output ends each with a newline.
  for (std::size_t start = 0; start < list.size();) {
    auto end = list.find('\n', start);
    if (end == std::string_view::npos) end = list.size();
    lines.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  const std::string entry = std::string(key) + "=" + std::string(value);
  auto is_header = [](std::string_view line) {
    const auto t = trimmed(line);
    return t.size() >= 2 && t.front() == '[' && t.back() == ']';
  };
  // lines.size() stands for a missing section. Only the first section with this header is edited.
  std::size_t section = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (trimmed(lines[i]) == "[Default Applications]") {
      section = i;
      break;
    }
  if (section == lines.size()) {
    if (!lines.empty() && !trimmed(lines.back()).empty()) lines.emplace_back();
    lines.emplace_back("[Default Applications]");
    lines.push_back(entry);
  } else {
    // The section runs up to the next header or the end of the list, so the same key in another
    // section is left alone.
    std::size_t end = section + 1;
    while (end < lines.size() && !is_header(lines[end])) ++end;
    bool replaced = false;
    // Starts at the header, so a new entry in an empty section goes right below it. With the
    // header at 0, an entry at 1, a blank at 2 and the next header at 3, it ends as 1, and
    // inserting at 2 keeps the blank before that next header.
    std::size_t last_filled = section;
    for (std::size_t i = section + 1; i < end;) {
      const std::string_view line = lines[i];
      const auto equals = line.find('=');
      if (equals != std::string_view::npos && equal_ignoring_case(trimmed(line.substr(0, equals)), key)) {
        if (!replaced) {
          lines[i] = entry;
          replaced = true;
        } else {
          // The next line moves into slot i, so end shrinks by one and i stays; otherwise that
          // line would be skipped.
          lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
          --end;
          continue;
        }
      }
      if (!trimmed(lines[i]).empty()) last_filled = i;
      ++i;
    }
    if (!replaced) lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(last_filled + 1), entry);
  }
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

}  // namespace

XdgDirs xdg_dirs_from_environment() {
  std::filesystem::path home;
  if (const char* env = std::getenv("HOME"); env && *env) {
    home = env;
  } else if (const passwd* user = ::getpwuid(::getuid()); user && user->pw_dir) {
    home = user->pw_dir;
  }
  return XdgDirs{.data_home = env_dir("XDG_DATA_HOME", home / ".local" / "share"),
                 .config_home = env_dir("XDG_CONFIG_HOME", home / ".config")};
}

bool valid_url_scheme(std::string_view scheme) {
  if (scheme.empty() || !((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z')))
    return false;
  // The allowed set leaves out '/', '=', ';' and line breaks, so a scheme that passes can go into
  // a file name and a key line as it is.
  for (char c : scheme) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!allowed) return false;
  }
  return true;
}

std::expected<void, ShellError> register_url_scheme(std::string_view scheme, const std::filesystem::path& executable,
                                                    const XdgDirs& dirs, std::string_view icon) {
  if (!valid_url_scheme(scheme)) return std::unexpected(ShellError{"invalid scheme \"" + std::string(scheme) + "\""});
  if (auto usable = usable_program_path(executable); !usable) return usable;
  // For the scheme "Foo" this gives the key x-scheme-handler/foo and the file foo-handler.desktop,
  // so spellings that differ only in case share one entry.
  const std::string name = lowered(scheme);
  const std::string mime = "x-scheme-handler/" + name;
  const std::string desktop_id = name + "-handler.desktop";

  const std::filesystem::path applications = dirs.data_home / "applications";
  std::error_code error;
  std::filesystem::create_directories(applications, error);
  if (error) return std::unexpected(ShellError{applications.string() + ": " + error.message()});
  std::string entry = "[Desktop Entry]\nType=Application\nName=Q58 VPN\nExec=" + exec_argument(executable) +
                      " %u\nMimeType=" + mime + ";\nNoDisplay=true\nTerminal=false\n";
  if (!icon.empty()) entry += "Icon=" + std::string(icon) + "\n";
  // Written before the list, so the default is not pointed at an entry that could not be written.
  if (auto written = replace_file(applications / desktop_id, entry, 0644); !written) return written;

  std::filesystem::create_directories(dirs.config_home, error);
  if (error) return std::unexpected(ShellError{dirs.config_home.string() + ": " + error.message()});
  std::filesystem::path list_path = dirs.config_home / "mimeapps.list";
  // A list kept elsewhere behind a link (a dotfile manager's) is written where it lives, so the
  // link survives.
  if (std::filesystem::is_symlink(list_path, error))
    if (auto target = std::filesystem::canonical(list_path, error); !error) list_path = target;
  // Stays empty when the file does not exist, and with_default then yields just the section and
  // its one entry.
  std::string list;
  // For a new list; an existing one keeps its own permission bits.
  mode_t mode = 0644;
  if (const int fd = ::open(list_path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    struct stat info{};
    if (::fstat(fd, &info) == 0) mode = info.st_mode & 07777;
    char buffer[16 * 1024];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
      if (got > 0) list.append(buffer, static_cast<std::size_t>(got));
    // Saved at once, because close may change errno.
    const int read_error = errno;
    ::close(fd);
    // A list we could not read in full is not ours to rewrite.
    if (got < 0) return std::unexpected(path_error(list_path, read_error));
  } else if (errno != ENOENT) {
    return std::unexpected(path_error(list_path, errno));
  }
  return replace_file(list_path, with_default(list, mime, desktop_id), mode);
}

std::vector<std::string> links_in_args(std::span<const std::string> args, std::string_view scheme) {
  std::vector<std::string> links;
  if (!valid_url_scheme(scheme)) return links;
  // The length test comes first so that the index of the ':' is in range. For the scheme "foo",
  // "FOO:x" is taken, while "foo" and "foobar" are not.
  for (const auto& arg : args)
    if (arg.size() > scheme.size() && arg[scheme.size()] == ':' &&
        equal_ignoring_case(std::string_view(arg).substr(0, scheme.size()), scheme))
      links.push_back(arg);
  return links;
}

}  // namespace platform

namespace platform {

std::expected<void, ShellError> install_theme_icons(const XdgDirs& dirs, std::string_view name,
                                                    std::span<const IconFile> files) {
  // The name becomes part of a path: a '/' could lead out of the apps folder, and a NUL would cut
  // the path short in system calls.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return std::unexpected(ShellError{"invalid icon name \"" + std::string(name) + "\""});
  for (const IconFile& file : files) {
    const std::string square = std::to_string(file.size) + "x" + std::to_string(file.size);
    const std::filesystem::path folder = dirs.data_home / "icons" / "hicolor" / square / "apps";
    const std::filesystem::path path = folder / (std::string(name) + ".png");
    // A missing or unreadable file gives none, which never equals the bytes, so it goes on to be
    // written.
    if (read_whole_file(path) == file.png) continue;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return std::unexpected(ShellError{folder.string() + ": " + error.message()});
    if (auto written = replace_file(path, file.png, 0644); !written) return written;
  }
  return {};
}

}  // namespace platform
