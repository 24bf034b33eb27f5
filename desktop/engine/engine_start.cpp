/*
 * Starts the engines for a connect request. start_xray builds the configuration, spawns Xray,
 * waits for its ports, creates the session and in TUN mode adds a front, run by the service or by
 * a local sing-box. start_singbox and start_mihomo return just the running process, the first of
 * them after a short watch window. Before the session exists, a failure leaves at most one engine
 * to stop; afterwards add_tun_front ends the whole session before it returns the error.
 */
#include "desktop/engine/engine_start.hpp"

#include <fmt/format.h>

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/engines/singbox/singbox.hpp"
#include "core/engines/xray/xray.hpp"
#include "core/model/outbound.hpp"
#include "desktop/engine/disconnect.hpp"
#include "desktop/engine/engine_helpers.hpp"
#include "desktop/engine/engine_session.hpp"
#include "desktop/engine/stop_race.hpp"
#include "desktop/model/lan_config.hpp"
#include "desktop/runtime/rendezvous.hpp"
#include "desktop/service_client/service_pipe.hpp"
#include "desktop/service_client/service_requests.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/log_sink.hpp"
#include "platform/system/process.hpp"

namespace engine {

namespace asio = boost::asio;
using command_error::CommandError;

namespace {

constexpr std::string_view kLoopback = "127.0.0.1";

template <class T>
std::expected<T, CommandError> failure(CommandError error) {
  return std::unexpected(std::move(error));
}

ServiceCall service_call(const std::shared_ptr<state::AppState>& state) {
  // The callable holds its own share of the state, so the reference it passes on is valid as long
  // as the callable lives.
  return [state](json::Value request) { return service_client::call_service(*state, std::move(request)); };
}

options::PinMap pins_of(const state::AppState& state) {
  // The map is copied while the read guard is held, so the configuration can be built later
  // without the lock.
  const auto pins = state.cert_pins.read();
  return *pins;
}

platform::SpawnCommand xray_command(const std::filesystem::path& cores) {
  platform::SpawnCommand command;
  command.program = xray_exe_path(cores).string();
  // Inherited XRAY_ variables could change how the engine finds its files, so they are marked for
  // removal and the cores folder is named explicitly below. The configuration itself goes through
  // standard input and needs no file.
  core_env_removals(command);
  command.args = {"run", "-c", "stdin:"};
  command.env_add = {{"XRAY_LOCATION_ASSET", cores.string()}};
  command.working_dir = cores.string();
  return command;
}

// The LAN step: what the local-side adjustment gets, and whether the inbounds must stay on
// loopback because the password cannot be applied.
struct LanPlan {
  bool apply = false;
  bool pin_http = false;
  std::optional<options::LocalAuth> account;
  bool keep_loopback = false;
};

// With LAN access off the plan stays empty. With it on but no account, only `apply` is set. With
// an account, system proxy mode pins HTTP and uses it; other modes use it only when the ports
// already carry an inbound account, and otherwise ask for loopback. `apply` stays true even then,
// so the LAN step still runs on the loopback configuration.
LanPlan plan_lan(const settings::Settings& settings, const engine_types::LocalPorts& ports) {
  LanPlan plan;
  if (!settings.allowLan) return plan;
  plan.apply = true;
  auto account = lan_inbound_auth(settings);
  if (!account) return plan;
  if (settings.mode == settings::ConnectionMode::system_proxy) {
    plan.pin_http = true;
    plan.account = std::move(account);
  } else if (ports.inbound_auth) {
    plan.account = std::move(account);
  } else {
    // An old service cannot take the password: opening the inbounds to the network without it
    // would let anyone in, so they stay on this machine.
    plan.keep_loopback = true;
  }
  return plan;
}

// Ends a session that failed after it was built, then answers the error.
template <class T>
asio::awaitable<std::expected<T, CommandError>> end_session(std::shared_ptr<EngineSession> session,
                                                            state::AppState& state, CommandError error) {
  // The tear-down is awaited first, so by the time the caller sees the error it has already run.
  auto ending = restore_after_stop(std::move(session), state);
  co_await std::move(ending);
  co_return failure<T>(std::move(error));
}

// Adds the TUN front to a running session: the service's start_tun, or a local sing-box.
asio::awaitable<std::expected<void, CommandError>> add_tun_front(std::shared_ptr<state::AppState> state,
                                                                 std::shared_ptr<EngineSession> session,
                                                                 const engine_types::ConnectRequest& request,
                                                                 const engine_types::LocalPorts& ports,
                                                                 const options::RouteOptions& route,
                                                                 std::uint16_t dns_port, bool service_open,
                                                                 std::uint64_t generation, const StartEnv& env) {
  using Result = std::expected<void, CommandError>;
  auto building = build_tun_options(*state, request, ports, route, dns_port, *env.options);
  auto tun = co_await std::move(building);
  if (!tun) co_return co_await end_session<void>(session, *state, std::move(tun.error()));
  if (tun->clashApi) {
    session->controller_port = tun->clashApi->port;
    session->controller_secret = tun->clashApi->secret;
  }

  if (service_open) {
    // When the program's own path cannot be given, the service gets an empty string and the start
    // goes on.
    const std::string client_exe = own_exe_pipe_text(state->machine.drive_root, *env.options).value_or("");
    // Marked before the request goes out, so the mark is already there if the call is cancelled
    // halfway.
    state->service_tunnel_owned.exchange(true);
    auto calling =
        call_service_cancellable(*state, service_call(state), service_client::start_tun_request(*tun, client_exe));
    auto answer = co_await std::move(calling);
    // Set whatever the answer was: a call that failed or was cancelled may still have started the
    // tunnel, and with this flag the session's end sends the service a stop.
    session->service_tunnel = true;
    if (!answer) co_return co_await end_session<void>(session, *state, std::move(answer.error()));
    co_return Result{};
  }

  const std::string config = config_text(singbox::build_singbox_tun_config(*tun));
  auto starting = start_singbox(state, core_exe_path(request.cores_dir, "sing-box"), config,
                                command_error::Code::tun_failed, generation, env.wait);
  auto front = co_await std::move(starting);
  // start_singbox has already stopped its own process on failure, so what is left to end is the
  // session with Xray.
  if (!front) co_return co_await end_session<void>(session, *state, std::move(front.error()));
  session->tun_front = std::move(*front);
  co_return Result{};
}

}  // namespace

StartEnv system_start_env(asio::any_io_executor blocking, net::PortReservation ports) {
  return {.wait = system_wait_env(), .options = system_start_options_env(std::move(blocking), std::move(ports))};
}

// `request` and `ports` are references used across suspensions: the caller must keep both alive
// until the coroutine has finished.
asio::awaitable<std::expected<XrayStart, CommandError>> start_xray(std::shared_ptr<state::AppState> state,
                                                                   const engine_types::ConnectRequest& request,
                                                                   const engine_types::LocalPorts& ports,
                                                                   std::string listen, options::RouteOptions route,
                                                                   bool service_open, std::uint64_t generation,
                                                                   StartEnv env) {
  using Result = std::expected<XrayStart, CommandError>;
  const settings::Settings& settings = request.settings;
  const bool tun = settings.mode == settings::ConnectionMode::tun;

  const auto xray = xray_exe_path(request.cores_dir);
  if (!path_exists(xray)) co_return failure<XrayStart>(missing_core_error(xray));
  const auto singbox = core_exe_path(request.cores_dir, "sing-box");
  // A local sing-box is needed only when TUN is wanted and the service is not there to run it.
  // Both files are checked before a port is picked or a process started.
  if (tun && !service_open && !path_exists(singbox)) co_return failure<XrayStart>(missing_core_error(singbox));

  const auto dns_port = env.options->free_port();
  if (!dns_port) co_return failure<XrayStart>(dns_port.error());
  const auto metrics_port = env.options->free_port();
  if (!metrics_port) co_return failure<XrayStart>(metrics_port.error());

  const LanPlan lan = plan_lan(settings, ports);
  if (lan.keep_loopback)
    state::log_app_line(*state->runtime,
                        "Служба старой версии: пароль для устройств в сети не применён — переустановите клиент");

  options::XrayOptions options;
  // keep_loopback overrides the caller's address, which may be open to the network.
  options.listen = lan.keep_loopback ? std::string(kLoopback) : listen;
  options.socksPort = ports.socks;
  options.httpPort = ports.http;
  options.probePort = ports.probe;
  options.gamesPort = ports.games;
  if (tun) options.dnsPort = *dns_port;
  options.metricsPort = *metrics_port;
  options.inboundAuth = ports.inbound_auth;
  options.probeAuth = ports.probe_auth;
  options.route = route;
  options.remoteDns = request.remote_dns;
  options.directDns = request.direct_dns;
  options.fragment = request.fragment;
  options.logLevel = "warning";
  options.ipMode = settings.ipMode;
  options.pins = pins_of(*state);
  auto tree = xray::build_xray_config(request.node, options);
  if (!tree)
    co_return failure<XrayStart>(CommandError{command_error::Code::core_failed, tree.error().message, std::nullopt});
  if (lan.apply) lan_config::build_local_xray_config(*tree, request.direct_dns, lan.pin_http, lan.account);

  XrayStart out;
  // The tags are read after the LAN step, from the same tree that becomes the configuration text,
  // so they match what Xray is given.
  out.proxy_tags = outbound::proxy_outbound_tags(*tree);
  out.dialer_tags = outbound::direct_outbound_tags(*tree);
  out.metrics_port = *metrics_port;
  // Each spawn takes its own copy of this text, so a second attempt runs with the same
  // configuration and the same ports.
  const std::string config = config_text(*tree);

  std::vector<std::uint16_t> wanted = ports_to_wait(ports, true);
  // Waited for only in TUN mode: without dnsPort in the options nothing would open it and the wait
  // would run out.
  if (tun) wanted.push_back(*dns_port);

  std::optional<CoreProcess> core;
  // At most two rounds. If attempt 1 ends in core_timeout, the engine is stopped and attempt 2
  // waits for kXraySecondWait; a timeout there is returned. A failed spawn, a cancellation or any
  // other wait error returns at once, even on attempt 1.
  for (int attempt = 1; !core; ++attempt) {
    auto spawning = spawn_core_process(xray_command(request.cores_dir), config, state, "xray", generation);
    auto spawned = co_await std::move(spawning);
    if (!spawned) co_return failure<XrayStart>(std::move(spawned.error()));
    auto waiting =
        wait_core_port_cancellable(*state, env.wait, attempt == 1 ? kXrayFirstWait : kXraySecondWait, wanted, *spawned);
    auto waited = co_await std::move(waiting);
    if (waited) {
      core = std::move(*spawned);
      break;
    }
    // The old engine must be gone before the next round, since it may still hold the ports the new
    // one has to open.
    auto stopping = stop_core_process(*spawned, lifecycle_sleep(*state));
    co_await std::move(stopping);
    if (waited.error().code == command_error::Code::core_timeout && attempt == 1) {
      state::log_app_line(*state->runtime, "Xray не открыл порт за 8 секунд — запускаю ещё раз");
      continue;
    }
    co_return failure<XrayStart>(with_engine_message(*state, std::move(waited.error())));
  }

  // Created only once the ports are open, so the returns above have no session to tear down.
  auto session = std::make_shared<EngineSession>(new_engine_session(state, request, ports));
  session->core = std::move(*core);
  // The caller's result and add_tun_front share this one record, so the controller and the front
  // filled in below show up in `out` as well.
  out.session = session;
  if (!tun) co_return Result(std::move(out));

  auto fronting = add_tun_front(state, session, request, ports, route, *dns_port, service_open, generation, env);
  auto fronted = co_await std::move(fronting);
  // add_tun_front has already ended the session here; only the error is passed on.
  if (!fronted) co_return failure<XrayStart>(std::move(fronted.error()));
  co_return Result(std::move(out));
}

// Success means that sing-box outlived the watch window kSingboxWatch; no port is checked. A
// process that fails the watch is stopped here, so the caller gets either a running engine or an
// error with nothing to clean up.
asio::awaitable<std::expected<CoreProcess, CommandError>> start_singbox(std::shared_ptr<state::AppState> state,
                                                                        std::filesystem::path exe, std::string config,
                                                                        command_error::Code error_code,
                                                                        std::uint64_t generation, WaitEnvPtr env) {
  platform::SpawnCommand command;
  command.program = exe.string();
  // Without colour codes the output lines reach the log as plain text.
  command.args = {"run", "-c", "stdin", "--disable-color"};
  command.working_dir = exe.parent_path().string();
  auto spawning = spawn_core_process(std::move(command), std::move(config), state, "sing-box", generation);
  auto spawned = co_await std::move(spawning);
  if (!spawned) co_return std::unexpected(std::move(spawned.error()));
  CoreProcess core = std::move(*spawned);

  // The first moments decide: the stop signal, the engine's end or the end of the window, whichever
  // comes first.
  enum class Watch { stopped, changed };
  auto first = std::make_shared<runtime::Rendezvous<Watch>>();
  const auto stop_id = state->stop_signal.subscribe([first](bool on) {
    if (on) first->complete(Watch::stopped);
  });
  const auto exit_id = core.exited->subscribe([first](bool) { first->complete(Watch::changed); });
  // Both flags are read after subscribing: a change that came earlier would not call the
  // subscribers, and a stop would go unnoticed.
  if (state->stop_signal.get()) first->complete(Watch::stopped);
  if (core.exited->get()) first->complete(Watch::changed);
  // The executor is asked first: g++ 12 destroys a capturing lambda twice when it is built in the
  // same expression as a co_await.
  const auto executor = co_await asio::this_coro::executor;
  // The timer is not cancelled when something else wins. It holds its own shares of `first` and
  // `env`, so it can finish late, after this coroutine has returned.
  asio::co_spawn(
      executor,
      [first, env]() -> asio::awaitable<void> {
        try {
          auto pause = env->sleep(kSingboxWatch);
          co_await std::move(pause);
        } catch (...) {
          // A sleep that ends abnormally ends the window all the same.
        }
        first->complete(Watch::changed);
      },
      asio::detached);
  auto deciding = first->wait();
  const Watch seen = co_await std::move(deciding);
  // Both subscriptions are dropped before either result is handled, so stopping the engine below
  // no longer calls back into this race.
  if (stop_id) state->stop_signal.unsubscribe(*stop_id);
  if (exit_id) core.exited->unsubscribe(*exit_id);

  if (seen == Watch::stopped) {
    auto stopping = stop_core_process(core, lifecycle_sleep(*state));
    co_await std::move(stopping);
    co_return std::unexpected(cancelled_error());
  }
  // The engine's end and the end of the window both arrive as `changed`; the exited flag tells
  // them apart.
  if (core.exited->get()) {
    auto stopping = stop_core_process(core, lifecycle_sleep(*state));
    co_await std::move(stopping);
    // The caller chooses the code, tun_failed for the TUN front. The message is the engine's
    // latest log lines and may be empty.
    co_return std::unexpected(CommandError{error_code, recent_engine_lines(*state), std::nullopt});
  }
  co_return core;
}

// `request` and `options` are references and must stay alive until the coroutine has finished. The
// configuration is built first, so a node it cannot express fails with core_failed before a
// process exists.
asio::awaitable<std::expected<CoreProcess, CommandError>> start_mihomo(std::shared_ptr<state::AppState> state,
                                                                       const engine_types::ConnectRequest& request,
                                                                       const mihomo::MihomoOptions& options,
                                                                       std::uint64_t generation) {
  auto config = mihomo::build_mihomo_config(request.node, options);
  if (!config) co_return std::unexpected(CommandError{command_error::Code::core_failed, config.error(), std::nullopt});
  // Fragmentation is only reported as absent; the start goes on without it.
  if (request.fragment)
    state::log_app_line(*state->runtime, "Фрагментации TLS в Mihomo нет: домены из списка идут по обычным правилам");

  platform::SpawnCommand command;
  command.program = core_exe_path(request.cores_dir, "mihomo").string();
  // "-f -" makes mihomo read its configuration from standard input, where spawn_core_process
  // writes it; "-d" names the cores folder as its home.
  command.args = {"-d", request.cores_dir.string(), "-f", "-"};
  command.working_dir = request.cores_dir.string();
  for (std::string_view name : kMihomoEnvRemovals) command.env_remove.emplace_back(name);
  auto spawning =
      spawn_core_process(std::move(command), mihomo::render_mihomo_config_text(*config), state, "mihomo", generation);
  // Returns once the configuration is written. Unlike the two starts above it waits for no port
  // and no watch window, so a returned process does not yet prove that mihomo accepted its
  // configuration.
  co_return co_await std::move(spawning);
}

}  // namespace engine
