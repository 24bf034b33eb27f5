// Hostile download bodies: how a body is recognised, and the routing-import link searched in
// the headers, the body and the body decoded as base64. The first byte picks the headers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/import/routing_import.hpp"
#include "core/import/subscription/provider_headers.hpp"
#include "core/import/subscription/subscription.hpp"
#include "desktop/catalogue/subscription_download.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::pair<std::string, std::string>> headers;
  if (flags & 1) headers.emplace_back("routing-enable", flags & 2 ? "0" : " 1");
  // The body's first line doubles as the routing header.
  if (flags & 4) headers.emplace_back("Routing", std::string(body.substr(0, body.find('\n'))));

  // A body read as JSON has something past its marks and blanks.
  if (catalogue::body_looks_like_json(body) && body.find_first_of("[{") == std::string_view::npos) std::abort();
  (void)subscription::parse_subscription_body(body);

  const auto link = provider_headers::find_routing_link(headers, body);
  if (link) {
    if (link->size() > provider_headers::kMaxRoutingLink) std::abort();
    if (!routing_import::parse_routing_import_link(*link)) std::abort();
    if ((flags & 3) == 3) std::abort();  // routing-enable "0" allows no link at all
  }
  return 0;
}
