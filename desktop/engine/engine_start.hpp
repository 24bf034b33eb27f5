#pragma once
// Bringing one engine up once the engine start has chosen it and settled its ports: xray with its
// single restart and its TUN front (through the service or a local sing-box), a local sing-box
// with its first-moments watch, and mihomo.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/engines/mihomo/mihomo.hpp"
#include "core/model/options.hpp"
#include "desktop/engine/cancellable_calls.hpp"
#include "desktop/engine/engine_process.hpp"
#include "desktop/engine/port_wait.hpp"
#include "desktop/engine/start_options.hpp"
#include "desktop/model/command_error.hpp"
#include "desktop/model/engine_types.hpp"

namespace state {
struct AppState;
}

namespace engine {

struct EngineSession;

inline constexpr std::chrono::milliseconds kXrayFirstWait{8000};
inline constexpr std::chrono::milliseconds kXraySecondWait{12000};
// A local sing-box that ends within this window failed to start.
inline constexpr std::chrono::milliseconds kSingboxWatch{1500};

// What the starts need of the world; tests drive the clock, the tables and the lookups. Both
// always set.
struct StartEnv {
  WaitEnvPtr wait;                                 // the port waits and the sing-box watch
  std::shared_ptr<const StartOptionsEnv> options;  // the TUN options' lookups, ports, own path, IPv6 test
};
// The program's: system_wait_env and system_start_options_env on `blocking` with `ports`.
StartEnv system_start_env(boost::asio::any_io_executor blocking, net::PortReservation ports);

// xray as the engine start leaves it: the session and what the traffic counters need.
struct XrayStart {
  std::shared_ptr<EngineSession> session;
  std::vector<std::string> proxy_tags;
  std::vector<std::string> dialer_tags;
  std::uint16_t metrics_port = 0;
};

// Starts xray (one restart after an 8 s time-out, then 12 s) and, in TUN mode, its front: the
// service's start_tun when `service_open`, else a local sing-box. Fails with the missing-core
// error, the free-port error, "core_timeout"/"core_failed" with the engine's recent lines,
// "port_busy", "cancelled", the TUN options' error, the service's refusal or "tun_failed"; once
// the session exists every failure ends it first.
boost::asio::awaitable<std::expected<XrayStart, command_error::CommandError>> start_xray(
    std::shared_ptr<state::AppState> state, const engine_types::ConnectRequest& request,
    const engine_types::LocalPorts& ports, std::string listen, options::RouteOptions route, bool service_open,
    std::uint64_t generation, StartEnv env);

// Starts sing-box on `config` in the folder of `exe` and watches it for 1.5 s: ended then fails
// with `error_code` and the engine's recent lines; the stop signal stops it with "cancelled".
boost::asio::awaitable<std::expected<CoreProcess, command_error::CommandError>> start_singbox(
    std::shared_ptr<state::AppState> state, std::filesystem::path exe, std::string config,
    command_error::Code error_code, std::uint64_t generation, WaitEnvPtr env);

// Starts mihomo on the rendered configuration of `options`; a refusal of the builder comes back
// as "core_failed" with its text. The port wait is the caller's.
boost::asio::awaitable<std::expected<CoreProcess, command_error::CommandError>> start_mihomo(
    std::shared_ptr<state::AppState> state, const engine_types::ConnectRequest& request,
    const mihomo::MihomoOptions& options, std::uint64_t generation);

}  // namespace engine
