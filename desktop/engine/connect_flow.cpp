/*
 * Takes a connection start from the request to the engine run. start_connection takes a ticket,
 * signals a stop to what is under way, chooses a location, installs the service where TUN mode
 * needs it, settles the DNS servers, drops rules the geodata lacks and passes one ConnectRequest
 * to connect_run. A failure before that goes through fail, which compares the ticket so that a
 * superseded flow leaves the status alone. Blocking queries go to the runtime's pool.
 * ConnectFlowEnv supplies the facilities, several of which the Program classes implement;
 * EngineControl holds the env and the install lock for its flows.
 */
#include "desktop/engine/connect_flow.hpp"
#include "desktop/engine/connect_run.hpp"

#include <exception>
#include <filesystem>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/json/json.hpp"
#include "core/checks/engine_diagnostics.hpp"
#include "desktop/engine/disconnect.hpp"
#include "desktop/engine/engine_session.hpp"
#include "desktop/engine/probe_runner.hpp"
#include "desktop/engine/reconnect.hpp"
#include "desktop/engine/start_options.hpp"
#include "desktop/measurements/test_nodes.hpp"
#include "desktop/model/engine_control.hpp"
#include "desktop/model/fragment_rule.hpp"
#include "desktop/runtime/async_lock.hpp"
#include "desktop/runtime/timer_sleep.hpp"
#include "desktop/service_client/service_access.hpp"
#include "desktop/service_client/service_install.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/engine_lock.hpp"
#include "desktop/state/events.hpp"
#include "desktop/state/log_sink.hpp"
#include "desktop/state/ping_events.hpp"
#include "desktop/state/status_events.hpp"
#include "desktop/storage/run_markers.hpp"
#include "platform/base/windows_paths.hpp"
#include "platform/system/process.hpp"

namespace engine {
namespace {

using command_error::CommandError;

// What a value that does not parse falls back to.

bool connection_active(connection_status::ConnectionState status) {
  // Connecting counts as active too, so a new start during one leaves the shown status as it is.
  return status == connection_status::ConnectionState::connecting ||
         status == connection_status::ConnectionState::connected;
}

// A failure before the hand-off: shown only while this flow is the latest and no engine runs,
// so a running connection keeps its status; a superseded flow ends quietly.
FlowResult fail(state::AppState& state, std::uint64_t ticket, CommandError error, const lib::AppHandleCell& cell) {
  // A newer start has raised connect_seq, so this flow's ticket no longer matches; the empty
  // result reads as success and the status is left to the newer flow.
  if (state.connect_seq.load() != ticket) return {};
  bool engine_runs = false;
  {
    // A poisoned lock counts as no engine, so the error is then shown.
    const auto endpoint = state.proxy_endpoint.lock();
    engine_runs = !endpoint.poisoned() && endpoint->has_value();
  }
  // The error is returned in either case; a running engine just keeps it out of the shown status.
  if (!engine_runs) {
    update_status(
        state,
        [&error](connection_status::ConnectionStatus& s) {
          s.status = connection_status::ConnectionState::error;
          s.error = error;
        },
        cell);
  }
  return std::unexpected(std::move(error));
}

// A blocking job on the runtime's pool; in place without a runtime (tests, whose jobs answer at
// once), so no thread outlives the flow. The failure's text when it threw.
template <class R>
runtime::Task<runtime::BlockingResult<R>> blocking(runtime::Runtime* rt, std::function<R()> job) {
  if (rt) {
    auto running = runtime::run_blocking(*rt, std::move(job));
    co_return co_await std::move(running);
  }
  // In place, exceptions are turned into text by hand, matching what the pool's result carries, so
  // callers handle one kind of failure.
  try {
    co_return job();
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  } catch (...) {
    co_return std::unexpected(std::string("unknown failure"));
  }
}

// A service-manager query, on the blocking pool; a query that fails answers no.
runtime::Task<bool> ask(const ConnectFlowEnv& env, std::function<bool()> query) {
  auto asking = blocking<bool>(env.runtime, std::move(query));
  const runtime::BlockingResult<bool> answer = co_await std::move(asking);
  // Both a thrown query and a false answer give false, so install_wanted reads a failed query as
  // not installed.
  co_return answer && *answer;
}

runtime::Task<bool> ask_installed(const ConnectFlowEnv& env) {
  // Captures the shared service pointer, so the query can finish on the pool whatever becomes of
  // the flow.
  auto asking = ask(env, [service = env.service] { return service->installed(); });
  co_return co_await std::move(asking);
}

runtime::Task<bool> ask_running(const ConnectFlowEnv& env) {
  auto asking = ask(env, [service = env.service] { return service->running(); });
  co_return co_await std::move(asking);
}

runtime::Task<bool> install_wanted(const state::AppState& state, const settings::Settings& settings,
                                   const ConnectFlowEnv& env) {
  // The cheap settings test comes first; the service manager is asked just for TUN mode with the
  // service switched on.
  if (settings.mode != settings::ConnectionMode::tun || !settings.useService) co_return false;
  auto installed = ask_installed(env);
  if (co_await std::move(installed)) co_return false;
  // An elevated process needs no service.
  co_return !env.elevation->elevated(state);
}

CommandError needs_admin() { return command_error::error_from_texts(command_error::Code::needs_admin, ""); }

void log_install_failure(state::AppState& state, const CommandError& error) {
  log_app_line(*state.runtime,
               fmt::format("Служба не установилась: {} {}", command_error::code_text(error), error.message));
}

// The installation step: success when there was nothing to do or the installer succeeded; every
// failure is needs_admin.
runtime::Task<FlowResult> install_service_step(state::AppState& state, const ConnectFlowEnv& env,
                                               runtime::AsyncLock& install_lock) {
  // Settings are read afresh here and again after the lock, because the choice of location and the
  // wait for another installer take time in which the user may change them.
  const settings::Settings settings = settings_snapshot(state);
  auto wanted = install_wanted(state, settings, env);
  // Nothing to install ends the step as a success, without taking the lock.
  if (!co_await std::move(wanted)) co_return FlowResult{};
  auto locking = install_lock.lock();
  // Held to the end of the step, including the wait for the service to run, so the next flow asks
  // again when the outcome is settled.
  const runtime::AsyncLock::Guard held = co_await std::move(locking);
  // Another flow may have installed it while this one waited.
  const settings::Settings settings_now = settings_snapshot(state);
  auto still_wanted = install_wanted(state, settings_now, env);
  if (!co_await std::move(still_wanted)) co_return FlowResult{};

  const std::filesystem::path native = state.cores_dir / std::string(service_client::kServiceExeName);
  std::error_code error;
  // symlink_status looks at the link itself, so a dangling link still counts as present and goes
  // on to the refusal check. A missing file or a failed look skips the installation, and the
  // connection goes on without it.
  if (!std::filesystem::exists(std::filesystem::symlink_status(native, error)) || error) co_return FlowResult{};
  // The service takes Windows paths; a file outside the drive root has none and fails the rule.
  const std::string exe = service_client::install_path_text(state.machine.drive_root, native);
  // A folder the user can write must not hand an administrator's rights to what lies in it.
  if (auto refusal = service_client::install_refusal(state.machine.drive_root, native, env.service->install_places())) {
    // The refusal's own reason goes to the log; the caller sees needs_admin alone.
    log_install_failure(state, *refusal);
    co_return std::unexpected(needs_admin());
  }

  log_app_line(*state.runtime, "Режим TUN без службы — устанавливаю службу (запрос прав администратора)");
  using Installed = std::expected<void, CommandError>;
  // The call can wait on the elevation prompt, so it runs on the pool with its own copies of the
  // service pointer and the path.
  auto installing = blocking<Installed>(
      env.runtime, [service = env.service, exe]() -> Installed { return service->install_elevated(exe); });
  const runtime::BlockingResult<Installed> installed = co_await std::move(installing);
  // Two layers of failure: this one means the call threw, the next that the installer reported an
  // error.
  if (!installed) {
    log_app_line(*state.runtime, fmt::format("Служба не установилась: {}", installed.error()));
    co_return std::unexpected(needs_admin());
  }
  if (!*installed) {
    // Declining the prompt is the user's answer, not a fault worth a line.
    if (installed->error().code != command_error::Code::elevation_cancelled)
      log_install_failure(state, installed->error());
    co_return std::unexpected(needs_admin());
  }

  // Polls until the service runs, at most kServiceRunChecks times with a pause after each no.
  // Running out of checks is no failure: the step still succeeds, and the status sent below says
  // whether the service runs.
  for (int check = 0; check < kServiceRunChecks; ++check) {
    auto running = ask_running(env);
    if (co_await std::move(running)) break;
    auto waiting = env.service->pause(kServiceRunCheckGap);
    co_await std::move(waiting);
  }
  auto installed_now = ask_installed(env);
  const bool installed_after = co_await std::move(installed_now);
  auto running_now = ask_running(env);
  const bool running_after = co_await std::move(running_now);
  emit_service_status(installed_after, running_after, *env.handles);
  co_return FlowResult{};
}

// The location of the flow: the selected one when the profile still has it, else the automatic
// choice.
struct Location {
  Node node;
  std::vector<Node> fallbacks;
  bool automatic = false;
};

runtime::Task<std::expected<Location, CommandError>> choose_location(std::shared_ptr<state::AppState> state,
                                                                     const settings::Settings& settings,
                                                                     const ConnectFlowEnv& env) {
  if (settings.selected) {
    const std::string ids[] = {*settings.selected};
    // One id is asked for, so front() is the answer for the selected location; it is empty when
    // the profile lacks it.
    if (auto found = nodes_by_ids(*state, ids).front())
      co_return Location{.node = std::move(*found), .fallbacks = {}, .automatic = false};
    log_app_line(*state->runtime, "Выбранной локации нет в подписке, выбираю автоматически");
  }
  // A missing selection does not fail the flow; it joins the path of a user who selected nothing.
  // This path alone fills the fallbacks.
  auto choosing = env.choice->choose(state);
  auto chosen = co_await std::move(choosing);
  if (!chosen) co_return std::unexpected(std::move(chosen).error());
  co_return Location{.node = std::move(chosen->chosen), .fallbacks = std::move(chosen->fallbacks), .automatic = true};
}

// The servers the running session resolved, when its DNS settings are the current ones.
runtime::Task<std::optional<EngineDns>> running_session_dns(state::AppState& state,
                                                            const settings::Settings& settings) {
  // The engine lock is held while the session is compared and its servers are copied, so the
  // session cannot be replaced in between.
  auto locking = state::lock_engine(*state.runtime);
  const auto engine = co_await std::move(locking);
  const auto& session = engine->session;
  // Changed DNS settings make the resolved servers stale; the caller then prepares them anew.
  if (!session || session->request.settings.dns != settings.dns) co_return std::nullopt;
  co_return EngineDns{.remote = session->request.remote_dns, .direct = session->request.direct_dns};
}

std::optional<options::FragmentRule> fragment_rule(const state::AppState& state, const settings::Settings& settings) {
  // The read lock stays held while the rule is built, since the builder is given the profile in
  // place.
  const auto profile = state.profile.read();
  if (profile.poisoned()) return std::nullopt;
  return fragment_rule::build_fragment_rule(settings, *profile);
}

// The one engine control: the flow's facilities and the install lock live here for the program's
// whole run.
class EngineControl final : public engine_control::Control {
 public:
  EngineControl(std::function<std::shared_ptr<state::AppState>()> find_state, ConnectFlowEnv env)
      : find_state_(std::move(find_state)), env_(std::move(env)) {}

  runtime::Task<FlowResult> start_connection(bool from_command) override {
    // The state is looked up at each call; the shared pointer keeps it alive across the
    // suspensions.
    auto state = find_state_();
    if (!state)
      co_return std::unexpected(command_error::error_from_texts(command_error::Code::internal, "no application state"));
    auto starting = engine::start_connection(std::move(state), from_command, env_, install_lock_);
    // env_ and install_lock_ go in by reference, so this object must outlive the flows it starts.
    // The engine:: prefix picks the free function; inside the class the bare name means the
    // member.
    co_return co_await std::move(starting);
  }
  runtime::Task<void> apply_strict_kill_switch() override {
    const auto state = find_state_();
    if (!state) co_return;
    auto applying = engine::apply_strict_kill_switch(*state);
    co_await std::move(applying);
  }
  runtime::Task<void> stop_connection() override {
    const auto state = find_state_();
    if (!state) co_return;
    auto stopping = engine::stop_connection(*state);
    co_await std::move(stopping);
  }
  void notify_connection_event(engine_control::ConnectionEvent event, std::string location) override {
    if (auto state = find_state_()) engine::notify_connection_event(*state, *env_.run, event, location);
  }
  runtime::Task<std::expected<bool, command_error::CommandError>> reconnect_current() override {
    auto state = find_state_();
    if (!state)
      co_return std::unexpected(command_error::error_from_texts(command_error::Code::internal, "no application state"));
    auto reconnecting = engine::reconnect_current(std::move(state), env_.run);
    co_return co_await std::move(reconnecting);
  }

 private:
  std::function<std::shared_ptr<state::AppState>()> find_state_;
  const ConnectFlowEnv env_;
  // Only one flow installs at a time; the others find the service installed when they get it.
  runtime::AsyncLock install_lock_;
};

// A full ping round for the choice when there is a world to ping in; else the current table.
runtime::Task<std::map<std::string, std::optional<std::uint32_t>>> choice_ping_round(
    state::AppState& state, const lib::AppHandleCell& cell, const engine::PingWorldSource& worlds) {
  if (!worlds) co_return state::ping_results_snapshot(state);
  auto round = engine::ping_locations(state, cell.get(), std::nullopt, worlds(state));
  co_return co_await std::move(round);
}

// The choice's needs with the ping round plugged in; the probes and stages the standing ones.
class PingingAutoSelectNeeds final : public measurements::AutoSelectNeeds {
 public:
  PingingAutoSelectNeeds(state::AppState& state, const lib::AppHandleCell& cell, const engine::PingWorldSource& worlds)
      : state_(state), cell_(cell), standing_(state, cell), worlds_(worlds) {}
  runtime::Task<std::map<std::string, std::optional<std::uint32_t>>> ping_locations() const override {
    return choice_ping_round(state_, cell_, worlds_);
  }
  runtime::Task<std::expected<measurements::ProbeResults, measurements::ProbeFailure>> probe_locations(
      std::vector<Node> group, measurements::ProbeParams params) const override {
    return standing_.probe_locations(std::move(group), std::move(params));
  }
  void publish_stage(connection_status::ConnectStage stage) const override { standing_.publish_stage(stage); }

 private:
  state::AppState& state_;
  const lib::AppHandleCell& cell_;
  measurements::StandingAutoSelectNeeds standing_;
  const engine::PingWorldSource& worlds_;
};

// The choice's needs with the probe runner plugged in: the verification downloads go through a
// temporary engine of their own; the ping round as above, the stages the standing ones.
class RunnerAutoSelectNeeds final : public measurements::AutoSelectNeeds {
 public:
  RunnerAutoSelectNeeds(state::AppState& state, const lib::AppHandleCell& cell, const net::ExitProbeEnv& downloads,
                        const engine::PingWorldSource& worlds)
      : state_(state), cell_(cell), standing_(state, cell), downloads_(downloads), worlds_(worlds) {}
  runtime::Task<std::map<std::string, std::optional<std::uint32_t>>> ping_locations() const override {
    return choice_ping_round(state_, cell_, worlds_);
  }
  runtime::Task<std::expected<measurements::ProbeResults, measurements::ProbeFailure>> probe_locations(
      std::vector<Node> group, measurements::ProbeParams params) const override {
    // Copies the pins in one statement, so the read lock is released before the probes are awaited
    // and the probes work on one fixed set.
    options::PinMap pins = *state_.cert_pins.read();
    engine::ProbeRunWorld world{engine::program_temp_engine_env(state_), params.cores_dir, params.direct_dns,
                                std::move(pins)};
    auto nodes = measurements::collect_nodes(measurements::expand_test_nodes(group));
    auto probing = engine::probe_locations(std::move(world), std::move(nodes), params.limit, downloads_);
    co_return co_await std::move(probing);
  }
  void publish_stage(connection_status::ConnectStage stage) const override { standing_.publish_stage(stage); }

 private:
  state::AppState& state_;
  const lib::AppHandleCell& cell_;
  measurements::StandingAutoSelectNeeds standing_;
  net::ExitProbeEnv downloads_;
  const engine::PingWorldSource& worlds_;
};

class ProgramLocationChoice final : public LocationChoice {
 public:
  ProgramLocationChoice(const lib::AppHandleCell& cell, std::optional<net::ExitProbeEnv> downloads,
                        engine::PingWorldSource pings)
      : cell_(cell), downloads_(std::move(downloads)), pings_(std::move(pings)) {}
  // A ping round when there is a world to ping in, else the current table; the probes through
  // the runner when there is a download world, else none.
  runtime::Task<std::expected<measurements::AutoChoice, CommandError>> choose(
      std::shared_ptr<state::AppState> state) override {
    if (!downloads_) {
      // Lives in this coroutine's frame. Awaiting here, instead of returning the inner task, keeps
      // it alive until the choice is made.
      const PingingAutoSelectNeeds needs(*state, cell_, pings_);
      auto choosing = choose_location_automatically(*state, needs);
      co_return co_await std::move(choosing);
    }
    const RunnerAutoSelectNeeds needs(*state, cell_, *downloads_, pings_);
    auto choosing = choose_location_automatically(*state, needs);
    co_return co_await std::move(choosing);
  }

 private:
  const lib::AppHandleCell& cell_;
  std::optional<net::ExitProbeEnv> downloads_;
  engine::PingWorldSource pings_;
};

class ProgramServiceSetup final : public ServiceSetup {
 public:
  explicit ProgramServiceSetup(const lib::AppHandleCell& cell) : cell_(cell) {}

  bool installed() override {
    // Without service calls the answer is yes, here and in running(): nothing gets installed, and
    // a wait for the service ends at its first check.
    const auto calls = service_calls();
    return !calls || calls->query_service_installed();
  }
  bool running() override {
    const auto calls = service_calls();
    return !calls || calls->query_service_running();
  }
  service_client::InstallPlaces install_places() override {
    const auto services = command_services();
    // Without the installer nothing is started: no place is named.
    if (!services) return {.program_files_roots = {}, .owners = std::make_shared<platform::SystemPathOwners>()};
    return services->install_places();
  }
  std::expected<void, CommandError> install_elevated(std::string exe_path) override {
    const auto services = command_services();
    // Reported as an ordinary error, so the installation step logs it and answers needs_admin.
    if (!services)
      return std::unexpected(
          command_error::error_from_texts(command_error::Code::service_install_failed, "no installer"));
    return services->install_elevated(std::move(exe_path));
  }
  runtime::Task<void> pause(std::chrono::milliseconds delay) override {
    auto waiting = runtime::timer_sleep(delay);
    co_await std::move(waiting);
  }

 private:
  std::shared_ptr<service_client::ServiceCalls> service_calls() const {
    return cell_.managed<service_client::ServiceCalls>();
  }
  std::shared_ptr<service_client::ServiceCommandServices> command_services() const {
    return cell_.managed<service_client::ServiceCommandServices>();
  }

  const lib::AppHandleCell& cell_;
};

class ProgramRequestChecks final : public RequestChecks {
 public:
  ProgramRequestChecks(std::shared_ptr<const platform::Clock> clock, boost::asio::any_io_executor blocking,
                       std::shared_ptr<const state::GeodataSource> geodata, net::DnsEnv door)
      : query_env_(net::program_timed_query_env(std::move(clock), std::move(blocking))), geodata_(std::move(geodata)) {
    // Puts the pool executor into the door before the door replaces the whole DNS env; in the
    // other order the executor would be lost.
    door.blocking = query_env_.dns.blocking;
    query_env_.dns = std::move(door);
  }
  std::optional<rules::GeodataIndex> geodata_index(const std::filesystem::path& cores,
                                                   settings::EngineKind kind) override {
    return geodata_->geodata_index(cores, kind);
  }
  runtime::Task<net::TimedQuery> dns_query(dns::DnsServer server) override {
    auto asking = net::time_dns_query(net::kDirectCheckTimeout, std::move(server), query_env_);
    co_return co_await std::move(asking);
  }

 private:
  net::TimedQueryEnv query_env_;
  std::shared_ptr<const state::GeodataSource> geodata_;
};

}  // namespace

runtime::Task<FlowResult> start_connection(std::shared_ptr<state::AppState> state, bool interactive,
                                           const ConnectFlowEnv& env, runtime::AsyncLock& install_lock) {
  const lib::AppHandleCell& cell = *env.handles;
  // fetch_add gives the old number: at 4 the sequence goes to 5 and this flow holds 5. A later
  // start makes it 6, and this flow's failures then end quietly.
  const std::uint64_t ticket = state->connect_seq.fetch_add(1) + 1;
  // Signalled after the ticket is taken, so an older flow woken by it already sees itself
  // superseded in fail.
  engine::signal_stop(*state);

  // Read before this flow changes the status. An active connection keeps its status during the
  // switch, and its session's DNS servers may be reused below.
  const bool was_active = connection_active(status_snapshot(*state).status);
  if (!was_active) {
    update_status(
        *state,
        [](connection_status::ConnectionStatus& s) {
          s.status = connection_status::ConnectionState::connecting;
          // Clears what the last attempt left, so that no old error, stage or count stands beside
          // the new state.
          s.error.reset();
          s.stage.reset();
          s.attempt = 0;
          s.attempts = 0;
        },
        cell);
  }

  {
    // Checked before the choice, so an empty list fails with its own code; a poisoned profile is
    // treated the same.
    const auto profile = state->profile.read();
    if (profile.poisoned() || profile->nodes.empty())
      co_return fail(*state, ticket, command_error::error_from_texts(command_error::Code::no_nodes, ""), cell);
  }

  // One snapshot serves the location, the DNS servers, the rules and the request, so a change made
  // meanwhile does not mix into this start.
  settings::Settings settings = settings_snapshot(*state);
  auto choosing = choose_location(state, settings, env);
  auto location = co_await std::move(choosing);
  if (!location) co_return fail(*state, ticket, std::move(location).error(), cell);

  // Starts that do not come from a command skip the step, so they raise no administrator prompt
  // and go on without installing.
  if (interactive) {
    auto installing = install_service_step(*state, env, install_lock);
    auto installed = co_await std::move(installing);
    if (!installed) co_return fail(*state, ticket, std::move(installed).error(), cell);
  }

  // Filled from the running session or, failing that, by prepare_engine_dns, which gives a value
  // in each case; the request below relies on it.
  std::optional<EngineDns> servers;
  if (was_active) {
    auto reusing = running_session_dns(*state, settings);
    servers = co_await std::move(reusing);
  }
  if (!servers) {
    // The stage is shown just when servers will be tried; without autoSwitch the step ends at
    // once.
    if (settings.dns.autoSwitch) publish_connect_stage(*state, connection_status::ConnectStage::dns, cell);
    auto preparing = prepare_engine_dns(state, settings, env.checks, cell);
    servers = co_await std::move(preparing);
  }

  // A disconnect came in meanwhile: its status stands.
  if (!was_active && status_snapshot(*state).status != connection_status::ConnectionState::connecting)
    co_return FlowResult{};

  // Built before the next statement, which moves the settings away.
  auto fragment = fragment_rule(*state, settings);
  auto dropping =
      drop_rules_missing_geodata(state, EngineRules{std::move(settings), std::move(fragment)}, env.checks, env.runtime);
  EngineRules rules = co_await std::move(dropping);

  // Starts as attempt 1 with no earlier failure; restarted and recovering stay false, since this
  // is a fresh start. The ticket travels along and identifies the flow.
  engine_types::ConnectRequest request{
      .generation_guard = std::nullopt,
      .connect_ticket = ticket,
      .node = std::move(location->node),
      .candidates = std::move(location->fallbacks),
      .settings = std::move(rules.settings),
      .cores_dir = state->cores_dir,
      .run_dir = state->data_dir / std::string(storage::kRunFolder),
      .remote_dns = std::move(servers->remote),
      .direct_dns = std::move(servers->direct),
      .fragment = std::move(rules.fragment),
      .previous_failure = std::nullopt,
      .attempt = 1,
      .auto_ = location->automatic,
      .restarted = false,
      .recovering = false,
  };
  auto running = engine::connect_run(state, env.run, std::move(request));
  co_return co_await std::move(running);
}

void emit_service_status(bool installed, bool running, const lib::AppHandleCell& cell) {
  json::Writer out;
  service_client::serialize_service_status(out,
                                           service_client::ServiceStatus{.installed = installed, .running = running});
  (void)cell.emit(events::kService, out.take());
}

runtime::Task<EngineDns> prepare_engine_dns(std::shared_ptr<state::AppState> state, settings::Settings settings,
                                            std::shared_ptr<RequestChecks> checks, const lib::AppHandleCell& cell) {
  // Starts from the settings' servers and replaces them for this start alone; the settings passed
  // in are a copy.
  EngineDns servers = effective_dns_servers(settings);
  if (!settings.dns.autoSwitch) co_return servers;
  {
    // The lock ends with this block, before the query is awaited. The refresh comes first, so the
    // overrides are read as it leaves them. A poisoned lock leaves the settings' servers in place.
    auto fallback = state->dns_fallback.lock();
    if (!fallback.poisoned()) {
      refresh_dns_check_cache(*fallback, settings, static_cast<std::int64_t>(state::now_ms(*state->runtime->clock)));
      if (fallback->remote_override) servers.remote = fallback->remote_override->server;
      if (fallback->direct_override) servers.direct = fallback->direct_override->server;
    }
  }
  // Checks the direct server, not the remote one. The lambda holds the shared checks, so they last
  // as long as the checking.
  auto checking = net::check_dns_servers(
      servers.direct, [checks](dns::DnsServer server) { return checks->dns_query(std::move(server)); });
  const auto answered = co_await std::move(checking);
  // An empty result keeps the server as it is, and so does an answer from the current one.
  // Otherwise the one that answered takes its place.
  if (answered && answered->first != servers.direct) {
    const std::string old_text = engine::dns_server_text(servers.direct);
    const std::string new_text = engine::dns_server_text(answered->first);
    log_app_line(*state->runtime, fmt::format("Прямой DNS {} не отвечает, временно использую {}", old_text, new_text));
    if (const auto handle = cell.get()) (void)events::emit_text_event(*handle, events::kDnsSwitched, new_text);
    servers.direct = answered->first;
  }
  co_return servers;
}

// Edits the rules in place and returns what was taken out: first from the proxy list, then the
// direct list, then the fragment domains. A dropped rule that stood in two lists is returned
// twice.
std::vector<std::string> drop_rules_missing_geo(EngineRules& rules, const rules::GeodataIndex& index) {
  std::vector<std::string> removed;
  const auto drop = [&](std::vector<std::string>& list) {
    // Order matters: both calls must see the untouched list. With three rules, one naming an
    // unknown category, `missing` gets 1 and the list keeps 2.
    auto missing = engine_diagnostics::collect_rules_missing_geo(list, index);
    if (missing.empty()) return;
    list = engine_diagnostics::collect_rules_known_to_geo(list, index);
    for (auto& rule : missing) removed.push_back(std::move(rule));
  };
  drop(rules.settings.route.customProxy);
  drop(rules.settings.route.customDirect);
  if (rules.fragment) {
    drop(rules.fragment->domains);
    // Also removes a rule that came in without domains, so a fragment rule handed on has at least
    // one.
    if (rules.fragment->domains.empty()) rules.fragment.reset();
  }
  return removed;
}

runtime::Task<EngineRules> drop_rules_missing_geodata(std::shared_ptr<state::AppState> state, EngineRules rules,
                                                      std::shared_ptr<RequestChecks> checks,
                                                      runtime::Runtime* runtime) {
  using Index = std::optional<rules::GeodataIndex>;
  // The job takes copies, because `rules` still belongs to this coroutine while the job may run on
  // another thread.
  auto loading = blocking<Index>(runtime, [checks, cores = state->cores_dir, kind = rules.settings.core]() -> Index {
    return checks->geodata_index(cores, kind);
  });
  const runtime::BlockingResult<Index> index = co_await std::move(loading);
  // A load that threw and an index that is not there both leave the rules as they are: without an
  // index there is nothing to judge them by.
  if (!index || !*index) co_return rules;
  const std::vector<std::string> removed = drop_rules_missing_geo(rules, **index);
  if (!removed.empty())
    log_app_line(*state->runtime,
                 fmt::format("Нет таких категорий в базах ядра, правила пропущены: {}", fmt::join(removed, ", ")));
  co_return rules;
}

std::shared_ptr<RequestChecks> program_request_checks(std::shared_ptr<const platform::Clock> clock,
                                                      boost::asio::any_io_executor blocking,
                                                      std::shared_ptr<const state::GeodataSource> geodata,
                                                      net::DnsEnv door) {
  return std::make_shared<ProgramRequestChecks>(std::move(clock), std::move(blocking), std::move(geodata),
                                                std::move(door));
}

// The choice keeps a reference to the cell, not a copy, so the cell must outlive it.
std::shared_ptr<LocationChoice> program_location_choice(const lib::AppHandleCell& cell,
                                                        std::optional<net::ExitProbeEnv> downloads,
                                                        engine::PingWorldSource pings) {
  return std::make_shared<ProgramLocationChoice>(cell, std::move(downloads), std::move(pings));
}

// Holds the cell by reference too and looks the service objects up at each call, so one registered
// after this point is still found.
std::shared_ptr<ServiceSetup> program_service_setup(const lib::AppHandleCell& cell) {
  return std::make_shared<ProgramServiceSetup>(cell);
}

// The finder is called anew for each operation, so the control may be made before the state
// exists.
std::shared_ptr<engine_control::Control> engine_control(std::function<std::shared_ptr<state::AppState>()> find_state,
                                                        ConnectFlowEnv env) {
  return std::make_shared<EngineControl>(std::move(find_state), std::move(env));
}

}  // namespace engine
