#pragma once
// The site check's verdict: what the two probes and the configuration's route say together, and
// the quick rule the interface offers for it.
#include <optional>
#include <string_view>

namespace sitecheck {

enum class ProbeState { ok, failed, not_connected };

// Where the current configuration sends the site's traffic.
enum class RouteTarget { proxy, direct, direct_fragment, block };

enum class SiteVerdict {
  ok_both,
  vpn_only_ok,
  blocked_direct_rule_direct,
  blocked_direct_rule_fragment,
  direct_only_ok,
  vpn_blocked_rule_proxy,
  down_everywhere,
  blocked_by_rule,
  direct_ok_not_connected,
  direct_failed_not_connected,
};

enum class SiteAction { proxy, direct, none };

struct Verdict {
  SiteVerdict verdict = SiteVerdict::ok_both;
  SiteAction action = SiteAction::none;
  bool operator==(const Verdict&) const = default;
};

// `target` is absent when no route was worked out; no rule is then offered on its account.
Verdict decide_verdict(ProbeState direct, ProbeState vpn, std::optional<RouteTarget> target);

// "ok_both", …: the answer's code.
std::string_view verdict_code(SiteVerdict verdict);
// "OkBoth", …: the log line's name.
std::string_view verdict_name(SiteVerdict verdict);

}  // namespace sitecheck
