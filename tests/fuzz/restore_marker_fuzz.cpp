// Any bytes as sysproxy.owner read by the restore verb (it lies in the user's folder): the reader
// answers a marker or nothing, never crashes, and reads at least every marker the desktop
// program's own reader takes, with the same server and previous flags.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/model/proxy_marker.hpp"
#include "service/server/restore.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto marker = svc_server::read_marker(text);
  const auto full = model::read_proxy_marker(text);
  if (!full) return 0;
  if (!marker || marker->server != full->server || marker->previous.has_value() != full->previous.has_value())
    std::abort();
  if (marker->previous && marker->previous->flags != full->previous->flags) std::abort();
  return 0;
}
