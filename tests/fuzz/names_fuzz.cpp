// Names, descriptions and base64 from hostile share links: nothing may crash or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/base/codec.hpp"
#include "core/base/text.hpp"
#include "core/import/links.hpp"
#include "core/import/naming.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)naming::split_name_multiplier(input);
  (void)naming::split_server_description(input);
  (void)codec::decode_base64_lenient(input);
  (void)text::percent_decode(input);
  (void)text::trim(input);
  return 0;
}
