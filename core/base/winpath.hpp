#pragma once
// Rules over Windows-style path texts, shared by the service and the desktop program. Pure string
// functions: nothing here touches a file.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace winpath {

// The Program Files folder of a 64-bit Windows when the environment names none.
inline constexpr std::string_view kDefaultProgramFiles = R"(C:\Program Files)";

// The comparison form: "/" becomes "\", trailing "\" go, full Unicode lower-casing. Two paths
// name the same folder when their forms are equal.
std::string normalize(std::string_view path);

// The path without a "\\?\" verbatim prefix; none for a network path ("\\server\share",
// "\\?\UNC\..."). Texts shorter than two bytes come back unchanged.
std::optional<std::string> without_verbatim_prefix(std::string_view path);

// `path` names a program file (exe_names::is_exe_file: on Windows one ending in ".exe") directly
// inside `dir`, not in a sub-folder. Either separator on both sides.
bool is_exe_in_dir(std::string_view path, std::string_view dir);

// The folder holding `path` ("C:\a" for "C:\a\b", "C:\" for "C:\a"); none for a drive root,
// an empty text or a single relative name. Trailing separators are ignored.
std::optional<std::string> parent(std::string_view path);
// The last component ("b" for "C:\a\b\"); none for a drive root or an empty text.
std::optional<std::string> file_name(std::string_view path);
// What follows the last "\" or "/" of a Windows or POSIX path, as it is ("" after a trailing
// separator); the whole text when it has neither.
std::string_view after_last_separator(std::string_view path);

// `path` is `root` or lies below it, compared in the normal form; an empty root matches nothing.
bool is_under(std::string_view path, std::string_view root);

// The Program Files rule of an installed program: the path lies under the first root that
// matches, or the refusal "{path} is not under Program Files; the service must be installed
// per-machine" with the path as given.
std::optional<std::string> program_files_refusal(std::string_view path, std::span<const std::string> roots);

}  // namespace winpath
