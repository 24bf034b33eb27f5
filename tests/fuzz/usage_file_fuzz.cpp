// Feeds arbitrary bytes as usage.json, which lies in the user's folder, to its reader: never a
// crash, and what reads is written back and reads again as the same hours.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/storage/usage_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto hours = storage::parse_usage(text);
  if (!hours) return 0;
  const auto again = storage::parse_usage(storage::write_usage(*hours));
  if (!again || *again != *hours) std::abort();
  return 0;
}
