/*
 * Judges from recorded failures whether a server is fit for use at a given moment. The server's
 * own cool-down is checked first and the state of its transport family second, so cooling_down
 * hides family_failing. Times are in milliseconds, and the caller must keep the state unchanged
 * during a call.
 */
#include "core/checks/auto_health.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include "core/base/text.hpp"

namespace auto_health {
namespace {

constexpr std::int64_t kFamilyWindowMs = 600'000;
constexpr std::int64_t kBaseCooldownMs = 600'000;
constexpr std::int64_t kMaxCooldownMs = 3'600'000;

// now − then, saturated: times from a damaged record must not overflow.
std::int64_t elapsed(std::int64_t now, std::int64_t then) {
  std::int64_t d = 0;
  if (__builtin_sub_overflow(now, then, &d))
    return now > then ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return d;
}

bool is_one_of(std::string_view s, std::initializer_list<std::string_view> list) {
  return std::ranges::find(list, s) != list.end();
}

}  // namespace

TransportFamily transport_family(const Node& node) {
  if (node.balancer) return TransportFamily::not_applicable;
  const std::string protocol = text::to_lower(node.protocol);
  const std::string transport = text::to_lower(node.transport);
  const std::string security = text::to_lower(node.security);
  // Protocol and transport are tested before security, so a hysteria2 node with "tls" counts as
  // udp.
  if (is_one_of(protocol, {"hy2", "tuic", "hysteria", "hysteria2", "wireguard"})) return TransportFamily::udp;
  if (is_one_of(transport, {"kcp", "mkcp", "quic", "hysteria"})) return TransportFamily::udp;
  if (is_one_of(security, {"tls", "xtls"})) return TransportFamily::tls;
  if (security == "reality")
    return is_one_of(transport, {"raw", "tcp", ""}) ? TransportFamily::reality_tcp : TransportFamily::reality_other;
  return TransportFamily::other;
}

bool family_failing(const AutoHealthState& state, TransportFamily family, std::int64_t now) {
  const auto mark = state.family_marks.find(family);
  // Without a recorded success the bound is the lowest value, so old failures are filtered by the
  // time window alone.
  const std::int64_t since = mark == state.family_marks.end() ? std::numeric_limits<std::int64_t>::min() : mark->second;
  int count = 0;
  // The map holds one record per node id, so this counts distinct servers: repeated failures of
  // one server add a single point. A failure in the same millisecond as the latest success is not
  // counted.
  for (const auto& [id, f] : state.failures)
    if (f.family == family && elapsed(now, f.last) <= kFamilyWindowMs && f.last > since) ++count;
  return count >= 2;
}

HealthVerdict server_health_verdict(const AutoHealthState& state, const Node& node, std::int64_t now) {
  if (const auto it = state.failures.find(node.id); it != state.failures.end()) {
    // The wait doubles with the series: counts 1, 2 and 3 give 10, 20 and 40 minutes, and from 4
    // on the 80 minutes are cut to 60. The test for 0 prevents an unsigned wrap, and the limit of
    // 3 keeps the shift small.
    const std::uint32_t n = std::min<std::uint32_t>(it->second.count == 0 ? 0 : it->second.count - 1, 3);
    const std::int64_t cooldown = std::min(kBaseCooldownMs << n, kMaxCooldownMs);
    if (elapsed(now, it->second.last) < cooldown) return HealthVerdict::cooling_down;
  }
  const TransportFamily family = transport_family(node);
  if (family == TransportFamily::not_applicable) return HealthVerdict::usable;
  return family_failing(state, family, now) ? HealthVerdict::family_failing : HealthVerdict::usable;
}

}  // namespace auto_health
