/*
 * Builds the diagnostics list by asking a HealthSources for one measurement after another and
 * turning the results into checks. run_diagnostics finds the registered sources, hands them to
 * run_health_checks with snapshots of the settings and the status, and serializes what comes back.
 * ProgramHealthSources implements the measurements over the running program: it fetches a context
 * anew for each one and yields an empty or neutral value when a part is absent, so a missing piece
 * does not end the run. The checks of the tunnel itself come last and are skipped unless
 * connected.
 */
#include "desktop/commands/health_run.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "core/base/json/json.hpp"
#include "core/checks/manifest.hpp"
#include "core/checks/public_ip.hpp"
#include "core/model/options.hpp"
#include "desktop/commands/conflict_commands.hpp"
#include "desktop/engine/probe_runner.hpp"
#include "desktop/engine/system_proxy.hpp"
#include "desktop/measurements/command_neighbours.hpp"
#include "desktop/measurements/conflict_scan.hpp"
#include "desktop/measurements/system_tools.hpp"
#include "desktop/net/exit_probes.hpp"
#include "desktop/net/http.hpp"
#include "desktop/net/tunnel_probe.hpp"
#include "desktop/runtime/off_thread.hpp"
#include "desktop/service_client/service_calls.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/status_events.hpp"
#include "platform/system/wininet.hpp"

namespace commands {
namespace {

using namespace std::chrono_literals;

net::LocalProxy local_proxy(const engine::ProxyAccess& access) {
  return {.auth = access.auth, .socks_port = access.socksPort};
}

// The program's sources: the state, probes and runtime of the context each measurement asks for.
class ProgramHealthSources final : public HealthSources {
 public:
  ProgramHealthSources(std::function<state::Context()> context, net::DnsEnv net)
      : context_(std::move(context)), net_(std::move(net)) {}

  boost::asio::awaitable<std::optional<tcp_tuning::TcpAutotuning>> tcp_autotuning() override {
    const state::Context ctx = context_();
    if (!ctx.state || !ctx.runtime) co_return std::nullopt;
    auto query = tcp_tuning::query_autotuning(system_tools::program_system_tools(
        ctx.state->machine, ctx.state->runtime->clock, ctx.runtime->blocking_executor()));
    co_return co_await std::move(query);
  }

  boost::asio::awaitable<std::optional<engine::ProxyAccess>> proxy_access() override {
    const state::Context ctx = context_();
    if (!ctx.state) co_return std::nullopt;
    auto accessing = engine::proxy_access(*ctx.state);
    co_return co_await std::move(accessing);
  }

  std::vector<std::string> missing_core_files(settings::EngineKind engine) override {
    const state::Context ctx = context_();
    if (!ctx.state) return {};
    return diagnostics::missing_core_files(ctx.state->cores_dir, engine);
  }

  // Missing probes are reported as an error, whose text run_health_checks puts into the direct DNS
  // entry in place of a time.
  boost::asio::awaitable<net::TimedQuery> time_dns_query(dns::DnsServer server) override {
    const auto probes = measurements::machine_probes(context_());
    if (!probes) co_return std::unexpected(net::net_message("not available"));
    auto query = probes->time_dns_query(std::move(server));
    co_return co_await std::move(query);
  }

  // Tries the cheapest source first: an offset already recorded, then direct requests to the
  // update manifest addresses, then one request through the local proxy. The result is empty when
  // none of them leaves an offset. The caller must keep access alive until the await ends, since
  // it is taken by reference.
  boost::asio::awaitable<std::optional<std::int64_t>> clock_offset(
      const std::optional<engine::ProxyAccess>& access) override {
    const state::Context ctx = context_();
    if (!ctx.state || !ctx.runtime) co_return std::nullopt;
    const auto offsets = ctx.state->runtime->clock_offsets;
    if (!offsets) co_return std::nullopt;
    if (auto known = offsets->recent()) co_return known;
    // Copied into a value here, so that the lambda on the other executor does not refer to the
    // caller's access.
    std::optional<net::LocalProxy> proxy;
    if (access) proxy = local_proxy(*access);
    auto asking = runtime::off_thread<std::optional<std::int64_t>>(
        ctx.runtime->blocking_executor(), [offsets, proxy, env = net_.http]() -> std::optional<std::int64_t> {
          if (auto direct = net::http_client(std::nullopt, 4s, env)) {
            // The response itself is discarded; the request matters because timed_request is given
            // offsets, and recent() is asked right after it. The first address that produces an
            // offset ends the loop.
            for (const auto& url : manifest::update_manifest_urls()) {
              (void)net::timed_request(*direct, url, true, *offsets);
              if (auto offset = offsets->recent()) return offset;
            }
          }
          if (!proxy) return std::nullopt;
          auto tunnelled = net::http_client(proxy, 6s, env);
          if (!tunnelled) return std::nullopt;
          (void)net::timed_request(*tunnelled, std::string(options::kDefaultPingUrl), true, *offsets);
          return offsets->recent();
        });
    co_return co_await std::move(asking);
  }

  // Fills the facts that come from the profile; has_url is left to run_health_checks, which holds
  // the settings. A poisoned profile gives the same default facts as an absent state.
  diagnostics::SubscriptionFacts subscription() override {
    diagnostics::SubscriptionFacts facts;
    const state::Context ctx = context_();
    if (!ctx.state) return facts;
    const auto profile = ctx.state->profile.read();
    if (profile.poisoned()) return facts;
    // Counts the nodes that are not local: five nodes of which two are local give 3.
    facts.locations = static_cast<std::size_t>(std::ranges::count(profile->nodes, false, &Node::local));
    facts.last_error = profile->lastError;
    facts.expire = profile->meta.expire;
    return facts;
  }

  // Local nodes are passed over even when their id matches, so a connection through one has no
  // name in its check. The name is copied out, as the profile is reachable only through the read
  // guard; panel is reduced to whether there is one, for the bypass question of the leak check.
  std::optional<Location> location(const std::string& id) override {
    const state::Context ctx = context_();
    if (!ctx.state) return std::nullopt;
    const auto profile = ctx.state->profile.read();
    if (profile.poisoned()) return std::nullopt;
    for (const auto& node : profile->nodes)
      if (!node.local && node.id == id) return Location{.name = node.name, .panel = node.panel != nullptr};
    return std::nullopt;
  }

  std::uint64_t now_ms() override {
    const state::Context ctx = context_();
    return ctx.state ? state::now_ms(*ctx.state->runtime->clock) : 0;
  }

  bool elevated() override {
    const auto probes = measurements::machine_probes(context_());
    return probes && probes->elevated();
  }

  bool service_running() override {
    const auto calls = context_().managed<service_client::ServiceCalls>();
    return calls && calls->query_service_running();
  }

  boost::asio::awaitable<std::vector<std::string>> conflicting_clients(std::vector<std::uint32_t> ignored) override {
    const state::Context ctx = context_();
    const auto machine = machine_processes(ctx);
    if (!ctx.state || !ctx.runtime || !machine) co_return std::vector<std::string>{};
    // The ids move into the job and the cores folder goes along as text, so the job needs nothing
    // from the coroutine. Only the name of each entry is kept.
    auto job = runtime::run_blocking(*ctx.runtime,
                                     [machine, ignored = std::move(ignored), cores = ctx.state->cores_dir.string()] {
                                       std::vector<std::string> names;
                                       for (auto& entry : measurements::detect_proxy_clients(*machine, ignored, cores))
                                         names.push_back(std::move(entry.name));
                                       return names;
                                     });
    auto found = co_await std::move(job);
    co_return found ? std::move(*found) : std::vector<std::string>{};
  }

  std::optional<std::string> system_proxy_server() override {
    const state::Context ctx = context_();
    if (!ctx.state || !ctx.state->system_proxy || !ctx.state->system_proxy->registry) return std::nullopt;
    return platform::read_system_proxy_server(*ctx.state->system_proxy->registry);
  }

  boost::asio::awaitable<std::optional<std::uint32_t>> traffic_probe(const engine::ProxyAccess& access) override {
    const state::Context ctx = context_();
    if (!ctx.state || !ctx.runtime) co_return std::nullopt;
    net::ProbeRequest request{.timeout = 8s,
                              .proxy = local_proxy(access),
                              .url = std::string(options::kDefaultPingUrl),
                              .head = false,
                              .mode = net::ProbeMode::warm};
    net::ProbeEnv env = net::program_probe_env(ctx.state->runtime->clock_offsets, ctx.runtime->blocking_executor());
    // Replaces the HTTP environment set by the factory with the one these sources were built with,
    // which clock_offset uses as well. It has to happen before env is moved into the probe.
    env.http = net_.http;
    auto probing = net::proxied_probe(std::move(request), std::move(env));
    const net::ProbeOutcome outcome = co_await std::move(probing);
    if (!outcome.ok) co_return std::nullopt;
    co_return outcome.ms;
  }

  boost::asio::awaitable<std::optional<std::vector<std::string>>> tunnel_leak() override {
    const state::Context ctx = context_();
    if (!ctx.state || !ctx.runtime) co_return std::nullopt;
    net::ExitProbeEnv env = net::program_exit_probe_env(ctx.state->runtime->clock_offsets, ctx.state->runtime->clock,
                                                        ctx.state->machine, ctx.runtime->blocking_executor());
    env.http = net_.http;
    auto detecting = net::detect_tunnel_leak(std::move(env));
    co_return co_await std::move(detecting);
  }

 private:
  // A function instead of a stored context, so each measurement works with what it returns at that
  // moment.
  std::function<state::Context()> context_;
  net::DnsEnv net_;
};

}  // namespace

// Gives no entry when there is no autotuning state to judge. disabled offers the action
// fix_tcp_tuning, while disabled_by_policy carries the detail "policy" and no action.
std::optional<diagnostics::DiagnosticCheck> tcp_tuning_check(std::optional<tcp_tuning::TcpAutotuning> state) {
  if (!state) return std::nullopt;
  switch (*state) {
    case tcp_tuning::TcpAutotuning::normal:
      return diagnostics::DiagnosticCheck{.id = "tcp_tuning", .status = diagnostics::CheckStatus::ok};
    case tcp_tuning::TcpAutotuning::disabled:
      return diagnostics::DiagnosticCheck{
          .id = "tcp_tuning", .status = diagnostics::CheckStatus::warning, .action = "fix_tcp_tuning"};
    case tcp_tuning::TcpAutotuning::disabled_by_policy:
      return diagnostics::DiagnosticCheck{
          .id = "tcp_tuning", .status = diagnostics::CheckStatus::warning, .detail = "policy"};
  }
  return std::nullopt;
}

// Awaits the measurements one at a time. Seven entries are added in each run, the TCP tuning entry
// is optional, and every branch at the end adds four more, so the list has 11 or 12 entries.
// sources is held by reference and must outlive the await; settings and status are the coroutine's
// own copies.
boost::asio::awaitable<std::vector<diagnostics::DiagnosticCheck>> run_health_checks(
    HealthSources& sources, settings::Settings settings, connection_status::ConnectionStatus status) {
  std::vector<diagnostics::DiagnosticCheck> checks;
  auto tuning_query = sources.tcp_autotuning();
  const std::optional<tcp_tuning::TcpAutotuning> tuning = co_await std::move(tuning_query);
  auto accessing = sources.proxy_access();
  const std::optional<engine::ProxyAccess> access = co_await std::move(accessing);

  const std::vector<std::string> missing = sources.missing_core_files(settings.core);
  checks.push_back(diagnostics::cores_check(missing));

  // A text that does not parse, such as a host name, gets an entry with the parser's error code,
  // and no query is sent.
  if (auto server = dns::parse_direct_dns_server(settings.dns.direct); !server) {
    checks.push_back(diagnostics::direct_dns_unparsed(settings.dns.direct, error_codes::code_name(server.error())));
  } else {
    auto querying = sources.time_dns_query(std::move(*server));
    const net::TimedQuery timed = co_await std::move(querying);
    checks.push_back(timed ? diagnostics::direct_dns_check(settings.dns.direct, *timed, "")
                           : diagnostics::direct_dns_check(settings.dns.direct, std::nullopt, timed.error().text()));
  }

  auto measuring = sources.clock_offset(access);
  checks.push_back(diagnostics::clock_check(co_await std::move(measuring)));

  diagnostics::SubscriptionFacts facts = sources.subscription();
  facts.has_url = settings.subscriptionUrl.has_value();
  checks.push_back(diagnostics::subscription_check(facts, sources.now_ms()));

  const bool elevated = sources.elevated();
  // The service is asked about only when the answer can matter: an elevated program, a mode other
  // than tun or useService switched off ends the && chain first and leaves false.
  const bool service =
      !elevated && settings.mode == settings::ConnectionMode::tun && settings.useService && sources.service_running();
  checks.push_back(diagnostics::admin_check(elevated, settings.mode, settings.useService, service));

  std::vector<std::uint32_t> ignored;
  if (access) ignored = access->pids;
  auto scanning = sources.conflicting_clients(std::move(ignored));
  checks.push_back(diagnostics::conflicts_check(co_await std::move(scanning)));

  if (auto entry = tcp_tuning_check(tuning)) checks.push_back(std::move(*entry));

  // Declared outside the if because the leak check reads its panel flag further down. It stays
  // empty without a node id, or when the id matches no subscription node.
  std::optional<HealthSources::Location> location;
  if (status.nodeId) location = sources.location(*status.nodeId);
  checks.push_back(
      diagnostics::connection_check(status.status, location ? std::optional(location->name) : std::nullopt));

  // A connected status alone is not enough: access is dereferenced from here on, so its absence
  // takes this path too. The four skipped entries keep their ids present in the list.
  if (status.status != connection_status::ConnectionState::connected || !access) {
    for (const std::string_view id : {"mode", "adapter", "traffic", "leak"}) checks.push_back(diagnostics::skipped(id));
    co_return checks;
  }
  // The system proxy setting is read only outside tun mode; in tun mode the check gets nullopt for
  // it.
  checks.push_back(diagnostics::mode_check(access->tun, access->systemProxyPort,
                                           access->tun ? std::nullopt : sources.system_proxy_server()));
  checks.push_back(diagnostics::adapter_check(access->tun, access->tunnelUp));
  auto probing = sources.traffic_probe(*access);
  checks.push_back(diagnostics::traffic_check(co_await std::move(probing)));
  if (!access->tun) {
    checks.push_back(diagnostics::leak_check(false, std::nullopt, std::nullopt));
    co_return checks;
  }
  // A feature found from the split, routing and custom direct settings is reported in place of a
  // measurement, and the leak probe is not run. Without a location the panel argument is false.
  const auto bypass = public_ip::probe_bypass_feature(settings.split, settings.splitApps, access->routingMode,
                                                      location && location->panel, settings.route.customDirect);
  if (bypass) {
    checks.push_back(diagnostics::leak_check(true, bypass, std::nullopt));
    co_return checks;
  }
  auto detecting = sources.tunnel_leak();
  checks.push_back(diagnostics::leak_check(true, std::nullopt, co_await std::move(detecting)));
  co_return checks;
}

std::shared_ptr<HealthSources> program_health_sources(std::function<state::Context()> context, net::DnsEnv net) {
  return std::make_shared<ProgramHealthSources>(std::move(context), std::move(net));
}

std::shared_ptr<HealthSources> health_sources(const state::Context& ctx) { return ctx.managed<HealthSources>(); }

runtime::Task<invoke::Answer> run_diagnostics(state::Context ctx) {
  const auto sources = health_sources(ctx);
  if (!sources) co_return std::string("[]");
  // run_health_checks keeps only a reference to the sources, so the shared pointer held by this
  // coroutine is what keeps them alive until the checks are done.
  auto running = run_health_checks(*sources, state::settings_snapshot(*ctx.state), state::status_snapshot(*ctx.state));
  const std::vector<diagnostics::DiagnosticCheck> checks = co_await std::move(running);
  json::Writer out;
  diagnostics::write_checks(out, checks);
  co_return out.take();
}

}  // namespace commands
