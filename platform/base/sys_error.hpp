#pragma once
// Operating-system failures as values. A stand-in of a Windows call answers the Windows code the
// real call would give; a real Linux call answers its errno. Either way the text a message shows
// is the system's message and the code: "<message> (os error <n>)".
#include <cstdint>
#include <string>

namespace platform {

// An operating-system failure with its code and the system's message for it.
struct SysError {
  std::uint32_t code = 0;
  std::string message;
  bool operator==(const SysError&) const = default;
};

// The failure of a Linux call from its errno: the C library's text for it.
SysError errno_error(int error);

// The failure of a stand-in of a Windows call: the code with Windows' message for it (a generic
// text for codes the stand-ins never give).
SysError windows_error(std::uint32_t code);

// "<message> (os error <code>)".
std::string error_text(const SysError& error);
// The same for an errno value.
std::string errno_text(int error);

}  // namespace platform
