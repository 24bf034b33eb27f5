/*
 * Compares and cuts Windows path texts. The yes-or-no checks compare through normalize, so letter
 * case, the kind of slash and trailing separators make no difference, while parent and file_name
 * return pieces in the caller's own spelling. Those two first trim trailing separators and then
 * measure the root, so that a cut never eats into "C:\".
 */
#include "core/base/winpath.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/exe_names.hpp"
#include "core/base/text.hpp"

namespace winpath {

std::string normalize(std::string_view path) {
  std::string out(path);
  // Slashes are unified before the trimming below, which looks for "\" alone. A drive root loses
  // its separator too: "C:/" becomes "c:".
  std::replace(out.begin(), out.end(), '/', '\\');
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return text::to_lower(out);
}

std::optional<std::string> without_verbatim_prefix(std::string_view path) {
  if (path.size() < 2) return std::string(path);
  if (path.starts_with(R"(\\?\)")) {
    const std::string_view rest = path.substr(4);
    // Must be tested before the prefix is dropped: "\\?\UNC\srv\x" would otherwise come back as
    // "UNC\srv\x", which reads like a relative path.
    if (text::starts_with_ascii_ci(rest, R"(UNC\)")) return std::nullopt;
    return std::string(rest);
  }
  // Comes after the verbatim case, because "\\?\" itself begins with two backslashes.
  if (path.starts_with(R"(\\)")) return std::nullopt;
  return std::string(path);
}

bool is_exe_in_dir(std::string_view path, std::string_view dir) {
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '/', '\\');
  const std::size_t last = slashed.rfind('\\');
  if (last == std::string::npos) return false;
  const std::string_view file = std::string_view(slashed).substr(last + 1);
  if (!exe_names::is_exe_file(file)) return false;
  return normalize(std::string_view(slashed).substr(0, last)) == normalize(dir);
}

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

// The length of the root part: "\\?\" and "X:" with its separator, or one leading separator.
std::size_t root_length(std::string_view path) {
  // For "\\?\C:\a" the colon is at index 5, so the root is 7 bytes long; for "C:a" it is 2.
  std::size_t at = path.starts_with(R"(\\?\)") ? 4 : 0;
  if (path.size() >= at + 2 && path[at + 1] == ':') {
    at += 2;
    if (at < path.size() && is_separator(path[at])) ++at;
    return at;
  }
  if (at < path.size() && is_separator(path[at])) ++at;
  return at;
}

// The path without trailing separators, never shorter than its root.
std::string_view without_trailing_separators(std::string_view path) {
  const std::size_t root = root_length(path);
  while (path.size() > root && is_separator(path.back())) path.remove_suffix(1);
  return path;
}

}  // namespace

std::optional<std::string> parent(std::string_view path) {
  path = without_trailing_separators(path);
  const std::size_t root = root_length(path);
  if (path.size() <= root) return std::nullopt;
  std::size_t last = path.size();
  while (last > root && !is_separator(path[last - 1])) --last;
  // Reached with 0 only for a single relative name such as "a"; for "C:\a" the scan stops at the
  // root, 3.
  if (last == 0) return std::nullopt;
  std::string_view head = path.substr(0, last);
  while (head.size() > root && is_separator(head.back())) head.remove_suffix(1);
  return std::string(head);
}

std::optional<std::string> file_name(std::string_view path) {
  path = without_trailing_separators(path);
  const std::size_t root = root_length(path);
  if (path.size() <= root) return std::nullopt;
  std::size_t last = path.size();
  while (last > root && !is_separator(path[last - 1])) --last;
  return std::string(path.substr(last));
}

std::string_view after_last_separator(std::string_view path) {
  const auto slash = path.find_last_of("\\/");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_under(std::string_view path, std::string_view root) {
  const std::string normal_root = normalize(root);
  if (normal_root.empty()) return false;
  const std::string normal_path = normalize(path);
  if (normal_path == normal_root) return true;
  // The separator after the root keeps "c:\program files (x86)" from passing as a folder below
  // "c:\program files".
  return normal_path.size() > normal_root.size() && normal_path.starts_with(normal_root) &&
         normal_path[normal_root.size()] == '\\';
}

std::optional<std::string> program_files_refusal(std::string_view path, std::span<const std::string> roots) {
  // An empty result means the path is accepted; with no roots at all, every path is refused.
  for (const std::string& root : roots)
    if (is_under(path, root)) return std::nullopt;
  return fmt::format("{} is not under Program Files; the service must be installed per-machine", path);
}

}  // namespace winpath
