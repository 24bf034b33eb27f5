/*
 * Assembles what a connection attempt works with, the engine control that drives it, and what
 * starts once a connection is up. wire_engine fills one RunEnv, gives it a follow-up that points
 * back to it weakly, and passes it to the control's connect flow. The follow-up's two calls each
 * spawn a detached coroutine on the runtime's executor: a traffic poller, whose rates reach the
 * tray through the handle cell and the main thread, and a supervisor, which takes its own share of
 * the RunEnv. The application state is looked up through the cell when needed instead of being
 * captured at wiring; the runtime, store and cell are borrowed.
 */
#include "desktop/program/engine_wiring.hpp"

#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "desktop/engine/connect_flow.hpp"
#include "desktop/engine/connect_handoff.hpp"
#include "desktop/engine/engine_choice.hpp"
#include "desktop/engine/supervisor.hpp"
#include "desktop/measurements/traffic_poller.hpp"
#include "desktop/net/exit_probes.hpp"
#include "desktop/net/tunnel_probe.hpp"
#include "desktop/net/waits.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/command_context.hpp"
#include "desktop/window/tray_menu.hpp"

namespace program {
namespace {

// The registered application state, looked up when needed; none before set-up.
std::shared_ptr<state::AppState> state_in(const lib::AppHandleCell& cell) {
  const auto handle = cell.get();
  return handle ? state::try_app_state(*handle) : nullptr;
}

// The tray's rates, stored and shown in its tooltip on the main thread; nothing without a tray.
void show_tray_rates(const lib::AppHandleCell& cell, std::uint64_t up, std::uint64_t down) {
  const auto handle = cell.get();
  if (!handle) return;
  (void)handle->run_on_main_thread([handle, up, down] {
    const auto tray = window::try_tray_state(*handle);
    if (!tray) return;
    // The guard lives only for this if statement, so the rates are unlocked again before
    // update_tray_status runs below. A poisoned lock leaves the old rates in place, and the
    // tooltip is still refreshed.
    if (auto rates = tray->rates.lock(); !rates.poisoned()) *rates = window::Rates{.down = down, .up = up};
    const auto state = state::try_app_state(*handle);
    if (!state) return;
    window::update_tray_status(*handle, state::connection_status_snapshot(*state->runtime), false);
  });
}

// What the connect run hands over, as the poller reads it: xray's metrics with the TUN front's
// controller beside them when there is one, else the engine's own controller; none when the
// engine offers neither.
std::optional<measurements::TrafficPollerStart> poller_start(engine::PollerStart start) {
  // The empty XrayMetrics is only a placeholder: both branches that return a result replace it
  // first.
  measurements::TrafficPollerStart out{.location = std::move(start.location),
                                       .source = measurements::XrayMetrics{},
                                       .tunFront = std::nullopt,
                                       .generation = start.generation};
  std::optional<measurements::ClashApi> controller;
  if (start.controller_port)
    controller = measurements::ClashApi{.port = *start.controller_port,
                                        .secret = std::move(start.controller_secret).value_or("")};
  // A metrics port of 0 means there are no metrics. With metrics 10085 and controller 9090, the
  // source is XrayMetrics on 10085 and tunFront is the controller on 9090. With metrics 0 and
  // controller 9090, the controller becomes the source and tunFront stays empty.
  if (start.metrics_port != 0) {
    out.source = measurements::XrayMetrics{.port = start.metrics_port,
                                           .proxyTags = std::move(start.proxy_tags),
                                           .directTags = std::move(start.dialer_tags)};
    out.tunFront = std::move(controller);
  } else if (controller) {
    out.source = std::move(*controller);
  } else {
    return std::nullopt;
  }
  return out;
}

// What an established connection starts: its traffic poller and its supervisor. The run's world
// is held weakly, since it holds this object itself.
class ProgramFollowUp final : public engine::ConnectionFollowUp {
 public:
  // Dereferences runtime, store and handles, so none of them may be null. The probe and poller
  // environments are built here once and reused for each connection.
  ProgramFollowUp(const EngineWiringParts& parts, engine::CaptureFn capture, std::weak_ptr<const engine::RunEnv> run)
      : runtime_(*parts.runtime),
        store_(*parts.store),
        handles_(*parts.handles),
        capture_(std::move(capture)),
        run_(std::move(run)),
        checks_(engine::program_supervisor_checks(
            [&] {
              net::ProbeEnv probe = net::program_probe_env(parts.clock_offsets, parts.runtime->blocking_executor());
              // Replaces the client the environment came with, so the probe dials through the same
              // network parts as the rest of the wiring.
              probe.http = parts.net.http;
              return probe;
            }(),
            [&] {
              net::ExitProbeEnv exit = net::program_exit_probe_env(parts.clock_offsets, parts.clock, parts.machine,
                                                                   parts.runtime->blocking_executor());
              exit.http = parts.net.http;
              return exit;
            }(),
            parts.runtime->executor(), *parts.handles, parts.net)),
        poller_([&] {
          auto env = std::make_shared<measurements::TrafficPollerEnv>();
          env->blocking = parts.runtime->blocking_executor();
          env->sleeper = std::make_shared<net::TimerSleeper>();
          env->store = parts.store;
          env->handles = parts.handles;
          // Copies the pointer to the cell and does not refer to parts, which is only a
          // constructor argument.
          env->tray_rates = [cell = parts.handles](std::uint64_t up, std::uint64_t down) {
            show_tray_rates(*cell, up, down);
          };
          return env;
        }()) {}

  void start_traffic_poller(engine::PollerStart start) override {
    const auto state = state_in(handles_);
    auto poller = poller_start(std::move(start));
    // Without registered state, or with neither metrics nor a controller to read, the connection
    // simply goes without a poller.
    if (!state || !poller) return;
    boost::asio::co_spawn(runtime_.executor(), measurements::run_traffic_poller(state, poller_, std::move(*poller)),
                          boost::asio::detached);
  }
  void supervise_connection(engine::SupervisorStart start) override {
    const auto state = state_in(handles_);
    // The weak reference becomes a strong one held by the supervisor's environment, so the run's
    // world stays alive as long as that environment does. If the world is already gone, no
    // supervisor starts.
    auto run = run_.lock();
    if (!state || !run) return;
    auto env = std::make_shared<engine::SupervisorEnv>();
    env->run = std::move(run);
    env->checks = checks_;
    env->store = &store_;
    env->capture = capture_;
    // Detached: the call does not wait for the supervisor to finish, and no result comes back to
    // the caller.
    boost::asio::co_spawn(runtime_.executor(), engine::supervise_connection(state, env, std::move(start)),
                          boost::asio::detached);
  }

 private:
  // Borrowed, as are the store and the cell below: they must outlive this object and the
  // coroutines it starts, which get the store as a plain pointer.
  runtime::Runtime& runtime_;
  storage::Store& store_;
  const lib::AppHandleCell& handles_;
  engine::CaptureFn capture_;
  std::weak_ptr<const engine::RunEnv> run_;
  std::shared_ptr<engine::SupervisorChecks> checks_;
  std::shared_ptr<const measurements::TrafficPollerEnv> poller_;
};

}  // namespace

EngineWiring wire_engine(const EngineWiringParts& parts) {
  const lib::AppHandleCell& cell = *parts.handles;
  // Pins captured through the direct resolver and the system's.
  engine::CaptureFn capture =
      [env = engine::CaptureEnv{.rt = parts.runtime, .net = engine::system_capture_net(*parts.runtime, parts.net)}](
          std::vector<certpin::PinTarget> targets, dns::DnsServer direct_dns) {
        return engine::capture_certificate(env, std::move(targets), std::move(direct_dns));
      };
  // One set of checks serves both the first attempt, through the connect flow, and the retry
  // refresh.
  const auto request_checks =
      engine::program_request_checks(parts.clock, parts.runtime->blocking_executor(), parts.geodata, parts.net);
  auto run = std::make_shared<engine::RunEnv>();
  run->engine = engine::program_engine_starter(cell, parts.runtime->blocking_executor());
  // The same capture also goes to the follow-up's supervisors and to the caller in the result.
  run->pins = engine::store_pin_check(*parts.store, capture);
  run->kill_switch = engine::service_kill_switch();
  // A retry's rules and DNS servers settled again by the connect flow's steps.
  run->retry = engine::flow_retry_refresh(parts.runtime, cell, request_checks);
  run->pause = engine::lifecycle_pause();
  run->notices = engine::program_connection_notices(cell);
  run->handles = &cell;
  // Each established connection gets its supervisor.
  run->follow_up = std::make_shared<ProgramFollowUp>(parts, capture, run);
  // The connect flow reads the service calls the handle holds at each start.
  auto control = engine::engine_control(
      [&cell] { return state_in(cell); },
      engine::ConnectFlowEnv{.runtime = parts.runtime,
                             .handles = &cell,
                             .choice = engine::program_location_choice(
                                 cell,
                                 [&] {
                                   net::ExitProbeEnv exit =
                                       net::program_exit_probe_env(parts.clock_offsets, parts.clock, parts.machine,
                                                                   parts.runtime->blocking_executor());
                                   // program_exit_probe_env is not given parts.net, so the client
                                   // has to be set here for the location choice to probe through
                                   // it.
                                   exit.http = parts.net.http;
                                   return exit;
                                 }(),
                                 engine::program_ping_worlds(*parts.runtime, parts.clock_offsets, parts.net)),
                             .service = engine::program_service_setup(cell),
                             .elevation = engine::system_elevation(),
                             .checks = request_checks,
                             .run = run});
  // The flow environment took its own share of run, so moving the local one out leaves the
  // control's intact.
  return {.run = std::move(run), .control = std::move(control), .capture = std::move(capture)};
}

}  // namespace program
