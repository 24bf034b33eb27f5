#include "desktop/model/dns_fallback.hpp"

namespace dns_fallback {

void refresh_dns_check_cache(DnsFallbackState& fallback, const settings::Settings& settings, std::int64_t now_ms) {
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
