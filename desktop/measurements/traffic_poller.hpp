#pragma once
// The traffic poller: while a connection is up, reads the running engine's byte counters once a
// second and turns them into rates, a ten-minute history, hourly usage, the connection table, the
// balancer member carrying the traffic, the tray's rates, and an early wake-up of the supervisor
// when the tunnel sends but never receives. One task per connection; it ends by itself at the
// first tick after the engine generation moved on.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "desktop/state/lib.hpp"

namespace net {
class Sleeper;
}
namespace storage {
class Store;
}
namespace state {
struct AppState;
}

namespace measurements {

// xray's metrics listener on 127.0.0.1 and the outbound tags summed as tunnel and as direct bytes.
struct XrayMetrics {
  std::uint16_t port = 0;
  std::vector<std::string> proxyTags;
  std::vector<std::string> directTags;
};

// A Clash-compatible controller on 127.0.0.1.
struct ClashApi {
  std::uint16_t port = 0;
  std::string secret;
};

using StatsSource = std::variant<XrayMetrics, ClashApi>;

// Cumulative bytes since the engine started counting.
struct TrafficTotals {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  std::uint64_t directUp = 0;
  std::uint64_t directDown = 0;
  bool operator==(const TrafficTotals&) const = default;
};

struct TrafficPollerStart {
  std::string location;  // the connected location's name, the key of its usage
  StatsSource source;
  std::optional<ClashApi> tunFront;  // the service's TUN front when the engine runs behind it
  std::uint64_t generation = 0;      // the engine generation the poller belongs to
};

// What every poller runs on, built once at start-up.
struct TrafficPollerEnv {
  boost::asio::any_io_executor blocking;  // the HTTP exchanges and the usage file
  std::shared_ptr<const net::Sleeper> sleeper;  // the waits between ticks
  storage::Store* store = nullptr;  // usage.json through the store; none: usage kept in memory
  const lib::AppHandleCell* handles = nullptr;  // the traffic and connection events
  // Hands the tray new rates (up, down); empty without a tray.
  std::function<void(std::uint64_t up, std::uint64_t down)> tray_rates;
  // The whole exchange with a statistics endpoint, connection and body included.
  std::chrono::milliseconds request_timeout{900};
};

// A balancer member is named once its score reaches this.
inline constexpr double kViaScore = 65536.0;
// Samples with some upload of at least this and no download before the supervisor is woken.
inline constexpr std::uint32_t kFrozenSamples = 5;
inline constexpr std::uint64_t kFrozenUpload = 512;

boost::asio::awaitable<void> run_traffic_poller(std::shared_ptr<state::AppState> state,
                                                std::shared_ptr<const TrafficPollerEnv> env, TrafficPollerStart start);

}  // namespace measurements
