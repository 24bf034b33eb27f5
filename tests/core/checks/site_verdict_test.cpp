/*
 * Checks the decision that turns two probe results and a route into a verdict with an offered
 * action, and the texts that stand for each verdict. decide_verdict takes the direct probe, the
 * tunnel probe and an optional route target, and each row states both halves of the answer. The
 * second test fixes two text forms for the verdicts that the first one produces. Probe states are
 * plain inputs here, so no connection is opened.
 */
#include "core/checks/site_verdict.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

using sitecheck::ProbeState;
using sitecheck::RouteTarget;
using sitecheck::SiteAction;
using sitecheck::SiteVerdict;

// Short names keep the table rows readable. In these tables off appears only as the tunnel's
// state; the direct probe is either ok or failed.
constexpr auto ok = ProbeState::ok;
constexpr auto failed = ProbeState::failed;
constexpr auto off = ProbeState::not_connected;
// An empty target means that no route was worked out. It is not the same as SiteAction::none,
// which means that nothing is offered, whether or not a route is known.
constexpr std::optional<RouteTarget> none = std::nullopt;

TEST(SiteVerdict, TheFirstRowThatAppliesDecides) {
  struct Case {
    std::string_view name;
    ProbeState direct;
    ProbeState vpn;
    std::optional<RouteTarget> target;
    SiteVerdict verdict;
    SiteAction action;
  };
  // The order of the rules shows where a row fits more than one. A failed direct probe with a
  // working tunnel gives vpn_only_ok for a proxy route, but blocked_by_rule for a block route. The
  // block rule comes first, then the missing connection, and only then the comparison of both
  // probes. With both probes done and no block, an action is offered only if the route uses the
  // way that failed while the other worked: target direct gives proxy, target proxy gives none
  // because traffic already goes that way.
  const Case cases[] = {
      // A block rule decides whatever the probes say; the offer follows what worked.
      {"block, tunnel works", failed, ok, RouteTarget::block, SiteVerdict::blocked_by_rule, SiteAction::proxy},
      {"block, both work", ok, ok, RouteTarget::block, SiteVerdict::blocked_by_rule, SiteAction::proxy},
      {"block, direct works", ok, failed, RouteTarget::block, SiteVerdict::blocked_by_rule, SiteAction::direct},
      {"block, not connected, direct works", ok, off, RouteTarget::block, SiteVerdict::blocked_by_rule,
       SiteAction::direct},
      {"block, nothing works", failed, failed, RouteTarget::block, SiteVerdict::blocked_by_rule, SiteAction::none},
      {"not connected, direct works", ok, off, RouteTarget::direct, SiteVerdict::direct_ok_not_connected,
       SiteAction::none},
      {"not connected, direct fails, routed direct", failed, off, RouteTarget::direct,
       SiteVerdict::direct_failed_not_connected, SiteAction::proxy},
      {"not connected, direct fails, routed with fragments", failed, off, RouteTarget::direct_fragment,
       SiteVerdict::direct_failed_not_connected, SiteAction::proxy},
      {"not connected, direct fails, routed through the proxy", failed, off, RouteTarget::proxy,
       SiteVerdict::direct_failed_not_connected, SiteAction::none},
      // No route worked out: nothing is offered on its account.
      {"not connected, direct fails, no route", failed, off, none, SiteVerdict::direct_failed_not_connected,
       SiteAction::none},
      {"direct blocked, fragments", failed, ok, RouteTarget::direct_fragment, SiteVerdict::blocked_direct_rule_fragment,
       SiteAction::proxy},
      {"direct blocked, routed direct", failed, ok, RouteTarget::direct, SiteVerdict::blocked_direct_rule_direct,
       SiteAction::proxy},
      {"direct blocked, routed through the proxy", failed, ok, RouteTarget::proxy, SiteVerdict::vpn_only_ok,
       SiteAction::none},
      {"direct blocked, no route", failed, ok, none, SiteVerdict::vpn_only_ok, SiteAction::none},
      {"down everywhere", failed, failed, RouteTarget::proxy, SiteVerdict::down_everywhere, SiteAction::none},
      {"both work", ok, ok, RouteTarget::direct, SiteVerdict::ok_both, SiteAction::none},
      {"both work, no route", ok, ok, none, SiteVerdict::ok_both, SiteAction::none},
      {"tunnel blocked, routed through it", ok, failed, RouteTarget::proxy, SiteVerdict::vpn_blocked_rule_proxy,
       SiteAction::direct},
      {"tunnel fails, routed direct", ok, failed, RouteTarget::direct, SiteVerdict::direct_only_ok, SiteAction::none},
      {"tunnel fails, no route", ok, failed, none, SiteVerdict::direct_only_ok, SiteAction::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Verdict and action are compared as one value, so a right verdict with a wrong offer still
    // fails.
    EXPECT_EQ(sitecheck::decide_verdict(c.direct, c.vpn, c.target), (sitecheck::Verdict{c.verdict, c.action}));
  }
}

TEST(SiteVerdict, CodesAndLogNames) {
  struct Case {
    SiteVerdict verdict;
    std::string_view code;
    std::string_view name;
  };
  // The code repeats the enumerator's spelling, and the log name joins the same words with
  // capitals. Both are written out instead of derived from each other, so a change to either text
  // fails here. The loop walks this table and not the enum, so a new verdict is covered only once
  // it has a row.
  const Case cases[] = {
      {SiteVerdict::ok_both, "ok_both", "OkBoth"},
      {SiteVerdict::vpn_only_ok, "vpn_only_ok", "VpnOnlyOk"},
      {SiteVerdict::blocked_direct_rule_direct, "blocked_direct_rule_direct", "BlockedDirectRuleDirect"},
      {SiteVerdict::blocked_direct_rule_fragment, "blocked_direct_rule_fragment", "BlockedDirectRuleFragment"},
      {SiteVerdict::direct_only_ok, "direct_only_ok", "DirectOnlyOk"},
      {SiteVerdict::vpn_blocked_rule_proxy, "vpn_blocked_rule_proxy", "VpnBlockedRuleProxy"},
      {SiteVerdict::down_everywhere, "down_everywhere", "DownEverywhere"},
      {SiteVerdict::blocked_by_rule, "blocked_by_rule", "BlockedByRule"},
      {SiteVerdict::direct_ok_not_connected, "direct_ok_not_connected", "DirectOkNotConnected"},
      {SiteVerdict::direct_failed_not_connected, "direct_failed_not_connected", "DirectFailedNotConnected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(sitecheck::verdict_code(c.verdict), c.code);
    EXPECT_EQ(sitecheck::verdict_name(c.verdict), c.name);
  }
}

}  // namespace
