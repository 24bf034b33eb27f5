/*
 * Builds a one-line name for the running Linux system. machine_system_label gathers the two
 * inputs, the text of an os-release file and uname's kernel release; linux_system_label joins them
 * without asking the machine anything. An input that cannot be had becomes an empty string, and
 * the joining leaves empty parts out.
 */
#include "platform/system/os_version.hpp"

#include <sys/utsname.h>

#include <fstream>
#include <iterator>
#include <optional>

#include "core/base/text.hpp"

namespace platform {
namespace {

// The value of KEY=value in os-release's shell-like form: double quotes take backslash escapes,
// single quotes take everything literally, an unquoted value ends the line. The last assignment
// of a key wins, as in a shell; an empty value counts as missing.
std::optional<std::string> os_release_value(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text::trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const std::size_t equals = line.find('=');
    // The whole key is compared, so `VERSION_ID=` does not answer for `VERSION`.
    if (line.starts_with('#') || equals == std::string_view::npos || line.substr(0, equals) != key) continue;
    std::string_view raw = line.substr(equals + 1);
    std::string value;
    if (raw.starts_with('"')) {
      for (std::size_t i = 1; i < raw.size() && raw[i] != '"'; ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value += raw[i];
      }
    } else if (raw.starts_with('\'')) {
      // For `'Arch'` the closing quote is at 5, so 4 characters are taken. Without one, npos - 1
      // is still far beyond the end and substr takes the rest.
      value = raw.substr(1, raw.find('\'', 1) - 1);
    } else {
      value = raw;
    }
    found = std::move(value);
  }
  // Tested after the loop: an empty last assignment hides an earlier filled one.
  if (found && text::trim(*found).empty()) return std::nullopt;
  return found;
}

std::string distribution(std::string_view os_release) {
  if (auto pretty = os_release_value(os_release, "PRETTY_NAME")) return std::move(*pretty);
  const auto name = os_release_value(os_release, "NAME");
  const auto version = os_release_value(os_release, "VERSION");
  if (name && version) return *name + " " + *version;
  return name ? *name : version.value_or("");
}

}  // namespace

std::string linux_system_label(std::string_view os_release, std::string_view kernel_release) {
  const std::string name = distribution(os_release);
  const std::string kernel = kernel_release.empty() ? "Linux" : "Linux " + std::string(kernel_release);
  if (name.empty()) return kernel;
  if (kernel_release.empty()) return name;
  return name + ", " + kernel;
}

std::string machine_system_label(const std::vector<std::filesystem::path>& os_release_files) {
  std::string os_release;
  for (const auto& file : os_release_files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) continue;
    // The first file that opens decides, even when it is empty.
    os_release.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    break;
  }
  utsname names{};
  const std::string_view release = ::uname(&names) == 0 ? std::string_view(names.release) : std::string_view{};
  return linux_system_label(os_release, release);
}

}  // namespace platform
