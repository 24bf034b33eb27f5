// Hostile subscription bodies: links, base64 and complete xray configurations. Nothing may
// crash, and the result must keep the parser's promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <unordered_set>

#include "core/import/subscription/subscription.hpp"
#include "core/import/subscription/subscription_url.hpp"
#include "core/import/subscription/xray_import.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const subscription::ParsedSubscription parsed = subscription::parse_subscription_body(input);
  std::unordered_set<std::string> ids;
  for (const Node& node : parsed.nodes) {
    if (!ids.insert(node.id).second) std::abort();  // ids are unique within one body
    subscription::ExpandedOutbounds walk{.parent = &node};
    std::size_t expanded = 0;
    while (subscription::next_expanded_outbound_node(walk)) ++expanded;
    if (expanded > subscription::MAX_EXPANDED_MEMBERS) std::abort();
  }
  (void)subscription::url_host(input);
  (void)subscription::host_without_port(input);
  (void)subscription::registrable_domain(input);
  (void)subscription::subscription_host_allowed(input);
  (void)subscription::split_host_port(input);
  (void)subscription::is_clean_https_url(input);
  return 0;
}
