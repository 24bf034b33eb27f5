#pragma once
// The network-change and resume watchdog: after a resume from sleep or an address change a
// running tunnel may be dead without the engine noticing. The task lets a burst of events settle,
// probes the tunnel a few times and, when it stays dead while the network outside works,
// reconnects the same location.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "desktop/model/engine_types.hpp"
#include "desktop/net/http.hpp"
#include "desktop/runtime/sysevents.hpp"

namespace state {
struct AppState;
}

namespace sysevents {

// A burst of events is taken as one; the deadline is never moved.
inline constexpr std::chrono::seconds kSettleTime{3};
// An address change this soon after a connect is the connect's own doing.
inline constexpr std::int64_t kFreshSessionSeconds = 15;
inline constexpr std::chrono::seconds kWatchdogProbeTimeout{5};

// Everything the watchdog reaches outside the state; an empty member is the program's own.
struct WatchdogEnv {
  using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;
  using Probe = std::function<boost::asio::awaitable<bool>(net::LocalProxy, std::string url)>;
  using Race = std::function<boost::asio::awaitable<bool>(engine::ConnectRequest)>;
  using Reconnect = std::function<void(engine::ConnectRequest, std::uint64_t generation)>;

  Sleep sleep;          // empty: engine::lifecycle_sleep of the state
  Probe probe;          // empty: one GET through the engine's SOCKS inbound, 5 s
  Race race;            // empty: engine::connectivity_race
  Reconnect reconnect;  // the same location again, at once, while the generation holds; empty: none
  std::string probe_url;  // empty: the shared no-content address
};

// Seconds to wait before each probe: 2, 4, 8 after a resume; 0, 3 after a network change.
std::vector<std::chrono::seconds> probe_plan(std::uint8_t kind);

// One check of the given kind against the running session.
boost::asio::awaitable<void> check_tunnel(std::shared_ptr<state::AppState> state, std::uint8_t kind,
                                          const WatchdogEnv& env);

// The task: receives the system events until the channel closes, one check per settled burst
// (a resume in the burst makes it a resume check).
boost::asio::awaitable<void> recheck_tunnel(std::shared_ptr<state::AppState> state, Receiver receiver,
                                            WatchdogEnv env = {});

}  // namespace sysevents
