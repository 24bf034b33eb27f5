#pragma once
// check_site: what happens to the traffic of one site the user types in: the
// lookup, an HTTPS probe directly and one through the running engine, the route
// the configuration gives it, a verdict and the quick rule to offer. Changes
// nothing; writes one log line.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/checks/site_input.hpp"
#include "core/checks/site_verdict.hpp"
#include "core/model/node.hpp"
#include "desktop/engine/core_exit.hpp"
#include "desktop/measurements/site_route.hpp"
#include "desktop/model/invoke.hpp"
#include "desktop/net/site_dns.hpp"
#include "desktop/net/site_probe.hpp"
#include "desktop/net/system_resolver.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/runtime/time_limit.hpp"
#include "desktop/state/command_context.hpp"

namespace platform {
class FileOps;
}

namespace commands {

using Explained = std::expected<measurements::RouteExplanation, xray::BuildRefusal>;

// What the check reaches beyond the state. The program registers one with the
// application handle (its resolver, no test names, the process's one geodata
// cache); the bridge and tests their own.
struct SiteCheckWorld {
  std::shared_ptr<const net::SystemResolver> resolver; // none: no name resolves
  runtime::Sleep sleep; // the lookup's limit; never empty
  net::SiteProbeEnv probe;
  // Blocking: the route explanation.
  std::function<Explained(const measurements::ExplainRequest&)> explain;
  // The running engine's access; none when nothing runs.
  std::function<boost::asio::awaitable<std::optional<engine::ProxyAccess>>(state::AppState&)> proxy_access;
};

// The program's: the system resolver, steady timers, explain_route over one
// cache of geodata read through `files`, engine::proxy_access.
std::shared_ptr<SiteCheckWorld> program_site_world(std::shared_ptr<platform::FileOps> files);

struct SiteReport {
  sitecheck::SiteHost host;
  net::SiteDns dns;
  net::SiteProbeOutcome direct;
  net::SiteProbeOutcome vpn;
  std::optional<measurements::RouteExplanation> rule;
  std::optional<std::string> rule_error; // "no_nodes", "build_failed", "unknown"
  sitecheck::Verdict verdict;
};

// host, isIp, dns {ips, error, suspicion, viaTunnel}, direct, vpn ({outcome,
// status, ms, error}), rule, ruleError, verdict, action.
std::string write_site_report(const SiteReport& report);

// "Проверка сайта: <verdict>; напрямую <probe>, через VPN <probe>; правило
// <rule>".
std::string site_log_line(const SiteReport& report);

// The location the explanation is made for: the connected one, else the
// selected one, else the pool's member with the smallest last ping (unmeasured
// and failed ones last, the first of equals).
std::optional<Node> explained_location(const std::vector<Node>& nodes, const std::optional<std::string>& connected_id,
                                       const std::optional<std::string>& selected,
                                       const std::map<std::string, std::optional<std::uint32_t>>& pings);

// "site_invalid" (empty message) for input that names no site; "internal" "not
// available" before set-up registered the check's world. Otherwise the report,
// whatever the probes met.
runtime::Task<invoke::Answer> check_site(state::Context ctx, std::string input);

} // namespace commands
