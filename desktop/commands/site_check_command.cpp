/*
 * Finds out whether one site opens directly, whether it opens through the running engine, and
 * which route the configuration gives it. check_site fills a SiteReport in stages: the engine's
 * access, the name lookup, up to three blocking jobs run together, and last the verdict. The
 * lookup has to precede the jobs, since its addresses feed both the direct probe and the route
 * explanation. The finished report is rendered twice, as a log line and as the JSON answer. The
 * resolver, timers, probes and route explanation all come from the registered SiteCheckWorld.
 */
#include "desktop/commands/site_check_command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <variant>

#include "core/base/json/json.hpp"
#include "core/import/subscription/subscription.hpp"
#include "desktop/commands/command_answer.hpp"
#include "desktop/model/command_error.hpp"
#include "desktop/model/fragment_rule.hpp"
#include "desktop/runtime/parallel_jobs.hpp"
#include "desktop/runtime/timer_sleep.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/log_sink.hpp"
#include "desktop/state/ping_events.hpp"
#include "platform/base/files.hpp"

namespace commands {
namespace {

// All four keys are written for every outcome, with null where the probe recorded nothing, so the
// object keeps one shape.
void write_probe(json::Writer& w, const net::SiteProbeOutcome& probe) {
  w.begin_object();
  w.key("outcome");
  switch (probe.outcome) {
    case sitecheck::ProbeState::ok: w.string("ok"); break;
    case sitecheck::ProbeState::failed: w.string("failed"); break;
    case sitecheck::ProbeState::not_connected: w.string("not_connected"); break;
  }
  w.key("status");
  if (probe.status)
    w.unsigned_integer(*probe.status);
  else
    w.null();
  w.key("ms");
  if (probe.ms)
    w.unsigned_integer(*probe.ms);
  else
    w.null();
  w.key("error");
  if (probe.error)
    w.string(net::probe_error_code(*probe.error));
  else
    w.null();
  w.end_object();
}

void write_optional_text(json::Writer& w, const std::optional<std::string>& text) {
  if (text)
    w.string(*text);
  else
    w.null();
}

// A success with status 200 reads "HTTP 200"; a failure reads as its error code, or "?" when it
// carries none.
std::string probe_text(const net::SiteProbeOutcome& probe) {
  if (probe.outcome == sitecheck::ProbeState::not_connected) return "не подключено";
  if (probe.outcome == sitecheck::ProbeState::ok) return fmt::format("HTTP {}", probe.status.value_or(0));
  return probe.error ? std::string(net::probe_error_code(*probe.error)) : "?";
}

// The order of the tests matters: a default route is named as such before its entry is looked at,
// and only a walk with an entry can get the resolved address appended. Rule index 3 with entry "a"
// and outbound tag "b" gives "№3 (a) → b" and the target's name in brackets; a missing index
// prints as "-".
std::string rule_text(const std::optional<measurements::RouteExplanation>& rule) {
  if (!rule) return "не вычислено";
  const sitecheck::RouteWalk& walk = rule->walk;
  std::string entry;
  if (walk.field == routecheck::RouteField::default_)
    entry = "правило по умолчанию";
  else if (!walk.entry)
    entry = walk.field == routecheck::RouteField::inbound ? "все соединения входа" : "все соединения";
  else if (walk.by_resolved_ip)
    entry = fmt::format("{} (по IP {})", *walk.entry, walk.matched_ip.value_or("?"));
  else
    entry = *walk.entry;
  const std::string index = walk.rule_index ? std::to_string(*walk.rule_index) : "-";
  return fmt::format("№{} ({}) → {} [{}]", index, entry, walk.outbound_tag, measurements::target_name(walk.target));
}

// One blocking piece of the check: a probe or the explanation.
using Piece = std::variant<net::SiteProbeOutcome, Explained>;

} // namespace

std::shared_ptr<SiteCheckWorld> program_site_world(std::shared_ptr<platform::FileOps> files) {
  auto world = std::make_shared<SiteCheckWorld>();
  world->resolver = net::getaddrinfo_resolver();
  world->sleep = runtime::timer_sleep;
  // The closure shares ownership of the cache, so each explanation made through this world reuses
  // the same geodata, and the cache lives as long as the closure does.
  auto cache = std::make_shared<storage::GeodataCache>(std::move(files));
  world->explain = [cache](const measurements::ExplainRequest& request) {
    return measurements::explain_route(request, *cache);
  };
  world->proxy_access = [](state::AppState& state) { return engine::proxy_access(state); };
  return world;
}

// Absent values become null instead of being left out, so the keys do not depend on what the check
// met. In a report filled by check_site exactly one of rule and ruleError is not null.
std::string write_site_report(const SiteReport& report) {
  json::Writer w;
  w.begin_object();
  w.key("host");
  w.string(report.host.host);
  w.key("isIp");
  w.boolean(report.host.is_ip);
  w.key("dns");
  w.begin_object();
  w.key("ips");
  w.begin_array();
  for (const std::string& ip : report.dns.ips) w.string(ip);
  w.end_array();
  w.key("error");
  write_optional_text(w, report.dns.error);
  w.key("suspicion");
  if (report.dns.suspicion)
    w.string(net::suspicion_code(*report.dns.suspicion));
  else
    w.null();
  w.key("viaTunnel");
  w.boolean(report.dns.via_tunnel);
  w.end_object();
  w.key("direct");
  write_probe(w, report.direct);
  w.key("vpn");
  write_probe(w, report.vpn);
  w.key("rule");
  if (report.rule)
    measurements::write_route_explanation(w, *report.rule);
  else
    w.null();
  w.key("ruleError");
  write_optional_text(w, report.rule_error);
  w.key("verdict");
  w.string(sitecheck::verdict_code(report.verdict.verdict));
  w.key("action");
  switch (report.verdict.action) {
    case sitecheck::SiteAction::proxy: w.string("proxy"); break;
    case sitecheck::SiteAction::direct: w.string("direct"); break;
    case sitecheck::SiteAction::none: w.null(); break;
  }
  w.end_object();
  return w.take();
}

std::string site_log_line(const SiteReport& report) {
  const std::string rule = report.rule ? rule_text(report.rule) : "не вычислено";
  return fmt::format("Проверка сайта: {}; напрямую {}, через VPN {}; правило {}",
                     sitecheck::verdict_name(report.verdict.verdict), probe_text(report.direct), probe_text(report.vpn),
                     rule);
}

// Gives back a copy, so the caller may release the lock that guards `nodes` right after the call.
// An id that is no longer in the list counts as absent and the next choice is tried.
std::optional<Node> explained_location(const std::vector<Node>& nodes, const std::optional<std::string>& connected_id,
                                       const std::optional<std::string>& selected,
                                       const std::map<std::string, std::optional<std::uint32_t>>& pings) {
  // The pointer leads into `nodes` and is null both for no id and for an unknown one; that is what
  // lets the two calls below fall through.
  auto by_id = [&](const std::optional<std::string>& id) -> const Node* {
    if (!id) return nullptr;
    const auto found = std::find_if(nodes.begin(), nodes.end(), [&](const Node& n) { return n.id == *id; });
    return found == nodes.end() ? nullptr : &*found;
  };
  if (const Node* n = by_id(connected_id)) return *n;
  if (const Node* n = by_id(selected)) return *n;
  const std::vector<const Node*> pool = subscription::pick_server_pool(nodes);
  const Node* best = nullptr;
  std::optional<std::uint32_t> best_ms;
  // With pings of none, 80, 50 and 50 the first member is taken unmeasured, 80 replaces it, the
  // first 50 replaces 80, and the second 50 changes nothing because only a strictly smaller ping
  // wins.
  for (const Node* n : pool) {
    const auto ping = pings.find(n->id);
    // An id missing from the map and a failed ping stored as empty both end up as no value, so
    // they rank alike.
    const std::optional<std::uint32_t> ms = ping == pings.end() ? std::nullopt : ping->second;
    // Measured ones before the rest; among equals the first stays.
    if (!best || (ms && (!best_ms || *ms < *best_ms))) {
      best = n;
      best_ms = ms;
    }
  }
  // Reached only with an empty pool, as the loop takes its first member whatever the ping.
  if (!best) return std::nullopt;
  return *best;
}

// The context is held by value in the coroutine's frame, which keeps the state and the runtime
// alive for the references below across each co_await.
runtime::Task<invoke::Answer> check_site(state::Context ctx, std::string input) {
  const std::optional<sitecheck::SiteHost> host = sitecheck::normalise_site_input(input);
  // Tested before the world is looked up, so bad input gets this answer even before set-up.
  if (!host) co_return error_answer(command_error::Code::site_invalid, "");
  const auto world = ctx.managed<SiteCheckWorld>();
  if (!ctx.state || !ctx.runtime || !world) co_return error_answer(command_error::Code::internal, "not available");
  state::AppState& app = *ctx.state;
  runtime::Runtime& rt = *ctx.runtime;

  // Settings and status are copied once, and the rest of the check goes by these copies even if
  // the connection changes meanwhile.
  const settings::Settings settings = state::settings_snapshot(app);
  const connection_status::ConnectionStatus status = state::connection_status_snapshot(*app.runtime);
  const bool connected = status.status == connection_status::ConnectionState::connected;
  std::optional<engine::ProxyAccess> access;
  // Access stays empty when not connected, when no proxy_access is registered, or when the engine
  // offers none. From here on it is `access`, not `connected`, that decides whether the VPN probe
  // runs.
  if (connected && world->proxy_access) {
    auto asking = world->proxy_access(app);
    access = co_await std::move(asking);
  }
  // A running engine's own mode wins over the setting, which counts only when there is no access.
  const bool tun = access ? access->tun : settings.mode == settings::ConnectionMode::tun;

  SiteReport report;
  report.host = *host;
  {
    // The flag comes from the engine's access alone: tunnel mode in the settings with nothing
    // running does not put the lookup through a tunnel.
    auto lookup = net::site_dns({&rt, world->resolver, world->sleep}, *host, access && access->tun);
    report.dns = co_await std::move(lookup);
  }

  // Both under the profile's read lock, released before anything is awaited.
  std::optional<Node> location;
  std::optional<options::FragmentRule> fragment;
  {
    const auto pings = state::ping_results_snapshot(app);
    auto profile = app.profile.read();
    // A poisoned profile leaves the location empty, which is reported below as "no_nodes".
    if (!profile.poisoned()) {
      location = explained_location(profile->nodes, connected ? status.nodeId : std::nullopt, settings.selected, pings);
      fragment = fragment_rule::build_fragment_rule(settings, *profile);
    }
  }

  // Each job is optional, so its position is noted as it is pushed. With a location, a failed
  // lookup and a running engine, the explanation is job 0 and the VPN probe job 1; without a
  // location but with a good lookup, the direct probe is job 0.
  std::vector<std::function<Piece()>> jobs;
  std::optional<std::size_t> explain_job;
  std::optional<std::size_t> direct_job;
  std::optional<std::size_t> vpn_job;
  if (location && world->explain) {
    measurements::ExplainRequest request;
    request.node = *location;
    request.settings = settings;
    if (access) request.running = measurements::RunningRoute{access->engine, access->routingMode};
    request.fragment = fragment;
    request.tun = tun;
    request.host = host->host;
    // Addresses under suspicion are kept from the explanation, and the report says so through
    // ips_ignored. The direct probe still gets them.
    if (!report.dns.suspicion) request.addresses = report.dns.ips;
    request.cores = app.cores_dir;
    explain_job = jobs.size();
    // The job owns copies of all it uses, as it runs on the blocking pool. The request is moved
    // in, so its fields must be complete by now.
    jobs.push_back([explain = world->explain, request = std::move(request)]() -> Piece { return explain(request); });
  }
  if (!report.dns.error) {
    direct_job = jobs.size();
    jobs.push_back([env = world->probe, name = host->host, ips = report.dns.ips]() -> Piece {
      return net::probe_https(name, ips, std::nullopt, env);
    });
  }
  // This probe gets the name with no addresses, so it runs even after a failed lookup.
  if (access) {
    const net::LocalProxy proxy{access->auth, access->socksPort};
    vpn_job = jobs.size();
    jobs.push_back(
        [env = world->probe, name = host->host, proxy]() -> Piece { return net::probe_https(name, {}, proxy, env); });
  }
  std::vector<std::optional<Piece>> pieces;
  // Without jobs `pieces` stays empty, but then no job index is set either, so nothing below
  // indexes into it.
  if (!jobs.empty()) {
    auto running = runtime::run_all_blocking<Piece>(rt, std::move(jobs));
    pieces = co_await std::move(running);
  }
  // A job that left no result reads as a failure with the code `other`. Pass only the index of a
  // probe job: std::get throws on a piece that holds the explanation.
  auto probe_of = [&](std::optional<std::size_t> job) {
    if (!job || !pieces[*job]) return net::failed_outcome(net::SiteProbeError::other);
    return std::get<net::SiteProbeOutcome>(*pieces[*job]);
  };

  // A lookup error is reported as the direct probe's own failure, since that probe was not queued.
  report.direct = report.dns.error ? net::failed_outcome(net::SiteProbeError::dns) : probe_of(direct_job);
  report.vpn = access ? probe_of(vpn_job) : net::not_connected_outcome();
  // The checks run from the earliest cause to the latest: no location, then no explanation made or
  // returned, then one refused by the builder. Only after these may the piece be unwrapped.
  if (!location) {
    report.rule_error = "no_nodes";
  } else if (!explain_job || !pieces[*explain_job]) {
    report.rule_error = "unknown";
  } else if (auto& explained = std::get<Explained>(*pieces[*explain_job]); !explained) {
    // A location the builder refuses has no route to tell: no target nobody
    // computed.
    report.rule_error = "build_failed";
  } else {
    report.rule = std::move(*explained);
    report.rule->ips_ignored = report.dns.suspicion.has_value();
  }
  // Stays empty when no route was computed, so the verdict is not given a target that nobody
  // worked out.
  const std::optional<sitecheck::RouteTarget> target =
      report.rule ? std::optional<sitecheck::RouteTarget>(report.rule->walk.target) : std::nullopt;
  report.verdict = sitecheck::decide_verdict(report.direct.outcome, report.vpn.outcome, target);
  state::log_app_line(*app.runtime, site_log_line(report));
  co_return write_site_report(report);
}

} // namespace commands
