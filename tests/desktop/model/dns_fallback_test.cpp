/*
 * Tests the upkeep of the DNS fallback state and the choice of the servers handed to the engine.
 * The state keeps the servers tried and an override for the remote and the direct side separately.
 * refresh_dns_check_cache() changes that state in place from the settings and a time passed as an
 * argument, so no test waits for a clock. effective_dns_servers() works from the settings alone.
 */
#include "desktop/model/dns_fallback.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "desktop/program/app_loader.hpp"
#include "desktop/state/app_state.hpp"

namespace {

using dns_fallback::DnsFallbackState;

// Only the host is filled in; the other fields keep their defaults, which is enough for states
// that are merely compared.
dns::DnsServer server(std::string host) {
  dns::DnsServer s;
  s.host = std::move(host);
  return s;
}

// Both overrides in force, made for the default settings, switched at `at`.
DnsFallbackState switched(std::int64_t at) {
  // Each override carries the settings text it was made for. Taking the default texts means that
  // untouched settings match, and only the change made by a case can break the match.
  const settings::DnsSettings defaults;
  DnsFallbackState s;
  s.remote_tried = {server("1.1.1.1")};
  s.direct_tried = {server("77.88.8.8")};
  s.remote_override = dns_fallback::DnsOverride{defaults.remote, server("8.8.8.8")};
  s.direct_override = dns_fallback::DnsOverride{defaults.direct, server("8.8.4.4")};
  s.remote_confirmed = std::pair<std::uint64_t, dns::DnsServer>{3, server("8.8.8.8")};
  s.switched_at_ms = at;
  return s;
}

TEST(DnsFallback, Upkeep) {
  constexpr std::int64_t kSwitch = 1'700'000'000'000;
  struct Case {
    std::string_view name;
    DnsFallbackState before;
    std::function<void(settings::Settings&)> change;
    std::int64_t now;
    DnsFallbackState after;
  };
  // A changed text drops the override and the tried list of its own side only. The other side, the
  // confirmed remote server and the time of the switch all stay, even when it is the remote text
  // that changed.
  DnsFallbackState direct_dropped = switched(kSwitch);
  direct_dropped.direct_override.reset();
  direct_dropped.direct_tried.clear();
  DnsFallbackState remote_dropped = switched(kSwitch);
  remote_dropped.remote_override.reset();
  remote_dropped.remote_tried.clear();
  // Tried lists without an override are kept while nothing expires.
  DnsFallbackState never_switched;
  never_switched.remote_tried = {server("1.1.1.1")};
  // The limit is 30 × 60 × 1000 = 1,800,000 ms and is inclusive: a switch exactly that old is
  // kept, and one millisecond more resets the whole state. A state without a switch time has no
  // age, so even doubling the clock leaves it alone.
  const Case cases[] = {
      {"automatic switch off resets", switched(kSwitch), [](auto& s) { s.dns.autoSwitch = false; }, kSwitch,
       DnsFallbackState{}},
      {"within half an hour: kept", switched(kSwitch), [](auto&) {}, kSwitch + 1'800'000, switched(kSwitch)},
      {"just over half an hour: reset", switched(kSwitch), [](auto&) {}, kSwitch + 1'800'001, DnsFallbackState{}},
      {"no switch never expires by time", never_switched, [](auto&) {}, kSwitch * 2, never_switched},
      {"direct setting changed", switched(kSwitch), [](auto& s) { s.dns.direct = "8.8.8.8"; }, kSwitch, direct_dropped},
      {"remote setting changed", switched(kSwitch), [](auto& s) { s.dns.remote = "1.0.0.1"; }, kSwitch, remote_dropped},
      // Compared byte for byte: another spelling of the same server counts as a change.
      {"direct respelled", switched(kSwitch), [](auto& s) { s.dns.direct = "77.88.8.8:53"; }, kSwitch, direct_dropped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings::Settings settings;
    c.change(settings);
    // The upkeep works in place, so each case runs on a copy.
    DnsFallbackState state = c.before;
    dns_fallback::refresh_dns_check_cache(state, settings, c.now);
    EXPECT_EQ(state, c.after);
  }
}

TEST(EffectiveDnsServers, ATextThatDoesNotParseTakesItsFallback) {
  // The fallbacks are written out field by field, which pins their kind, port and path without
  // relying on the parser.
  const dns::DnsServer doh_fallback{.host = "1.1.1.1", .path = "/dns-query", .port = 443, .kind = dns::DnsKind::doh};
  const dns::DnsServer udp_fallback{.host = "77.88.8.8", .path = "", .port = 53, .kind = dns::DnsKind::udp};
  struct Case {
    std::string_view name;
    std::string remote;
    std::string direct;
    dns::DnsServer expected_remote;
    dns::DnsServer expected_direct;
  };
  // The two sides fall back independently, so one bad text never disturbs a valid one beside it.
  // Valid texts are expected to give just what their own parser returns: the stricter direct one
  // for direct servers, the general one for remote servers.
  const Case cases[] = {
      {"remote garbage", "garbage", "8.8.8.8", doh_fallback, *dns::parse_direct_dns_server("8.8.8.8")},
      {"remote empty", "", "8.8.8.8", doh_fallback, *dns::parse_direct_dns_server("8.8.8.8")},
      {"remote over TLS, which no engine takes", "tls://1.0.0.1", "8.8.8.8", doh_fallback,
       *dns::parse_direct_dns_server("8.8.8.8")},
      // A direct server must be an address: the names a remote one may use are refused.
      {"direct a host name", "https://dns.google/dns-query", "dns.google",
       *dns::parse_dns_server("https://dns.google/dns-query"), udp_fallback},
      {"direct over HTTPS by name", "1.1.1.1", "https://dns.google/dns-query", *dns::parse_dns_server("1.1.1.1"),
       udp_fallback},
      {"direct garbage", "1.1.1.1", "garbage", *dns::parse_dns_server("1.1.1.1"), udp_fallback},
      {"both valid", "tcp://9.9.9.9:5353", "https://[2001:db8::1]/q", *dns::parse_dns_server("tcp://9.9.9.9:5353"),
       *dns::parse_direct_dns_server("https://[2001:db8::1]/q")},
      {"both garbage", "??", "??", doh_fallback, udp_fallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings::Settings settings;
    settings.dns.remote = c.remote;
    settings.dns.direct = c.direct;
    const dns_fallback::EngineDns servers = dns_fallback::effective_dns_servers(settings);
    EXPECT_EQ(servers.remote, c.expected_remote);
    EXPECT_EQ(servers.direct, c.expected_direct);
  }
}

TEST(DnsFallback, StartsEmpty) {
  state::AppState app{program::system_app_parts()};
  // What lock() returns lives until the comparison ends, so the state is compared while still
  // held.
  EXPECT_EQ(*app.dns_fallback.lock(), DnsFallbackState{});
}

}  // namespace
