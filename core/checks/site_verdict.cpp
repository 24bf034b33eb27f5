/*
 * Maps two probe results and an optional route to a verdict and a suggested action through an
 * ordered chain of early returns, where each test relies on the earlier ones having failed. The
 * code and log name of a verdict come from one table indexed by the enum value.
 */
#include "core/checks/site_verdict.hpp"

#include <array>
#include <cstddef>

namespace sitecheck {
namespace {

struct Names {
  std::string_view code;
  std::string_view name;
};

// Rows must follow the declaration order of SiteVerdict, since the enum value is the index. A new
// verdict needs its row at the same position and a larger array size.
constexpr std::array<Names, 10> kNames = {{
    {"ok_both", "OkBoth"},
    {"vpn_only_ok", "VpnOnlyOk"},
    {"blocked_direct_rule_direct", "BlockedDirectRuleDirect"},
    {"blocked_direct_rule_fragment", "BlockedDirectRuleFragment"},
    {"direct_only_ok", "DirectOnlyOk"},
    {"vpn_blocked_rule_proxy", "VpnBlockedRuleProxy"},
    {"down_everywhere", "DownEverywhere"},
    {"blocked_by_rule", "BlockedByRule"},
    {"direct_ok_not_connected", "DirectOkNotConnected"},
    {"direct_failed_not_connected", "DirectFailedNotConnected"},
}};

}  // namespace

Verdict decide_verdict(ProbeState direct, ProbeState vpn, std::optional<RouteTarget> target) {
  const bool direct_ok = direct == ProbeState::ok;
  const bool vpn_ok = vpn == ProbeState::ok;
  // An absent target compares unequal to every route, so it passes through all the route tests
  // below as false.
  const bool direct_route = target == RouteTarget::direct || target == RouteTarget::direct_fragment;
  // A block rule wins over any probe result. With both probes ok the action is proxy, as the VPN
  // is asked first.
  if (target == RouteTarget::block)
    return {SiteVerdict::blocked_by_rule, vpn_ok      ? SiteAction::proxy
                                          : direct_ok ? SiteAction::direct
                                                      : SiteAction::none};
  // Has to precede the tests on vpn_ok, which is false here as well and would turn a failed direct
  // probe into down_everywhere.
  if (vpn == ProbeState::not_connected)
    return direct_ok
               ? Verdict{SiteVerdict::direct_ok_not_connected, SiteAction::none}
               : Verdict{SiteVerdict::direct_failed_not_connected, direct_route ? SiteAction::proxy : SiteAction::none};
  if (!direct_ok && vpn_ok) {
    if (target == RouteTarget::direct_fragment) return {SiteVerdict::blocked_direct_rule_fragment, SiteAction::proxy};
    if (target == RouteTarget::direct) return {SiteVerdict::blocked_direct_rule_direct, SiteAction::proxy};
    return {SiteVerdict::vpn_only_ok, SiteAction::none};
  }
  if (!direct_ok) return {SiteVerdict::down_everywhere, SiteAction::none};
  if (vpn_ok) return {SiteVerdict::ok_both, SiteAction::none};
  // Only a working direct path with a failed VPN probe gets this far.
  if (target == RouteTarget::proxy) return {SiteVerdict::vpn_blocked_rule_proxy, SiteAction::direct};
  return {SiteVerdict::direct_only_ok, SiteAction::none};
}

std::string_view verdict_code(SiteVerdict verdict) { return kNames[static_cast<std::size_t>(verdict)].code; }

std::string_view verdict_name(SiteVerdict verdict) { return kNames[static_cast<std::size_t>(verdict)].name; }

}  // namespace sitecheck
