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

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/model/options.hpp"
#include "desktop/model/engine_types.hpp"
#include "desktop/net/http.hpp"
#include "desktop/runtime/sysevents.hpp"

namespace state {
struct AppState;
}
namespace engine {
struct RunEnv;
}

namespace engine {

// A burst of events is taken as one; the deadline is never moved.
inline constexpr std::chrono::seconds kSettleTime{3};
// An address change this soon after a connect is the connect's own doing.
inline constexpr std::int64_t kFreshSessionSeconds = 15;
inline constexpr std::chrono::seconds kWatchdogProbeTimeout{5};

// What the watchdog asks of the world.
class WatchdogChecks {
 public:
  virtual ~WatchdogChecks() = default;
  virtual boost::asio::awaitable<void> sleep(const state::AppState& state, std::chrono::milliseconds delay) = 0;
  // One GET through the engine's SOCKS inbound, 5 s.
  virtual boost::asio::awaitable<bool> probe(net::LocalProxy proxy, std::string url) = 0;
  // Whether the network outside the tunnel answers.
  virtual boost::asio::awaitable<bool> outside_network(engine_types::ConnectRequest request) = 0;
  // The same location again, at once, while the generation holds.
  virtual void reconnect(std::shared_ptr<state::AppState> state, engine_types::ConnectRequest request,
                         std::uint64_t generation) = 0;
};

// The program's: the run's pause, one GET through the inbound, engine::connectivity_race, and a
// retry of `run` on `executor`; the blocking requests on `blocking`, the runtime's pool.
std::shared_ptr<WatchdogChecks> program_watchdog_checks(std::shared_ptr<const engine::RunEnv> run,
                                                        boost::asio::any_io_executor executor,
                                                        std::shared_ptr<net::ClockOffsets> offsets,
                                                        boost::asio::any_io_executor blocking);

// Everything the watchdog reaches outside the state.
struct WatchdogEnv {
  std::shared_ptr<WatchdogChecks> checks;  // always set
  std::string probe_url{options::kDefaultPingUrl};
};

// Seconds to wait before each probe: 2, 4, 8 after a resume; 0, 3 after a network change.
std::vector<std::chrono::seconds> probe_plan(std::uint8_t kind);

// One check of the given kind against the running session.
boost::asio::awaitable<void> check_tunnel(std::shared_ptr<state::AppState> state, std::uint8_t kind,
                                          const WatchdogEnv& env);

// The task: receives the system events until the channel closes, one check per settled burst
// (a resume in the burst makes it a resume check).
boost::asio::awaitable<void> recheck_tunnel(std::shared_ptr<state::AppState> state, sysevents::Receiver receiver,
                                            WatchdogEnv env);

}  // namespace engine
