// Hostile pipe lines never crash the request reader: each ends in a request or a failure text.
// A request written back (every member of its command, records through their own writers) reads
// back as the same request.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "core/pipe/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string line = protocol::line_text(std::string_view(reinterpret_cast<const char*>(data), size));
  auto request = protocol::parse_request(line);
  if (!request) {
    if (request.error().empty()) std::abort();
    return 0;
  }
  // A multiplier beyond a float's range reads as infinity, which the writer sends as null.
  if (auto* full = std::get_if<protocol::StartFull>(&*request)) {
    if (full->node.multiplier && !std::isfinite(*full->node.multiplier)) full->node.multiplier.reset();
  }
  const std::string written = protocol::request_json(*request);
  const auto back = protocol::parse_request(written);
  if (!back || back->index() != request->index()) std::abort();
  if (protocol::request_json(*back) != written) std::abort();
  return 0;
}
