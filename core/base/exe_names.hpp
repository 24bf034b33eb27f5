#pragma once
// The file names of programs as the system this build runs on gives them: "xray.exe" on Windows,
// "xray" on Linux, where the build names the service and a user names an engine without a suffix.
// A compile-time fact, so two builds for one system never disagree.
#include <string>
#include <string_view>

#include "core/base/text.hpp"

namespace exe_names {

#if defined(_WIN32)
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// What ends a program's file name.
inline constexpr std::string_view kSuffix = kWindows ? ".exe" : "";

// The program file of `stem`: "xray.exe" or "xray".
inline std::string exe_file(std::string_view stem) { return std::string(stem) + std::string(kSuffix); }

// A file name a program may have here: on Windows a name before ".exe" (any ASCII case);
// elsewhere any name.
inline bool is_exe_file(std::string_view file) {
  if (file.size() <= kSuffix.size()) return false;
  return text::iequals_ascii(file.substr(file.size() - kSuffix.size()), kSuffix);
}

}  // namespace exe_names
