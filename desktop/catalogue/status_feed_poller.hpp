#pragma once
// The notice-feed poller: while the main window is visible it downloads the feed at most every
// 30 minutes (direct first, then through the running engine's local proxy), keeps the last valid
// document in the feed cache and tells the interface ("status-feed") whenever the notices valid
// now differ from those it sent last.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/checks/status_feed.hpp"
#include "desktop/net/http.hpp"
#include "desktop/net/waits.hpp"

namespace lib {
class AppHandle;
}
namespace runtime {
class Runtime;
}

namespace catalogue {

inline constexpr std::size_t kStatusFeedLimit = 0x10000;
inline constexpr std::chrono::milliseconds kStatusFeedConnectTimeout{5'000};
inline constexpr std::chrono::milliseconds kStatusFeedTimeout{15'000};

// Blocking. The body of a 2xx answer of at most kStatusFeedLimit bytes; none for any failure.
// Without a proxy URL no proxy at all is used, not even the environment's. A stop of `cancel`
// aborts the transfer.
std::optional<std::string> fetch_status_feed(const std::string& url, const std::optional<std::string>& proxy_url,
                                             const net::ClientEnv& env, std::stop_token cancel);

// The running engine's local proxy as a socks5h URL; none when no engine runs.
std::optional<std::string> engine_proxy_url(const std::optional<net::LocalProxy>& endpoint);

}  // namespace catalogue

namespace catalogue {

inline constexpr std::chrono::milliseconds kFeedFirstCycle{10'000};
inline constexpr std::chrono::milliseconds kFeedCyclePause{60'000};
inline constexpr std::int64_t kFeedRefetchSeconds = 1800;

// The poller's network: the downloads and the route through the running engine.
class FeedNetwork {
 public:
  virtual ~FeedNetwork() = default;
  // One download (URL, proxy URL or none); the token is stopped once the route no longer wants
  // the answer. The program runs net::fetch_status_feed on the blocking pool.
  virtual boost::asio::awaitable<std::optional<std::string>> fetch(std::string url, std::optional<std::string> proxy,
                                                                   std::stop_token cancel) const = 0;
  // The running engine's local proxy; none when no engine runs.
  virtual std::optional<net::LocalProxy> engine_endpoint() const = 0;
};

// What the poller reaches besides the application handle; neither pointer is null.
struct FeedPoller {
  std::vector<std::string> urls;
  std::shared_ptr<const FeedNetwork> network;
  std::shared_ptr<const net::Sleeper> sleeper;  // the waits between cycles
};

// The poller's memory between cycles.
struct FeedLoopState {
  std::optional<std::int64_t> last_fetch_monotonic_ms;
  std::vector<status_feed::FeedItem> last_emitted;
};

// One cycle. Without the handle's state or feed cache it does nothing.
boost::asio::awaitable<void> status_feed_cycle(lib::AppHandle& app, const FeedPoller& poller, FeedLoopState& loop);

// The first cycle 10 s after the start, then one every 60 s after the previous one's work; never
// ends.
boost::asio::awaitable<void> status_feed_loop(std::shared_ptr<lib::AppHandle> app, FeedPoller poller);

// The program's poller: downloads on the runtime's blocking pool with the plain client; the
// runtime's exit stop ends them too. `engine_endpoint` reads the running engine's local proxy.
FeedPoller program_feed_poller(runtime::Runtime& rt, std::vector<std::string> urls,
                               std::function<std::optional<net::LocalProxy>()> engine_endpoint,
                               std::shared_ptr<const net::Sleeper> sleeper);

}  // namespace catalogue
