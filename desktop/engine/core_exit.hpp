#pragma once
// An engine that ended by itself: the same location again after Windows refused the TUN adapter
// (twice at most), else the next-attempt plan, else the connection ends in an error. Also the
// snapshot of the running engine the probes reach it through.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/model/options.hpp"
#include "desktop/engine/connect_run.hpp"
#include "desktop/model/engine_types.hpp"

namespace state {
struct AppState;
}

namespace engine {

// Same-location retries after a refused adapter, and the wait before each.
inline constexpr std::uint32_t kAdapterRetries = 2;
inline constexpr std::chrono::seconds kAdapterRetryDelay{5};
// The engine's last lines need a moment to reach the log.
inline constexpr std::chrono::milliseconds kExitOutputGrace{200};
// The label of the service's tunnel.
inline constexpr std::string_view kServiceTunnelLabel = "sing-box (служба)";

// One report of an engine that stopped.
struct CoreExitReport {
  // 1: the engine process numbered `seq` ended; 0: the session as a whole (the service tunnel).
  int kind = 1;
  std::uint64_t seq = 0;
  std::string label;
  std::uint64_t generation = 0;
};

// True when the lower-cased text holds one of the adapter refusal texts.
bool mentions_adapter_refusal(std::string_view text);

// The task body: ignores reports of older connections and of replaced processes; otherwise
// takes the session out and retries or ends the connection.
boost::asio::awaitable<void> handle_adapter_refused(std::shared_ptr<state::AppState> state,
                                                    std::shared_ptr<const RunEnv> env, CoreExitReport report);

// Starts handle_adapter_refused on `executor` and returns at once.
void spawn_core_exit_task(boost::asio::any_io_executor executor, std::shared_ptr<state::AppState> state,
                          std::shared_ptr<const RunEnv> env, CoreExitReport report);

// Points the state's engine-exit hand-off at spawn_core_exit_task. The state is held weakly,
// since it keeps the hand-off itself.
void install_core_exit_handler(const std::shared_ptr<state::AppState>& state, std::shared_ptr<const RunEnv> env,
                               boost::asio::any_io_executor executor);

// What a probe needs of the running engine, copied under the engine lock.
struct ProxyAccess {
  std::vector<std::uint32_t> pids;
  std::optional<std::pair<std::string, std::string>> auth;
  std::uint16_t socksPort = 0;
  std::uint16_t systemProxyPort = 0;
  bool tun = false;
  bool tunnelUp = false;
  engine_types::EngineKind engine = engine_types::EngineKind::xray;
  options::RoutingMode routingMode{};
};

// None when no engine session exists; waits for the engine lock.
boost::asio::awaitable<std::optional<ProxyAccess>> proxy_access(state::AppState& state);

// The port after the last colon of a "host:port" text: digits with an optional leading +, at
// most 65535; 0 otherwise.
std::uint16_t system_proxy_port(std::string_view server);

}  // namespace engine
