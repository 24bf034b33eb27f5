/*
 * Brings up the engine of one connection and hands back the session that records it. start_core
 * opens the service session when TUN wants it, settles the local ports, has choose_engine pick
 * xray, sing-box or mihomo, and passes a StartPlan to that engine's branch. The branches start a
 * process here or ask the service, wait for the ports, and after a late failure end what they had
 * begun. The engine is chosen once, while ports are settled again for a second round. Outside TUN
 * the system proxy is taken over last, when the engine is already up.
 */
#include "desktop/engine/engine_choice.hpp"

#include <fmt/format.h>

#include <array>

#include "core/engines/mihomo/mihomo.hpp"
#include "core/engines/singbox/singbox.hpp"
#include "core/engines/singbox/singbox_proxy.hpp"
#include "desktop/engine/disconnect.hpp"
#include "desktop/engine/engine_helpers.hpp"
#include "desktop/engine/engine_process.hpp"
#include "desktop/engine/engine_session.hpp"
#include "desktop/engine/proxy_takeover.hpp"
#include "desktop/engine/system_proxy.hpp"
#include "desktop/net/net_sockets.hpp"
#include "desktop/service_client/service_query.hpp"
#include "desktop/service_client/service_requests.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/log_sink.hpp"
#include "platform/system/process.hpp"

namespace engine {

namespace asio = boost::asio;
using command_error::CommandError;
using settings::ConnectionMode;

namespace {

using Failure = std::unexpected<CommandError>;

CommandError error(command_error::Code code, std::string message) {
  return {std::move(code), std::move(message), std::nullopt};
}

// Puts several missing files into one message: "a" and "b" give "a, b", and an empty list gives an
// empty string.
std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

std::expected<std::uint16_t, CommandError> free_port(const StartOptionsEnv& env) { return env.free_port(); }

// The callable holds the shared pointer, so the state lives at least as long as a call that may
// still use it.
ServiceCall service_call(const std::shared_ptr<state::AppState>& state) {
  return [state](json::Value request) { return service_client::call_service(*state, std::move(request)); };
}

class SystemElevation final : public Elevation {
 public:
  bool elevated(const state::AppState& state) const override {
    return platform::running_elevated(state.machine.elevated_start);
  }
};

// The controller of a sing-box or mihomo: a free port and a new secret each start.
std::expected<options::ClashApi, CommandError> new_controller(const StartOptionsEnv& env) {
  // Called inside the branches, so a second round gets another port and another secret and not
  // those of the failed start.
  auto port = free_port(env);
  if (!port) return Failure(port.error());
  return options::ClashApi{*port, random_hex(32)};
}

void set_controller(EngineSession& session, const options::ClashApi& controller) {
  session.controller_port = controller.port;
  session.controller_secret = controller.secret;
}

// The tags and the metrics port keep their defaults here; the xray branch fills them in itself.
StartedCore started_with(std::shared_ptr<EngineSession> session, engine_types::EngineKind engine) {
  StartedCore started;
  started.session = std::move(session);
  started.engine = engine;
  return started;
}

// Ends the session a later step failed and hands the failure on.
asio::awaitable<std::expected<StartedCore, CommandError>> end_with(std::shared_ptr<EngineSession> session,
                                                                   state::AppState& state, CommandError failure) {
  // The restore is awaited before the failure is returned, so the caller does not report or retry
  // while the old session is still being taken down.
  auto ending = restore_after_stop(std::move(session), state);
  co_await std::move(ending);
  co_return Failure(std::move(failure));
}

// What a branch needs for one start. request and env refer into start_core's coroutine frame, so a
// plan must not outlive the await in start_core. ports is the plan's own copy, which the xray
// restart may change. A null session means that no service takes part and this program starts the
// processes itself.
struct StartPlan {
  std::shared_ptr<state::AppState> state;
  const engine_types::ConnectRequest& request;
  std::uint64_t generation;
  const CoreStartEnv& env;
  service_client::SessionPtr session;
  engine_types::LocalPorts ports;
  std::string listen;
};

// Waits for the engine's ports; the session that records it once they are open, or the engine
// stopped and the wait's failure with its recent lines.
asio::awaitable<std::expected<std::shared_ptr<EngineSession>, CommandError>> session_once_open(
    const StartPlan& plan, CoreProcess process, std::chrono::milliseconds limit, std::vector<std::uint16_t> ports,
    engine_types::EngineKind kind, const options::ClashApi& controller) {
  auto waiting = wait_core_port_cancellable(*plan.state, plan.env.start.wait, limit, std::move(ports), process);
  auto opened = co_await std::move(waiting);
  if (!opened) {
    // No session records the process yet, so nobody else could stop it: it has to be stopped here
    // before the failure goes back. This is why callers can return this function's failure
    // directly, without end_with.
    auto stopping = stop_core_process(
        process, [wait = plan.env.start.wait](std::chrono::milliseconds delay) { return wait->sleep(delay); });
    co_await std::move(stopping);
    co_return Failure(with_engine_message(*plan.state, opened.error()));
  }
  auto session = std::make_shared<EngineSession>(new_engine_session(plan.state, plan.request, plan.ports));
  // Ownership of the process passes to the session only now, with the ports open. From here on a
  // failure has to end the session, not just the process.
  session->core = std::move(process);
  session->kind = kind;
  set_controller(*session, controller);
  co_return session;
}

// True when the saved socks and http ports are not used and free ones are picked: TUN without LAN
// access. With LAN access other devices rely on the saved numbers, so these are kept even in TUN.
bool free_ports_mode(const settings::Settings& settings) {
  return settings.mode == ConnectionMode::tun && !settings.allowLan;
}

asio::awaitable<std::expected<StartedCore, CommandError>> start_xray_branch(StartPlan plan) {
  state::AppState& state = *plan.state;
  // A copy, because the fallback below changes the mode while the plan's request is const and must
  // keep the user's choice.
  options::RouteOptions route = plan.request.settings.route;
  auto starting = start_xray(plan.state, plan.request, plan.ports, plan.listen, route, plan.session != nullptr,
                             plan.generation, plan.env.start);
  auto started = co_await std::move(starting);
  // Four things must hold for the restart: the engine itself failed, the mode was panel, the node
  // carries panel routing, and the message is one the classifier knows. Any other failure is
  // returned as it is, since other routing would not cure it.
  if (!started && started.error().code == command_error::Code::core_failed &&
      route.mode == options::RoutingMode::panel && plan.request.node.panel &&
      classify_xray_start_error(started.error().message)) {
    // The provider's routing is dropped for this connection only; the saved settings keep it.
    state::log_app_line(state, "Маршрутизация из подписки не принята ядром — подключаюсь в режиме «Умный»");
    route.mode = options::RoutingMode::smart;
    // The restart takes new socks, http and probe ports but keeps the games port and the
    // credentials. start_core does not see the change, which is harmless because this mode is TUN,
    // where it returns before it would use its own http port. The user's saved ports are kept in
    // the other case.
    if (free_ports_mode(plan.request.settings)) {
      for (std::uint16_t* port : {&plan.ports.socks, &plan.ports.http, &plan.ports.probe}) {
        auto fresh = free_port(*plan.env.start.options);
        if (!fresh) co_return Failure(fresh.error());
        *port = *fresh;
      }
    }
    auto again = start_xray(plan.state, plan.request, plan.ports, plan.listen, route, plan.session != nullptr,
                            plan.generation, plan.env.start);
    started = co_await std::move(again);
  }
  // After a restart this is the second attempt's failure; the first one has already been
  // overwritten.
  if (!started) co_return Failure(started.error());
  // The session records the routing this start ran with, which the restart may have changed.
  started->session->routing_mode = route.mode;
  co_return StartedCore{.session = started->session,
                        .engine = engine_types::EngineKind::xray,
                        .proxy_tags = std::move(started->proxy_tags),
                        .dialer_tags = std::move(started->dialer_tags),
                        .metrics_port = started->metrics_port};
}

// Prepares the options in one way for both routes and then splits. With a service session the
// service is sent the node and the options and runs the engine; without one the configuration is
// built here and a local process is started. Up to the split nothing is running, so failures there
// return directly.
asio::awaitable<std::expected<StartedCore, CommandError>> start_singbox_branch(StartPlan plan) {
  state::AppState& state = *plan.state;
  const engine_types::ConnectRequest& request = plan.request;
  const bool tun = request.settings.mode == ConnectionMode::tun;
  const auto exe = core_exe_path(request.cores_dir, "sing-box");
  // The path is used only for a local start, so with a service session its absence is no obstacle.
  if (!plan.session && !path_exists(exe)) co_return Failure(missing_core_error(exe));

  auto controller = new_controller(*plan.env.start.options);
  if (!controller) co_return Failure(controller.error());
  SingboxInputs inputs{.listen = plan.listen,
                       .route = request.settings.route,
                       .controller = *controller,
                       .tun_bypass = std::nullopt,
                       .own_exe = std::nullopt,
                       .ipv6 = true,
                       .drive_root = state.machine.drive_root};
  // In the other modes the bypass list and the program's own path stay unset and ipv6 stays true.
  // The lookup can fail, and it is done here while there is still nothing to undo.
  if (tun) {
    auto resolving = resolve_bypass_ips(state, request, *plan.env.start.options);
    auto bypass = co_await std::move(resolving);
    if (!bypass) co_return Failure(bypass.error());
    inputs.tun_bypass = std::move(*bypass);
    inputs.own_exe = own_exe_pipe_text(state.machine.drive_root, *plan.env.start.options);
    inputs.ipv6 = plan.env.start.options->ipv6();
  }
  const options::SingboxOptions options = build_singbox_options(request, plan.ports, inputs);
  // The list of needed files comes from the finished options, so this check has to follow the
  // build. Stopping here names all the missing files at once, before an engine is started without
  // them.
  const auto missing = missing_rule_sets(singbox_proxy::required_rule_set_files(options), request.cores_dir);
  if (!missing.empty()) co_return Failure(error(command_error::Code::cores_missing, join(missing)));

  if (plan.session) {
    const std::string client_exe = own_exe_pipe_text(state.machine.drive_root, *plan.env.start.options).value_or("");
    // Only the copy for the pipe gets the rewritten rules folder; options keeps the path this
    // program uses itself.
    options::SingboxOptions sent = options;
    sent.rulesDir = service_client::pipe_path_text(state.machine.drive_root, options.rulesDir);
    // Set before the call goes out, so the tunnel is already marked when the call is cancelled or
    // its answer is lost after the service has acted.
    state.service_tunnel_owned.exchange(true);
    auto calling = call_service_cancellable(state, service_call(plan.state),
                                            service_client::start_full_request(request.node, sent, client_exe));
    auto answer = co_await std::move(calling);
    // The session is made before the answer is looked at, because end_with needs one marked as a
    // service tunnel even when the call failed.
    auto session = std::make_shared<EngineSession>(new_engine_session(plan.state, request, plan.ports));
    session->service_tunnel = true;
    session->kind = engine_types::EngineKind::sing_box;
    set_controller(*session, *controller);
    if (!answer) {
      auto ending = end_with(session, state, answer.error());
      co_return co_await std::move(ending);
    }
    // Only the socks port is awaited here, and there is no process to hand over as
    // session_once_open has, since the engine belongs to the service.
    auto waiting = wait_local_port_cancellable(state, plan.env.start.wait, plan.ports.socks, kSingboxPortWait);
    auto opened = co_await std::move(waiting);
    if (!opened) {
      auto ending = end_with(session, state, opened.error());
      co_return co_await std::move(ending);
    }
    co_return started_with(session, engine_types::EngineKind::sing_box);
  }

  // A node that cannot be turned into a configuration is reported as core_failed with the
  // builder's text, before any process exists.
  auto config = singbox_proxy::build_singbox_proxy_config(request.node, options);
  if (!config) co_return Failure(error(command_error::Code::core_failed, config.error()));
  auto starting = start_singbox(plan.state, exe, config_text(*config), command_error::Code::core_failed,
                                plan.generation, plan.env.start.wait);
  auto process = co_await std::move(starting);
  if (!process) co_return Failure(process.error());
  auto opening = session_once_open(plan, std::move(*process), kSingboxPortWait, ports_to_wait(plan.ports, false),
                                   engine_types::EngineKind::sing_box, *controller);
  auto session = co_await std::move(opening);
  if (!session) co_return Failure(session.error());
  co_return started_with(*session, engine_types::EngineKind::sing_box);
}

// Mihomo runs as a process of this program with or without the service; in TUN a sing-box front is
// added, started by the service or here. Mihomo comes first and its ports must be open before the
// front starts, because the front is built from those ports and would otherwise lead traffic to
// nothing.
asio::awaitable<std::expected<StartedCore, CommandError>> start_mihomo_branch(StartPlan plan) {
  state::AppState& state = *plan.state;
  const engine_types::ConnectRequest& request = plan.request;
  const bool tun = request.settings.mode == ConnectionMode::tun;
  const auto exe = core_exe_path(request.cores_dir, "mihomo");
  if (!path_exists(exe)) co_return Failure(missing_core_error(exe));
  const auto singbox_exe = core_exe_path(request.cores_dir, "sing-box");
  // sing-box is needed here only for a front this program starts itself, so neither a start
  // outside TUN nor one with a service session asks for it.
  if (tun && !plan.session && !path_exists(singbox_exe)) co_return Failure(missing_core_error(singbox_exe));
  static const std::array<std::string, 2> kDataFiles = {"geoip.dat", "geosite.dat"};
  const auto missing = missing_data_files(request.cores_dir, kDataFiles);
  if (!missing.empty()) co_return Failure(error(command_error::Code::cores_missing, join(missing)));

  // Picked in every mode, but given to mihomo, awaited and passed to the front only in TUN.
  auto dns_port = free_port(*plan.env.start.options);
  if (!dns_port) co_return Failure(dns_port.error());
  auto controller = new_controller(*plan.env.start.options);
  if (!controller) co_return Failure(controller.error());
  mihomo::MihomoOptions options{.listen = plan.listen,
                                .socksPort = plan.ports.socks,
                                .httpPort = plan.ports.http,
                                .probePort = plan.ports.probe,
                                .gamesPort = plan.ports.games,
                                .dnsPort = tun ? std::optional<std::uint16_t>(*dns_port) : std::nullopt,
                                .clashApiPort = controller->port,
                                .clashSecret = controller->secret,
                                .logLevel = "warning",
                                .ipMode = request.settings.ipMode,
                                .route = request.settings.route,
                                .remoteDns = request.remote_dns,
                                .directDns = request.direct_dns,
                                .inboundAuth = plan.ports.inbound_auth,
                                .probeAuth = plan.ports.probe_auth};
  auto starting = start_mihomo(plan.state, request, options, plan.generation);
  auto process = co_await std::move(starting);
  if (!process) co_return Failure(process.error());
  auto ports = ports_to_wait(plan.ports, true);
  // Outside TUN mihomo is given no DNS port, so a wait for it would be for a port mihomo does not
  // open.
  if (tun) ports.push_back(*dns_port);
  auto opening = session_once_open(plan, std::move(*process), kMihomoPortWait, std::move(ports),
                                   engine_types::EngineKind::mihomo, *controller);
  auto opened = co_await std::move(opening);
  if (!opened) co_return Failure(opened.error());
  const std::shared_ptr<EngineSession> session = *opened;
  // The result shares the session pointer, so the service mark and the front set on the session
  // further down are seen through it too.
  const StartedCore started = started_with(session, engine_types::EngineKind::mihomo);
  if (!tun) co_return started;

  // The TUN front, as xray gets it.
  auto building =
      build_tun_options(state, request, plan.ports, request.settings.route, *dns_port, *plan.env.start.options);
  auto tun_options = co_await std::move(building);
  // Mihomo is running and recorded in the session by now. Each failure from here on goes through
  // end_with, as a plain return would skip restore_after_stop.
  if (!tun_options) {
    auto ending = end_with(session, state, tun_options.error());
    co_return co_await std::move(ending);
  }
  if (plan.session) {
    const std::string client_exe = own_exe_pipe_text(state.machine.drive_root, *plan.env.start.options).value_or("");
    state.service_tunnel_owned.exchange(true);
    auto calling = call_service_cancellable(state, service_call(plan.state),
                                            service_client::start_tun_request(*tun_options, client_exe));
    auto answer = co_await std::move(calling);
    // Set before the answer is checked, so that end_with gets a session marked as a service tunnel
    // also when the call failed.
    session->service_tunnel = true;
    if (!answer) {
      auto ending = end_with(session, state, answer.error());
      co_return co_await std::move(ending);
    }
    co_return started;
  }
  // The front fails with tun_failed, which tells it apart from a mihomo that did not start. No
  // local port is awaited for it here.
  auto front_starting =
      start_singbox(plan.state, singbox_exe, config_text(singbox::build_singbox_tun_config(*tun_options)),
                    command_error::Code::tun_failed, plan.generation, plan.env.start.wait);
  auto front = co_await std::move(front_starting);
  if (!front) {
    auto ending = end_with(session, state, front.error());
    co_return co_await std::move(ending);
  }
  session->tun_front = std::move(*front);
  co_return started;
}

}  // namespace

std::shared_ptr<const Elevation> system_elevation() { return std::make_shared<SystemElevation>(); }

// The address of cell is stored, not a copy, so the cell must outlive the returned environment.
CoreStartEnv system_core_start_env(const lib::AppHandleCell& cell, boost::asio::any_io_executor blocking,
                                   net::PortReservation ports) {
  return {.start = system_start_env(std::move(blocking), std::move(ports)),
          .elevation = system_elevation(),
          .handles = &cell};
}

// Returns null when there is no service to use, which start_core accepts only if the program runs
// elevated. The wait is for a service that is installed but not yet up, as it can be shortly after
// Windows starts.
asio::awaitable<service_client::SessionPtr> open_session_waiting(state::AppState& state, WaitEnvPtr env,
                                                                 std::uint64_t generation) {
  auto opening = service_client::open_service_session(state);
  service_client::SessionPtr session = co_await std::move(opening);
  if (session) co_return session;
  const std::shared_ptr<platform::ServiceManager> manager = state.service_session->env.manager;
  // A service that is already running and still gave no session will not be helped by waiting, so
  // that case returns at once, like a missing manager or a service that is not installed.
  if (!manager || !service_client::query_service_installed(*manager) ||
      service_client::query_service_running(*manager).running)
    co_return nullptr;
  state::log_app_line(state, "Служба не запущена — жду, пока Windows её поднимет");
  // Measured on the monotonic clock, so a change of the system time during the wait neither
  // shortens nor stretches it.
  const std::int64_t deadline = env->monotonic_ms() + kServiceStartWait.count();
  // A disconnect or a newer connect raises the stop signal long before it can move the
  // generation (that waits for the engine lock this run holds): the wait gives way to both.
  while (env->monotonic_ms() < deadline && state.engine_generation.load() == generation && !state.stop_signal.get()) {
    auto sleeping = env->sleep(kServiceStartPoll);
    co_await std::move(sleeping);
    if (!service_client::query_service_running(*manager).running) continue;
    auto reopening = service_client::open_service_session(state);
    session = co_await std::move(reopening);
    // A running service may not accept a session yet; a null here just goes on to the next poll
    // until the deadline.
    if (session) co_return session;
  }
  state::log_app_line(state, "Служба так и не запустилась");
  co_return nullptr;
}

ServiceOffer service_offer(state::AppState& state, const service_client::SessionPtr& session) {
  if (!session) return {};
  ServiceOffer offer{.local_auth = service_client::has_feature(session->features, "local_auth"),
                     .games = service_client::has_feature(session->features, "games")};
  if (!offer.local_auth)
    state::log_app_line(state, "Служба старой версии: локальные входы без пароля — переустановите клиент");
  return offer;
}

std::string listen_address(const settings::Settings& settings, bool service_open, bool local_auth) {
  // Without LAN access the inbounds stay on loopback in every mode, whatever the service offers.
  if (!settings.allowLan) return "127.0.0.1";
  // A service that cannot take the LAN password would leave the inbounds open to the network
  // without it: they stay on loopback until the service is updated.
  if (settings.mode == ConnectionMode::tun && service_open && !local_auth && lan_inbound_auth(settings))
    return "127.0.0.1";
  return "0.0.0.0";
}

// Gives the ports for one round or the first failure. In free-ports mode socks and http are
// picked, otherwise the saved ones are tested; the probe port is picked in both cases and the
// games port is taken over from the caller. Nothing stays bound, so a port can still be lost
// before the engine starts.
std::expected<engine_types::LocalPorts, CommandError> settle_local_ports(const settings::Settings& settings,
                                                                         const std::string& listen, bool local_auth,
                                                                         std::optional<std::uint16_t> games,
                                                                         const StartOptionsEnv& env) {
  engine_types::LocalPorts ports;
  ports.games = games;
  if (free_ports_mode(settings)) {
    auto socks = free_port(env);
    if (!socks) return Failure(socks.error());
    ports.socks = *socks;
    ports.inbound_auth = local_credentials(local_auth);
    auto http = free_port(env);
    if (!http) return Failure(http.error());
    ports.http = *http;
  } else {
    // The test uses the listen address the engine will get, since a port can be free on loopback
    // and taken on another address. If 1080 is held, the failure is port_busy with the message
    // "1080"; picked_port_busy later compares that bare number with the settings, so its form
    // matters.
    for (const std::uint16_t port : {settings.socksPort, settings.httpPort}) {
      // The listener closes at once: this only asks whether the engine can bind the port.
      if (!net::bind_local_listener(listen, port))
        return Failure(error(command_error::Code::port_busy, std::to_string(port)));
    }
    ports.socks = settings.socksPort;
    ports.http = settings.httpPort;
    // The saved ports get credentials only when a LAN password is set and the inbounds can take
    // one; the picked ports above depend on local_auth alone.
    ports.inbound_auth = local_credentials(lan_inbound_auth(settings).has_value() && local_auth);
  }
  auto probe = free_port(env);
  if (!probe) return Failure(probe.error());
  ports.probe = *probe;
  ports.probe_auth = local_credentials(local_auth);
  return ports;
}

// The first refusal decides, and each one falls back to xray with a log line and a notice, so a
// connection is made even when the wanted engine cannot serve it. The references must stay valid
// across the await in the mihomo part; service is a copy because that part replaces it.
asio::awaitable<engine_types::EngineKind> choose_engine(state::AppState& state,
                                                        const engine_types::ConnectRequest& request,
                                                        service_client::SessionPtr service, bool games_refused,
                                                        const lib::AppHandleCell& cell) {
  const settings::Settings& settings = request.settings;
  const std::string& location = request.node.id;
  // Tested before the node checks: with LAN access on, the wanted engine does not matter and the
  // user gets this one notice, not a second one about the location.
  if (settings.allowLan && settings.core != settings::EngineKind::xray) {
    state::log_app_line(state, "Доступ из локальной сети работает только на Xray — подключаюсь через Xray");
    fallback_notice_once(state, "core.fallback.lan", location, "", cell);
    co_return engine_types::EngineKind::xray;
  }
  if (settings.core == settings::EngineKind::sing_box) {
    // The check returns the reason for a refusal, so a value means no and an empty optional means
    // the node fits.
    if (auto refusal = singbox_proxy::check_node_for_singbox(request.node)) {
      state::log_app_line(state,
                          fmt::format("sing-box не поддерживает эту локацию ({}) — используется Xray", *refusal));
      fallback_notice_once(state, "core.fallback", location, *refusal, cell);
      co_return engine_types::EngineKind::xray;
    }
    // This is true only for TUN with a games routing mode and no games support on offer, so other
    // connections through an older service keep sing-box.
    if (games_refused) {
      constexpr std::string_view kText = "служба старой версии не знает игровые режимы — переустановите клиент";
      state::log_app_line(state,
                          fmt::format("sing-box не подходит для этого подключения ({}) — используется Xray", kText));
      fallback_notice_once(state, "core.fallback.games_service", location, kText, cell);
      co_return engine_types::EngineKind::xray;
    }
    co_return engine_types::EngineKind::sing_box;
  }
  if (settings.core == settings::EngineKind::mihomo) {
    if (auto refusal = mihomo::check_node_for_mihomo(request.node)) {
      state::log_app_line(state,
                          fmt::format("Mihomo не подходит для этого подключения ({}) — используется Xray", *refusal));
      fallback_notice_once(state, "core.fallback.mihomo", location, *refusal, cell);
      co_return engine_types::EngineKind::xray;
    }
    // With the kill switch on the service is asked even if start_core passed none, as it does
    // outside TUN. The session opened here serves the feature test alone and does not reach
    // start_core. If none opens, the test is skipped and mihomo stays.
    if (service || settings.killSwitch) {
      auto opening = service_client::open_service_session(state);
      service = co_await std::move(opening);
    }
    if (service && !service_client::has_feature(service->features, "mihomo")) {
      constexpr std::string_view kText = "служба старой версии не знает Mihomo — переустановите клиент";
      state::log_app_line(state,
                          fmt::format("Mihomo не подходит для этого подключения ({}) — используется Xray", kText));
      fallback_notice_once(state, "core.fallback.mihomo_service", location, kText, cell);
      co_return engine_types::EngineKind::xray;
    }
    co_return engine_types::EngineKind::mihomo;
  }
  co_return engine_types::EngineKind::xray;
}

namespace {

// A port another program holds, and not one of the user's own: the program picked it.
bool picked_port_busy(const CommandError& error, const settings::Settings& settings) {
  // With saved ports 1080 and 1081, the message "1080" gives false and the failure goes to the
  // user, while "50123" gives true and allows another round. In free-ports mode the saved numbers
  // are not in use, so any busy port was picked by the program.
  if (error.code != command_error::Code::port_busy) return false;
  if (free_ports_mode(settings)) return true;
  return error.message != std::to_string(settings.socksPort) && error.message != std::to_string(settings.httpPort);
}

}  // namespace

asio::awaitable<std::expected<StartedCore, CommandError>> start_core(std::shared_ptr<state::AppState> state,
                                                                     engine_types::ConnectRequest request,
                                                                     std::uint64_t generation, CoreStartEnv env) {
  // request is taken by value and lives in this coroutine's frame, so this reference and the ones
  // in each plan hold across the awaits.
  const settings::Settings& settings = request.settings;
  const bool tun = settings.mode == ConnectionMode::tun;

  service_client::SessionPtr session;
  if (tun && settings.useService) {
    auto opening = open_session_waiting(*state, env.start.wait, generation);
    session = co_await std::move(opening);
  }
  // TUN needs rights that come from the service or from an elevated program. With neither, the
  // start ends here, before ports are picked or notices shown.
  if (tun && !session && !env.elevation->elevated(*state))
    co_return Failure(error(command_error::Code::needs_admin, ""));

  const ServiceOffer offer = service_offer(*state, session);
  const auto routing = settings.route.mode;
  const bool games_wanted =
      tun && (routing == options::RoutingMode::games || routing == options::RoutingMode::games_media);
  // A refusal does not end the connection: the games port stays unset, and choose_engine turns
  // sing-box down for it.
  const bool games_refused = games_wanted && !offer.games;
  if (games_refused)
    state::log_app_line(*state, "Служба старой версии: игры по процессу в TUN недоступны — переустановите клиент");
  const std::string listen = listen_address(settings, session != nullptr, offer.local_auth);

  // Filled in the first round and kept, so the second differs only in its ports and the choice is
  // not logged or announced twice.
  std::optional<engine_types::EngineKind> engine;
  std::expected<StartedCore, CommandError> started;
  // Declared outside the loop because the proxy takeover at the end needs the http port of the
  // round that succeeded.
  std::optional<engine_types::LocalPorts> ports;
  // A port the program picked may be taken by another program before the engine binds it: the
  // engine is started once more on fresh ones. The user's own ports are never replaced.
  for (int round = 1;; ++round) {
    // The games port is also picked by the program, so it is asked for again in each round along
    // with the others.
    std::optional<std::uint16_t> games;
    if (games_wanted && offer.games) {
      auto port = free_port(*env.start.options);
      if (!port) co_return Failure(port.error());
      games = *port;
    }
    auto settled = settle_local_ports(settings, listen, offer.local_auth, games, *env.start.options);
    if (!settled) co_return Failure(settled.error());
    ports = *settled;

    if (!engine) {
      auto choosing = choose_engine(*state, request, session, games_refused, *env.handles);
      engine = co_await std::move(choosing);
    }

    StartPlan plan{.state = state,
                   .request = request,
                   .generation = generation,
                   .env = env,
                   .session = session,
                   .ports = *ports,
                   .listen = listen};
    if (*engine == engine_types::EngineKind::sing_box) {
      auto starting = start_singbox_branch(std::move(plan));
      started = co_await std::move(starting);
    } else if (*engine == engine_types::EngineKind::mihomo) {
      auto starting = start_mihomo_branch(std::move(plan));
      started = co_await std::move(starting);
    } else {
      auto starting = start_xray_branch(std::move(plan));
      started = co_await std::move(starting);
    }
    // There are at most two starts. The loop ends on success, after the second round, or when the
    // failure is not about a port the program picked, since repeating it would fail the same way.
    if (started || round > 1 || !picked_port_busy(started.error(), settings)) break;
    state::log_app_line(*state, fmt::format("Порт {} занят другой программой — запускаю ядро ещё раз на других портах",
                                            started.error().message));
  }
  // In TUN the tunnel carries the traffic and the system proxy is left alone; the other modes go
  // on to the takeover.
  if (!started || tun) co_return started;

  // The takeover ends the session itself when Windows refuses the proxy.
  auto taking = take_over_system_proxy(started->session, ports->http);
  auto taken = co_await std::move(taking);
  // Only the failure is passed on here; calling end_with as well would end the same session twice.
  if (!taken) co_return Failure(taken.error());
  co_return started;
}

}  // namespace engine
