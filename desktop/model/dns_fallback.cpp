/*
 * Chooses the servers an engine gets and ages out the replacement memory. The two steps share no
 * state: the first reads only the settings, the second only edits the state its caller has locked.
 */
#include "desktop/model/dns_fallback.hpp"

#include <string_view>
#include <utility>

namespace dns_fallback {
namespace {

constexpr std::string_view kFallbackRemoteDns = "https://1.1.1.1/dns-query";
constexpr std::string_view kFallbackDirectDns = "77.88.8.8";

}  // namespace

EngineDns effective_dns_servers(const settings::Settings& settings) {
  auto remote = dns::parse_dns_server(settings.dns.remote);
  auto direct = dns::parse_direct_dns_server(settings.dns.direct);
  // Both constants are dereferenced unchecked, so they must stay texts that parse_dns_server
  // accepts.
  return {.remote = remote ? std::move(*remote) : *dns::parse_dns_server(kFallbackRemoteDns),
          .direct = direct ? std::move(*direct) : *dns::parse_dns_server(kFallbackDirectDns)};
}

void refresh_dns_check_cache(DnsFallbackState& fallback, const settings::Settings& settings, std::int64_t now_ms) {
  // Without the zero test, a state that never switched would count as expired.
  if (!settings.dns.autoSwitch ||
      (fallback.switched_at_ms > 0 && now_ms - fallback.switched_at_ms > kDnsOverrideLifetimeMs)) {
    fallback = DnsFallbackState{};
    return;
  }
  if (fallback.remote_override && fallback.remote_override->setting != settings.dns.remote) {
    fallback.remote_override.reset();
    fallback.remote_tried.clear();
  }
  if (fallback.direct_override && fallback.direct_override->setting != settings.dns.direct) {
    fallback.direct_override.reset();
    fallback.direct_tried.clear();
  }
}

}  // namespace dns_fallback
