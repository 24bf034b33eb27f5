#include "desktop/program/engine_wiring.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "desktop/engine/connect_flow.hpp"
#include "desktop/engine/connect_handoff.hpp"
#include "desktop/engine/engine_choice.hpp"
#include "desktop/engine/supervisor.hpp"
#include "desktop/net/exit_probes.hpp"
#include "desktop/net/tunnel_probe.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/command_context.hpp"

namespace program {
namespace {

// The registered application state, looked up when needed; none before set-up.
std::shared_ptr<state::AppState> state_in(const lib::AppHandleCell& cell) {
  const auto handle = cell.get();
  return handle ? state::try_app_state(*handle) : nullptr;
}

// What an established connection starts: no traffic poller yet, and its supervisor. The run's
// world is held weakly, since it holds this object itself.
class ProgramFollowUp final : public engine::ConnectionFollowUp {
 public:
  ProgramFollowUp(const EngineWiringParts& parts, engine::CaptureFn capture, std::weak_ptr<const engine::RunEnv> run)
      : runtime_(*parts.runtime),
        store_(*parts.store),
        handles_(*parts.handles),
        capture_(std::move(capture)),
        run_(std::move(run)),
        checks_(engine::program_supervisor_checks(
            [&] {
              net::ProbeEnv probe = net::program_probe_env(parts.clock_offsets, parts.runtime->blocking_executor());
              probe.http = parts.net.http;
              return probe;
            }(),
            [&] {
              net::ExitProbeEnv exit = net::program_exit_probe_env(parts.clock_offsets, parts.clock, parts.machine,
                                                                   parts.runtime->blocking_executor());
              exit.http = parts.net.http;
              return exit;
            }(),
            parts.runtime->executor(), *parts.handles, parts.net)) {}

  void start_traffic_poller(engine::PollerStart) override {}
  void supervise_connection(engine::SupervisorStart start) override {
    const auto state = state_in(handles_);
    auto run = run_.lock();
    if (!state || !run) return;
    auto env = std::make_shared<engine::SupervisorEnv>();
    env->run = std::move(run);
    env->checks = checks_;
    env->store = &store_;
    env->capture = capture_;
    boost::asio::co_spawn(runtime_.executor(), engine::supervise_connection(state, env, std::move(start)),
                          boost::asio::detached);
  }

 private:
  runtime::Runtime& runtime_;
  storage::Store& store_;
  const lib::AppHandleCell& handles_;
  engine::CaptureFn capture_;
  std::weak_ptr<const engine::RunEnv> run_;
  std::shared_ptr<engine::SupervisorChecks> checks_;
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
  const auto request_checks =
      engine::program_request_checks(parts.clock, parts.runtime->blocking_executor(), parts.net);
  auto run = std::make_shared<engine::RunEnv>();
  run->engine = engine::program_engine_starter(cell, parts.runtime->blocking_executor());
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
  auto control = engine::engine_control([&cell] { return state_in(cell); },
                                        engine::ConnectFlowEnv{.runtime = parts.runtime,
                                                               .handles = &cell,
                                                               .choice = engine::program_location_choice(cell, [&] {
                                                                 net::ExitProbeEnv exit = net::program_exit_probe_env(
                                                                     parts.clock_offsets, parts.clock, parts.machine,
                                                                     parts.runtime->blocking_executor());
                                                                 exit.http = parts.net.http;
                                                                 return exit;
                                                               }()),
                                                               .service = engine::program_service_setup(cell),
                                                               .elevation = engine::system_elevation(),
                                                               .checks = request_checks,
                                                               .run = run});
  return {.run = std::move(run), .control = std::move(control), .capture = std::move(capture)};
}

}  // namespace program
