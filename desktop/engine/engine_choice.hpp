#pragma once
// The engine start of a connect run: the service session (waiting for Windows to start the
// service when it must), the rights TUN needs, the service's features, the local ports and
// credentials, the engine that carries the connection (the `core` setting with its fallbacks to
// xray), that engine's start with its TUN front or the service's full start, and the system proxy.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "desktop/engine/engine_start.hpp"
#include "desktop/engine/port_wait.hpp"
#include "desktop/model/command_error.hpp"
#include "desktop/model/engine_types.hpp"
#include "desktop/model/settings.hpp"
#include "desktop/service_client/service_pipe.hpp"
#include "desktop/state/lib.hpp"

namespace state {
struct AppState;
}

namespace engine {

struct EngineSession;

// Windows gets this long to start an installed service, asked every 500 ms.
inline constexpr std::chrono::milliseconds kServiceStartWait{12000};
inline constexpr std::chrono::milliseconds kServiceStartPoll{500};
// The local sing-box and the service's SOCKS port get 8 s, mihomo 12 s.
inline constexpr std::chrono::milliseconds kSingboxPortWait{8000};
inline constexpr std::chrono::milliseconds kMihomoPortWait{12000};

// Whether this process has the rights TUN needs without the service.
class Elevation {
 public:
  virtual ~Elevation() = default;
  virtual bool elevated(const state::AppState& state) const = 0;
};
// The program's: platform::running_elevated with the state's machine.
std::shared_ptr<const Elevation> system_elevation();

// What the engine start needs of the world; tests give their own. All always set.
struct CoreStartEnv {
  StartEnv start;                              // the start procedures' clock, lookups and ports
  std::shared_ptr<const Elevation> elevation;
  const lib::AppHandleCell* handles = nullptr;  // the fallback notices' toasts
};
// The program's, toasting through `cell`, the engines' ports from `ports`.
CoreStartEnv system_core_start_env(const lib::AppHandleCell& cell, boost::asio::any_io_executor blocking,
                                   net::PortReservation ports);

// The open session, or none. In TUN with the service installed but not yet running, waits up to
// 12 s for Windows to start it, as long as `generation` is the current one and no stop is
// signalled; never fails.
boost::asio::awaitable<service_client::SessionPtr> open_session_waiting(state::AppState& state, WaitEnvPtr env,
                                                                        std::uint64_t generation);

// What the service offers; all of it without a session.
struct ServiceOffer {
  bool local_auth = true;
  bool games = true;
};
// Logs the old service's missing local accounts.
ServiceOffer service_offer(state::AppState& state, const service_client::SessionPtr& session);

// "0.0.0.0" with allowLan, else "127.0.0.1"; but a LAN password that an old TUN service cannot
// apply keeps the inbounds on loopback instead of opening them without it.
std::string listen_address(const settings::Settings& settings, bool service_open, bool local_auth);

// SOCKS, HTTP and probe ports with their credentials. Free ports in TUN without allowLan; else
// the configured SOCKS and HTTP ports, each bound once on `listen` to see that it is free
// ("port_busy" with the port). Fails with the free-port lookup's error.
std::expected<engine_types::LocalPorts, command_error::CommandError> settle_local_ports(
    const settings::Settings& settings, const std::string& listen, bool local_auth, std::optional<std::uint16_t> games,
    const StartOptionsEnv& env);

// The engine for this connection from the `core` setting, its fallbacks to xray logged and shown
// once per location through `cell`. `service` may be reopened for mihomo's feature check.
boost::asio::awaitable<engine_types::EngineKind> choose_engine(state::AppState& state,
                                                               const engine_types::ConnectRequest& request,
                                                               service_client::SessionPtr service, bool games_refused,
                                                               const lib::AppHandleCell& cell);

// A running engine and what its traffic counters read: xray's metrics port and outbound tags (the
// controller of sing-box and mihomo is in the session).
struct StartedCore {
  std::shared_ptr<EngineSession> session;
  engine_types::EngineKind engine = engine_types::EngineKind::xray;
  std::vector<std::string> proxy_tags;
  std::vector<std::string> dialer_tags;
  std::uint16_t metrics_port = 0;
};

// The whole start for one connect run of `generation`. Fails with "needs_admin", "port_busy",
// the missing-core and "cores_missing" errors, the start procedures' and the service's errors,
// "cancelled" or "sysproxy_failed"; once a session exists every failure ends it first.
boost::asio::awaitable<std::expected<StartedCore, command_error::CommandError>> start_core(
    std::shared_ptr<state::AppState> state, engine_types::ConnectRequest request, std::uint64_t generation,
    CoreStartEnv env);

}  // namespace engine
