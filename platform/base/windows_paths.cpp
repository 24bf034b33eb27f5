/*
 * Maps Windows paths to files under a drive root and back again. native_path and windows_path are
 * the two directions and work on text alone, without touching the disk. canonical_windows_path
 * combines them: it maps the path in, walks the real folders to find each name's spelling,
 * resolves links, and maps the result out again. The display functions and the Program Files list
 * are built on top of these, so a change to the accepted path forms in native_path reaches all of
 * them.
 */
#include "platform/base/windows_paths.hpp"

#include <cstdlib>
#include <vector>

#include "core/base/exe_names.hpp"
#include "core/base/text.hpp"
#include "core/base/winpath.hpp"

namespace platform {
namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_drive_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::optional<std::filesystem::path> native_path(const std::filesystem::path& drive_root, std::string_view path) {
  // A file name ends at its zero on Windows; here it would end the name early and name another file.
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  // With the prefix gone, "\\?\UNC\server" starts with "UNC", which has no colon in second place,
  // so the drive test below refuses it.
  if (path.starts_with("\\\\?\\") || path.starts_with("//?/")) path.remove_prefix(4);
  // Only "X:" followed by a separator is absolute; "C:x" is relative to the drive's folder.
  if (path.size() < 3 || !is_drive_letter(path[0]) || path[1] != ':' || !is_separator(path[2])) return std::nullopt;
  std::filesystem::path out = drive_root;
  const char drive = lower_ascii(path[0]);
  // C: is the root itself and other drives are folders beneath it: with root "/", "D:\x" becomes
  // "/drives/d/x".
  if (drive != 'c') out = out / "drives" / std::string(1, drive);
  std::size_t at = 3;
  while (at <= path.size()) {
    std::size_t end = at;
    while (end < path.size() && !is_separator(path[end])) ++end;
    const std::string_view part = path.substr(at, end - at);
    // Refusing ".." outright keeps the result under the root by its text. Links are not looked at
    // here.
    if (part == "..") return std::nullopt;
    // Empty parts come from doubled or trailing separators, so "C:\a\\b\" gives the parts a and b.
    if (!part.empty() && part != ".") out /= std::string(part);
    at = end + 1;
  }
  return out;
}

std::optional<std::string> windows_path(const std::filesystem::path& drive_root, const std::filesystem::path& native) {
  if (!native.is_absolute()) return std::nullopt;
  const std::filesystem::path root = drive_root.lexically_normal();
  const std::filesystem::path rel = native.lexically_normal().lexically_relative(root);
  // A relative path that starts with ".." lies outside the root. The root itself gives ".", which
  // is dropped below and ends as "C:\".
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  std::vector<std::string> parts;
  for (const auto& part : rel) {
    if (part != "." && !part.empty()) parts.push_back(part.string());
  }
  std::string drive = "C:";
  // This undoes the drive mapping of native_path: drives, d, x becomes "D:" with x left over. Only
  // a single lower-case letter counts as a drive, since that is the form native_path writes.
  if (parts.size() >= 2 && parts[0] == "drives" && parts[1].size() == 1 && parts[1][0] >= 'a' && parts[1][0] <= 'z') {
    drive = std::string(1, static_cast<char>(parts[1][0] - 'a' + 'A')) + ":";
    parts.erase(parts.begin(), parts.begin() + 2);
  }
  std::string out = drive + "\\";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '\\';
    out += parts[i];
  }
  return out;
}

std::string shown_path(const std::filesystem::path& drive_root, std::string_view path) {
  if constexpr (exe_names::kWindows) return std::string(path);
  const auto native = native_path(drive_root, path);
  return native ? native->string() : std::string(path);
}

std::string shown_message(const std::filesystem::path& drive_root, std::string_view message) {
  std::string_view rest = message;
  const bool verbatim = rest.starts_with("\\\\?\\") || rest.starts_with("//?/");
  if (verbatim) rest.remove_prefix(4);
  if (rest.size() < 3 || !is_drive_letter(rest[0]) || rest[1] != ':' || !is_separator(rest[2]))
    return std::string(message);
  // The search starts just past the drive's colon, at offset 2, or 6 with the prefix. "C:\a:
  // denied" splits at offset 4 into "C:\a" and ": denied". Without a second colon the whole
  // message is the path.
  const std::size_t end = message.find(':', message.size() - rest.size() + 2);
  const std::string_view path = message.substr(0, end);
  const std::string_view detail = end == std::string_view::npos ? std::string_view() : message.substr(end);
  return shown_path(drive_root, path) + std::string(detail);
}

std::expected<std::string, SysError> canonical_windows_path(const std::filesystem::path& drive_root,
                                                           std::string_view path) {
  constexpr std::uint32_t kFileNotFound = 2;
  constexpr std::uint32_t kPathNotFound = 3;
  constexpr std::uint32_t kInvalidName = 123;
  const auto native = native_path(drive_root, path);
  if (!native) return std::unexpected(windows_error(kInvalidName));
  std::string_view drive = path;
  if (drive.starts_with("\\\\?\\") || drive.starts_with("//?/")) drive.remove_prefix(4);
  // The walk starts at the drive's own folder, so "drives/d" is never matched as if it were part
  // of the path.
  const auto base = native_path(drive_root, std::string(drive.substr(0, 2)) + "\\");
  if (!base) return std::unexpected(windows_error(kInvalidName));

  // Walk down from the drive's folder, taking each name as it is spelt on disk.
  std::filesystem::path found = *base;
  const std::filesystem::path rest = native->lexically_relative(*base);
  std::vector<std::filesystem::path> parts(rest.begin(), rest.end());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::filesystem::path& part = parts[i];
    if (part.empty() || part == ".") continue;
    // Only the last name counts as the file. For "C:\a\b", a missing a gives code 3 and a missing
    // b gives code 2.
    const std::uint32_t missing = i + 1 == parts.size() ? kFileNotFound : kPathNotFound;
    std::error_code ec;
    // An exact spelling wins over a match that differs in case. symlink_status does not follow
    // links, so a link counts as present here even when its target is gone; canonical then reports
    // that below.
    if (std::filesystem::symlink_status(found / part, ec).type() != std::filesystem::file_type::not_found && !ec) {
      found /= part;
      continue;
    }
    const std::string wanted = text::to_lower(part.string());
    std::optional<std::filesystem::path> match;
    // If the folder cannot be read, the loop ends without a match and the name is reported as
    // missing. When several names differ only in case, the first one listed is taken.
    for (std::filesystem::directory_iterator it(found, ec), end; !ec && it != end; it.increment(ec)) {
      if (text::to_lower(it->path().filename().string()) == wanted) {
        match = it->path().filename();
        break;
      }
    }
    if (!match) return std::unexpected(windows_error(missing));
    found /= *match;
  }
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(found, ec);
  if (ec) return std::unexpected(windows_error(kFileNotFound));
  // Links may have led out of the root, in which case there is no Windows form. The comparison is
  // by text, so drive_root itself must be given with its links already resolved.
  auto out = windows_path(drive_root, real);
  if (!out) return std::unexpected(windows_error(kInvalidName));
  return "\\\\?\\" + *out;
}

std::vector<std::string> program_files_roots(const std::filesystem::path& drive_root) {
  std::vector<std::string> roots;
  // Each call adds exactly one entry and duplicates are kept, so two variables naming the same
  // folder list it twice.
  auto add = [&roots, &drive_root](std::string root) {
    const auto canonical = canonical_windows_path(drive_root, root);
    // A network path is no per-machine folder: the root stays as written.
    std::optional<std::string> local = canonical ? winpath::without_verbatim_prefix(*canonical) : std::nullopt;
    roots.push_back(local ? std::move(*local) : std::move(root));
  };
  for (const char* name : {"ProgramW6432", "ProgramFiles"})
    if (const char* value = std::getenv(name)) add(value);
  add(std::string(winpath::kDefaultProgramFiles));
  return roots;
}

}  // namespace platform
