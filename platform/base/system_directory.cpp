/*
 * Checks the configured system folder as a fixed-size call buffer would, and appends path parts to
 * it.
 */
#include "platform/base/system_directory.hpp"

#include "core/base/text.hpp"

namespace platform {
namespace {

// GetSystemDirectoryW's buffer, in UTF-16 units.
constexpr std::size_t kSystemDirectoryBuffer = 260;

}  // namespace

std::optional<std::string> system_directory(const MachineOptions& machine) {
  const std::string& dir = machine.system_directory;
  // The buffer must also hold a closing zero, so 259 units pass and 260 fail.
  if (dir.empty() || text::utf16_length(dir) >= kSystemDirectoryBuffer) return std::nullopt;
  return dir;
}

std::string in_system_directory(std::string_view system_dir, std::string_view rest) {
  std::string out(system_dir);
  // An empty folder gets no separator, so rest comes back alone.
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
  out += rest;
  return out;
}

}  // namespace platform
