// Hostile pasted or opened texts for the local configurations: no crash, no out-of-bounds read,
// every kept node local and WireGuard, and each id kept once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "desktop/storage/local_import.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line, when there is one, doubles as the file name.
  std::optional<std::string_view> file_name;
  if (const std::size_t nl = input.find('\n'); nl != std::string_view::npos && nl < 64) file_name = input.substr(0, nl);
  auto read = storage::read_import_text(input, file_name);
  if (!read) return 0;
  std::set<std::string> ids;
  for (const Node& node : read->nodes) {
    if (!node.local || node.protocol != "wireguard" || !ids.insert(node.id).second) std::abort();
    (void)json::Value::parse(node.outbound.text()).dump();
  }
  return 0;
}
