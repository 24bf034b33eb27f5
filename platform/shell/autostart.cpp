/*
 * Turns start at login on and off through a desktop entry in the autostart folder under the user's
 * configuration folder. The file itself is the only state: enable writes it, disable deletes it,
 * and is_enabled reads it back each time, so edits made by other programs count.
 */
#include "platform/shell/autostart.hpp"

#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

#include "platform/shell/desktop_entry.hpp"

namespace platform {
namespace {

// Carriage return is in the set so that files with CRLF line ends read the same. Text of blanks
// alone gives an empty view.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// The value of `key` in the [Desktop Entry] group, or empty.
std::string_view entry_value(std::string_view text, std::string_view key) {
  // Keys before the group's header or in other groups are skipped, and the first match wins.
  // "Hidden = true" yields "true", as both sides of the equals sign are trimmed.
  bool in_group = false;
  for (std::size_t start = 0; start < text.size();) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const auto line = trimmed(text.substr(start, end - start));
    // For a last line without a newline this goes past the end of the text and finishes the loop.
    start = end + 1;
    if (line.starts_with('[')) {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    const auto equals = line.find('=');
    if (equals != std::string_view::npos && trimmed(line.substr(0, equals)) == key)
      return trimmed(line.substr(equals + 1));
  }
  return {};
}

}  // namespace

XdgAutostart::XdgAutostart(XdgDirs dirs, std::string name, std::filesystem::path executable,
                           std::vector<std::string> args)
    : dirs_(std::move(dirs)), name_(std::move(name)), executable_(std::move(executable)), args_(std::move(args)) {}

std::filesystem::path XdgAutostart::entry_path() const {
  return dirs_.config_home / "autostart" / (name_ + ".desktop");
}

std::string XdgAutostart::entry_text() const {
  // Only the program path passes through exec_argument; the arguments follow as given, each after
  // one space.
  std::string exec = exec_argument(executable_.string());
  for (const auto& arg : args_) exec += " " + arg;
  return "[Desktop Entry]\nType=Application\nName=Q58 VPN\nExec=" + exec + "\nTerminal=false\nNoDisplay=true\n";
}

std::expected<void, ShellError> XdgAutostart::enable() {
  // Checked first, so an unusable program path leaves the folder and any existing entry untouched.
  if (auto usable = usable_program_path(executable_); !usable) return usable;
  const auto folder = entry_path().parent_path();
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(ShellError{folder.string() + ": " + error.message()});
  return replace_file(entry_path(), entry_text(), 0644);
}

std::expected<void, ShellError> XdgAutostart::disable() {
  std::error_code error;
  // Removing a file that is not there sets no error, so disabling twice succeeds.
  std::filesystem::remove(entry_path(), error);
  if (error) return std::unexpected(ShellError{entry_path().string() + ": " + error.message()});
  return {};
}

std::expected<bool, ShellError> XdgAutostart::is_enabled() const {
  const auto path = entry_path();
  std::error_code error;
  const bool exists = std::filesystem::exists(path, error);
  if (error) return std::unexpected(ShellError{path.string() + ": " + error.message()});
  if (!exists) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(ShellError{path.string() + ": cannot be opened"});
  const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::unexpected(ShellError{path.string() + ": cannot be read"});
  // An entry can be present and still switched off by either key. A missing key reads as empty and
  // leaves it enabled, as with the text enable writes.
  if (entry_value(content, "Hidden") == "true") return false;
  if (entry_value(content, "X-GNOME-Autostart-enabled") == "false") return false;
  return true;
}

}  // namespace platform
