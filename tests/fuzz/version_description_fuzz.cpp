// Any bytes as a version-information answer: the first byte says how many of the rest form the
// translation value, the others are the description's UTF-16 units. The keys are the file's own
// (eight lower-case hexadecimal digits) when the value holds a whole entry, then the two fixed
// ones; a description is valid UTF-8 and trimmed (NULs inside white space at its end stay: the
// NULs go first, then the white space).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/base/text.hpp"
#include "desktop/measurements/app_list.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t table = std::min<std::size_t>(data[0] % 8, size - 1);
  const auto* rest = reinterpret_cast<const std::byte*>(data + 1);
  const platform::VersionValue translation{table == 0 ? nullptr : rest, static_cast<std::uint32_t>(table)};
  const auto keys = measurements::description_keys(translation);
  if (keys.size() != (table >= 4 ? 3u : 2u) || keys[keys.size() - 2] != "040904b0" || keys.back() != "040904e4")
    std::abort();
  for (const auto& key : keys)
    if (key.size() != 8 || key.find_first_not_of("0123456789abcdef") != std::string::npos) std::abort();

  const std::size_t units = (size - 1 - table) / 2;
  const platform::VersionValue description{units == 0 ? nullptr : rest + table, static_cast<std::uint32_t>(units)};
  const auto text = measurements::description_text(description);
  if (units == 0) {
    if (text) std::abort();
    return 0;
  }
  if (!text || !text::is_valid_utf8(*text) || text::trim(*text) != *text) std::abort();
  return 0;
}
