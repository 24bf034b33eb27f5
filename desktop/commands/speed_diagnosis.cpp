/*
 * Measures the connection's speed and answers with the numbers and a verdict, one run at a time.
 * diagnose_speed takes the busy flag, fills a SpeedRun from the settings, the status, the engine's
 * access and the pings, and hands it to measure_speed with the tools from SpeedSources::env. The
 * result becomes a verdict, a log line and the JSON answer. ProgramSpeedSources supplies the
 * program's real tools, and Running holds the busy flag for as long as the run lasts.
 */
#include "desktop/commands/speed_diagnosis.hpp"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/checks/speed_verdict.hpp"
#include "desktop/commands/command_answer.hpp"
#include "desktop/engine/start_options.hpp"
#include "desktop/measurements/system_tools.hpp"
#include "desktop/measurements/tcp_tuning.hpp"
#include "desktop/model/command_error.hpp"
#include "desktop/net/dns_check.hpp"
#include "desktop/net/lan_address.hpp"
#include "desktop/net/system_resolver.hpp"
#include "desktop/net/tunnel_probe.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/events.hpp"
#include "desktop/state/log_sink.hpp"
#include "desktop/state/ping_events.hpp"
#include "desktop/state/status_events.hpp"
#include "platform/system/icmp.hpp"

namespace speed_diagnosis {
namespace {

using namespace std::chrono_literals;

// Owns its parts but only refers to the handle cell, so the cell must outlive this object.
class ProgramSpeedSources final : public SpeedSources {
 public:
  ProgramSpeedSources(ProgramSpeedParts parts, const lib::AppHandleCell& handles)
      : parts_(std::move(parts)), handles_(handles) {}

  // The closures capture what they need by value and none captures `this`, so the returned
  // environment can be used without referring back to this object. Keep it so when adding one, as
  // measurements run across suspensions.
  measurements::SpeedEnv env() override {
    // Without a runtime the executor is empty, and the test further down then leaves `download`
    // unset.
    const auto blocking = parts_.runtime ? parts_.runtime->blocking_executor() : boost::asio::any_io_executor{};
    const auto sleeper = parts_.sleeper;
    // The sleeper is called without a test, so the parts must hold one before any measurement
    // sleeps.
    const runtime::Sleep sleep = [sleeper](std::chrono::milliseconds d) { return sleeper->sleep(d); };
    measurements::SpeedEnv env;
    env.net = {.rt = parts_.runtime,
               .icmp = platform::system_icmp(),
               .resolver = parts_.resolver,
               .destinations = parts_.destinations,
               .clock = parts_.clock,
               .sleep = sleep};
    const net::TimedQueryEnv queries{
        .dns = {.blocking = blocking, .http = parts_.http, .destinations = parts_.destinations},
        .clock = parts_.clock,
        .sleeper = sleeper};
    // `timed` and `check` run the same query and differ only in the time they pass: 2000 ms
    // against kDirectCheckTimeout.
    env.dns = {
        .timed = [queries](dns::DnsServer s) { return net::time_dns_query(2000ms, std::move(s), queries); },
        .check = [queries](
                     dns::DnsServer s) { return net::time_dns_query(net::kDirectCheckTimeout, std::move(s), queries); },
        .text_of = [](const dns::DnsServer& s) { return engine::dns_server_text(s); }};
    // Looked up on each call and possibly null. The tunnel probe then goes without clock offsets
    // and `autotuning` stays unset.
    const auto state = handles_.managed<state::AppState>();
    net::ProbeEnv probes = net::program_probe_env(state ? state->runtime->clock_offsets : nullptr, blocking);
    probes.http = parts_.http;
    env.tunnel = [probes](net::ProbeRequest request) { return net::proxied_probe(std::move(request), probes); };
    // The LAN facility is looked up once, here, but the gateway is asked for at each call, so a
    // network change during a run is seen.
    env.gateway = [lan = handles_.managed<net::LanSeams>()]() -> std::optional<ip::Address> {
      const auto gateway = lan ? lan->default_gateway() : std::nullopt;
      const auto address = gateway ? ip::parse_address(*gateway) : std::nullopt;
      // Only an IPv4 gateway passes; an unknown, unparsable or IPv6 one gives none.
      if (!address || address->v6) return std::nullopt;
      return address;
    };
    if (state) {
      env.autotuning = [machine = state->machine, clock = parts_.clock, blocking] {
        return tcp_tuning::query_autotuning(system_tools::program_system_tools(machine, clock, blocking));
      };
    }
    const measurements::SamplerEnv sampler{
        .blocking = blocking, .clock = parts_.clock, .sleep = sleep, .counter = nullptr};
    if (blocking) {
      env.download = [sampler, http = parts_.http](std::optional<net::LocalProxy> proxy,
                                                   std::vector<std::string> sources) {
        return measurements::download_with(std::move(proxy), std::move(sources), sampler, http);
      };
    }
    return env;
  }

  boost::asio::awaitable<std::optional<engine::ProxyAccess>> proxy_access() override {
    // The local pointer stays in the coroutine's frame, so the state outlives the awaited call
    // that refers to it.
    const auto state = handles_.managed<state::AppState>();
    if (!state) co_return std::nullopt;
    auto accessing = engine::proxy_access(*state);
    co_return co_await std::move(accessing);
  }

 private:
  ProgramSpeedParts parts_;
  const lib::AppHandleCell& handles_;
};

// Clears the busy flag when the run ends, also when its task is dropped.
class Running {
 public:
  // Make one only after winning the flag: the destructor clears it without asking who set it, so
  // one made on the busy path would release another run's flag.
  explicit Running(std::shared_ptr<state::AppState> app) : app_(std::move(app)) {}
  // A copy would clear the flag at its own end, while the run is still going.
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() { app_->speed_diag_running.store(false); }

 private:
  // Shared ownership keeps the flag's memory valid when the task is dropped late.
  std::shared_ptr<state::AppState> app_;
};

// Copies the nodes while the read guard is held, so the target can be chosen without the lock.
std::vector<Node> location_list(const state::AppState& state) {
  const auto profile = state.profile.read();
  // A poisoned list names no target.
  if (profile.poisoned()) return {};
  return profile->nodes;
}

}  // namespace

std::shared_ptr<SpeedSources> program_speed_sources(ProgramSpeedParts parts, const lib::AppHandleCell& handles) {
  return std::make_shared<ProgramSpeedSources>(std::move(parts), handles);
}

}  // namespace speed_diagnosis

namespace commands {
runtime::Task<invoke::Answer> diagnose_speed(state::Context ctx) {
  const auto sources = ctx.managed<speed_diagnosis::SpeedSources>();
  if (!ctx.state || !ctx.state->runtime || !sources)
    co_return error_answer(command_error::Code::internal, "not available");
  const std::shared_ptr<state::AppState> app = ctx.state;
  const std::shared_ptr<state::RuntimeState> runtime = app->runtime;
  // The exchange sets the flag and returns its old value in one atomic step, so two calls at once
  // cannot both pass. The busy answer has to leave before Running is made.
  if (app->speed_diag_running.exchange(true)) co_return error_answer(command_error::Code::speed_diag_busy, "");
  // Not read again; its lifetime is the point. It must be declared before the first co_await, or a
  // task dropped there would leave the flag set.
  const speed_diagnosis::Running running(app);

  const std::int64_t start = runtime->clock->monotonic_ms();
  const settings::Settings settings = state::settings_snapshot(*app);
  const connection_status::ConnectionStatus status = state::status_snapshot(*app);
  measurements::SpeedRun run;
  run.connected = status.status == connection_status::ConnectionState::connected;
  // When connected without access, `connected` stays true while the proxy and tunnel fields keep
  // their defaults.
  if (run.connected) {
    auto accessing = sources->proxy_access();
    const std::optional<engine::ProxyAccess> access = co_await std::move(accessing);
    if (access) {
      run.tun = access->tun;
      run.proxy = net::LocalProxy{.auth = access->auth, .socks_port = access->socksPort};
    }
  }
  // The status's node id counts only while connected; otherwise the choice rests on the selected
  // id and the last pings.
  run.target =
      measurements::choose_target(speed_diagnosis::location_list(*app), run.connected ? status.nodeId : std::nullopt,
                                  settings.selected, state::ping_results_snapshot(*app));
  run.direct_dns = settings.dns.direct;
  run.auto_switch = settings.dns.autoSwitch;
  // The handle cell is captured by value because the callback is moved away with the run. The
  // result of emit is dropped, so undelivered progress does not stop the measurement.
  run.progress.emit = [handles = ctx.handles](std::string payload) {
    if (handles) (void)handles->emit(events::kSpeedDiagProgress, payload);
  };

  // The run is moved in here, so its fields must be filled before this line.
  auto measuring = measurements::measure_speed(std::move(run), sources->env());
  const speedtest::SpeedMeasurements m = co_await std::move(measuring);
  const speedtest::SpeedVerdict verdict = speedtest::speed_verdict(m);
  // Raised to zero before the cast, as a negative difference would turn into a huge unsigned
  // number: 1000 to 3500 gives 2500, and a difference of -5 gives 0.
  const auto duration = static_cast<std::uint64_t>(std::max<std::int64_t>(runtime->clock->monotonic_ms() - start, 0));
  // The log line and the answer share the same verdict, measurements and duration, so the two
  // agree.
  state::append_log_line(*runtime, "app", measurements::speed_log_line(verdict, m, duration));
  co_return measurements::diagnosis_json(m, verdict, duration);
}

}  // namespace commands
