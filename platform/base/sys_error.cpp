/*
 * Turns an errno or a Windows error code into a SysError and renders it as one line of text. Linux
 * codes get their words from the C library at run time, while Windows codes are looked up in a
 * fixed table, because that system's own messages are not available here. Both kinds then share
 * error_text.
 */
#include "platform/base/sys_error.hpp"

#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace platform {

SysError errno_error(int error) {
  // strerror_r's GNU form returns the text, which may not be in the buffer.
  char buffer[256] = {};
  const char* message = ::strerror_r(error, buffer, sizeof buffer);
  // SysError keeps a std::string, so the text is copied here, before buffer goes out of scope.
  return {static_cast<std::uint32_t>(error), message};
}

SysError windows_error(std::uint32_t code) {
  struct Row {
    std::uint32_t code;
    std::string_view message;
  };
  // A linear search is enough for so few rows. The views point at string literals, and a match
  // copies its text into the result.
  static constexpr Row kMessages[] = {
      {2, "The system cannot find the file specified."},
      {3, "The system cannot find the path specified."},
      {5, "Access is denied."},
      {13, "The data is invalid."},
      {87, "The parameter is incorrect."},
      {123, "The filename, directory name, or volume label syntax is incorrect."},
      {183, "Cannot create a file when that file already exists."},
      {231, "All pipe instances are busy."},
      {1052, "The requested control is not valid for this service."},
      {1053, "The service did not respond to the start or control request in a timely fashion."},
      {1056, "An instance of the service is already running."},
      {1060, "The specified service does not exist as an installed service."},
      {1061, "The service cannot accept control messages at this time."},
      {1062, "The service has not been started."},
      {1063, "The service process could not connect to the service controller."},
      {1072, "The specified service has been marked for deletion."},
      {1073, "The specified service already exists."},
      {1336, "The access control list (ACL) structure is invalid."},
      {1337, "The security ID structure is invalid."},
      {1338, "The security descriptor structure is invalid."},
  };
  for (const Row& row : kMessages)
    if (row.code == code) return {code, std::string(row.message)};
  // Code 31 becomes "Unknown error (0x1f)", which error_text extends to "Unknown error (0x1f) (os
  // error 31)".
  return {code, fmt::format("Unknown error (0x{:x})", code)};
}

std::string error_text(const SysError& error) { return fmt::format("{} (os error {})", error.message, error.code); }

std::string errno_text(int error) { return error_text(errno_error(error)); }

}  // namespace platform
