#pragma once
// The memory of automatic DNS replacement: which servers failed, which replacements are in force
// and since when. The live DNS fallback writes it, the connect flow's DNS preparation reads it;
// it lives in the application state behind a lock of its own and is never stored.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/routing/dns.hpp"
#include "desktop/model/settings.hpp"

namespace dns_fallback {

// The servers an engine is built with.
struct EngineDns {
  dns::DnsServer remote;
  dns::DnsServer direct;
  bool operator==(const EngineDns&) const = default;
};

// Parsed from the settings (the direct one must be an address); a value that does not parse takes
// the fixed public fallback, silently. Every user of the two servers takes them from here.
EngineDns effective_dns_servers(const settings::Settings& settings);

// A replacement lasts this long after the switch that made it.
inline constexpr std::int64_t kDnsOverrideLifetimeMs = 1'800'000;

struct DnsOverride {
  std::string setting;  // the text of the replaced setting when the switch happened
  dns::DnsServer server;
  bool operator==(const DnsOverride&) const = default;
};

struct DnsFallbackState {
  std::vector<dns::DnsServer> remote_tried;
  std::vector<dns::DnsServer> direct_tried;
  std::optional<DnsOverride> remote_override;
  std::optional<DnsOverride> direct_override;
  // The remote server last found answering through the tunnel, for that connect generation.
  std::optional<std::pair<std::uint64_t, dns::DnsServer>> remote_confirmed;
  std::int64_t switched_at_ms = 0;  // Unix milliseconds of the last switch; 0: none since the reset
  bool operator==(const DnsFallbackState&) const = default;
};

// The upkeep before each use, the caller holding the state's lock: everything goes when the
// automatic switch is off or the last switch is more than 30 minutes old; an override (with its
// tried list) goes when its setting has changed since.
void refresh_dns_check_cache(DnsFallbackState& fallback, const settings::Settings& settings, std::int64_t now_ms);

}  // namespace dns_fallback
