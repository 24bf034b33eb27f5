/*
 * Downloads a notice feed over up to two routes, caches the raw document and emits the current
 * notices when they change. status_feed_loop paces status_feed_cycle and owns the memory between
 * cycles; the cycle calls fetch_feed, which tries the routes in turn, and fetch_route races the
 * URLs within one route. The downloads are blocking jobs behind FeedNetwork, so each carries a
 * stop token that its route trips on leaving. The loop's memory is used by one cycle at a time and
 * needs no lock, while the cache is locked for the write.
 */
#include "desktop/catalogue/status_feed_poller.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/json/json.hpp"
#include "desktop/runtime/linked_stop.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/runtime/task_group.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/lib.hpp"
#include "desktop/state/status_feed_cache.hpp"

namespace catalogue {

std::optional<std::string> fetch_status_feed(const std::string& url, const std::optional<std::string>& proxy_url,
                                             const net::ClientEnv& env, std::stop_token cancel) {
  auto client = url_proxy_client(proxy_url, kStatusFeedConnectTimeout, kStatusFeedTimeout, env);
  if (!client) return std::nullopt;
  client->cancel = std::move(cancel);
  auto response = send(start_request(*client, "GET", url));
  if (!response) return std::nullopt;
  const long status = response->head().status;
  // Checked before the body is read, so an error page never reaches the parser: 299 passes, 300
  // does not.
  if (status < 200 || status > 299) return std::nullopt;
  auto body = read_body_limited(*response, kStatusFeedLimit);
  if (!body) return std::nullopt;
  return std::move(*body);
}

std::optional<std::string> engine_proxy_url(const std::optional<net::LocalProxy>& endpoint) {
  if (!endpoint) return std::nullopt;
  return socks_proxy_url(*endpoint);
}

}  // namespace catalogue

namespace catalogue {
namespace {

namespace asio = boost::asio;

// Stops the route's downloads when it is left, however it is left: a blocking one would
// otherwise run on to its time-out after the cycle.
struct StopOnExit {
  std::stop_source source;
  ~StopOnExit() { source.request_stop(); }
};

asio::awaitable<void> pause(const FeedPoller& poller, std::chrono::milliseconds delay) {
  // Made apart from the co_await: g++ 12 mishandles temporaries with destructors inside one.
  auto waiting = poller.sleeper->sleep(delay);
  co_await std::move(waiting);
}

// Every feed URL at once through one route; the first body that reads as a feed document (even
// one without a current notice) wins and the other downloads are cancelled.
asio::awaitable<std::optional<std::string>> fetch_route(std::vector<std::string> urls, std::optional<std::string> proxy,
                                                        std::shared_ptr<const FeedNetwork> network,
                                                        std::int64_t now_ms) {
  const StopOnExit stop;
  runtime::TaskGroup<std::optional<std::string>> group(co_await asio::this_coro::executor);
  for (std::size_t i = 0; i < urls.size(); ++i)
    group.spawn(static_cast<int>(i), network->fetch(urls[i], proxy, stop.source.get_token()));
  // One event is awaited per spawned download, so the loop ends even when all of them fail: three
  // URLs mean at most three waits.
  for (std::size_t left = urls.size(); left > 0; --left) {
    auto receiving = group.next();
    auto event = co_await std::move(receiving);
    // The outer value is missing when the task produced none, the inner one when the download
    // failed; either way the next answer gets its chance.
    if (!event.value || !*event.value) continue;
    // The parse only tests validity. The raw text is what travels on, since the notices are worked
    // out from the cache again in each visible cycle, against the time of that cycle.
    if (status_feed::parse_status_feed(**event.value, "ru", now_ms)) co_return std::move(**event.value);
  }
  co_return std::nullopt;
}

// Direct, then through the engine's proxy when one runs.
asio::awaitable<std::optional<std::string>> fetch_feed(const FeedPoller& poller, std::int64_t now_ms) {
  // The empty entry is the direct route. The engine is asked for its endpoint once per fetch, so
  // one that starts during the direct attempt is used only at the next fetch.
  std::vector<std::optional<std::string>> routes{std::nullopt};
  if (auto proxy = catalogue::engine_proxy_url(poller.network->engine_endpoint()))
    routes.emplace_back(std::move(proxy));
  // The next route starts only after the previous one gave no readable document. The URLs are
  // copied for each route because the poller needs them again, while a proxy is used once and can
  // be moved.
  for (auto& route : routes) {
    // The downloads of a route and their owner share plain state on one strand.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto fetching =
        asio::co_spawn(strand, fetch_route(poller.urls, std::move(route), poller.network, now_ms), asio::use_awaitable);
    auto body = co_await std::move(fetching);
    if (body) co_return body;
  }
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<void> status_feed_cycle(lib::AppHandle& app, const FeedPoller& poller, FeedLoopState& loop) {
  const auto app_state = state::try_app_state(app);
  const auto cache = state::feed_cache(app);
  if (!app_state || !app_state->runtime || !cache) co_return;
  // Returns before anything is recorded, so the age of the last download keeps growing while the
  // window is hidden, and the first cycle after it is shown fetches if the interval has passed.
  if (!app_state->runtime->window_visible.load()) co_return;
  const platform::Clock& clock = *app_state->runtime->clock;

  const std::int64_t started = clock.monotonic_ms();
  // The first cycle that gets here fetches at once. Later the division rounds down: 1,799,999 ms
  // give 1799 s and wait, 1,800,000 ms give 1800 s and fetch. The monotonic clock keeps a changed
  // system time from shifting the interval.
  if (!loop.last_fetch_monotonic_ms || (started - *loop.last_fetch_monotonic_ms) / 1000 >= kFeedRefetchSeconds) {
    // Recorded before the download: a failed fetch waits its 30 minutes too.
    loop.last_fetch_monotonic_ms = started;
    auto fetching = fetch_feed(poller, static_cast<std::int64_t>(state::now_ms(clock)));
    auto body = co_await std::move(fetching);
    if (body) {
      // Locked only now, so the lock is not held while the coroutine is suspended in the download.
      // A failed download skips this block and leaves the previous document in place.
      auto cached = state::lock_feed_cache(*cache);
      if (!cached.poisoned()) *cached = std::move(*body);
    }
  }

  // Runs with or without a download, so a notice that starts or expires between downloads is still
  // picked up. The time is read again because the download may have taken a while.
  auto items = state::current_items(*cache, app_state.get(), static_cast<std::int64_t>(state::now_ms(clock)));
  // last_emitted starts empty, so nothing is sent until a notice is current. When the last one
  // expires, the empty list differs from the stored one and is sent once.
  if (items == loop.last_emitted) co_return;
  json::Writer out;
  state::write_feed_items_json(out, items);
  (void)app.emit("status-feed", out.take());
  loop.last_emitted = std::move(items);
}

asio::awaitable<void> status_feed_loop(std::shared_ptr<lib::AppHandle> app, FeedPoller poller) {
  if (!app) co_return;
  // This state and the by-value parameters live in the coroutine frame, so the references handed
  // to each cycle stay valid while it is suspended.
  FeedLoopState loop;
  auto first = pause(poller, kFeedFirstCycle);
  co_await std::move(first);
  for (;;) {
    auto cycle = status_feed_cycle(*app, poller, loop);
    co_await std::move(cycle);
    auto next = pause(poller, kFeedCyclePause);
    co_await std::move(next);
  }
}

namespace {

// Bridges the coroutines to the blocking client. It holds the runtime by reference, so the runtime
// must outlive this object and the downloads it started.
class PoolFeedNetwork final : public FeedNetwork {
 public:
  PoolFeedNetwork(runtime::Runtime& rt, std::function<std::optional<net::LocalProxy>()> engine_endpoint)
      : rt_(rt), engine_endpoint_(std::move(engine_endpoint)) {}

  asio::awaitable<std::optional<std::string>> fetch(std::string url, std::optional<std::string> proxy,
                                                    std::stop_token cancel) const override {
    return fetch_on_pool(rt_, std::move(url), std::move(proxy), std::move(cancel));
  }
  std::optional<net::LocalProxy> engine_endpoint() const override { return engine_endpoint_(); }

 private:
  // Takes the runtime, not this: the route may drop the network before the download ends.
  static asio::awaitable<std::optional<std::string>> fetch_on_pool(runtime::Runtime& rt, std::string url,
                                                                   std::optional<std::string> proxy,
                                                                   std::stop_token cancel) {
    auto fetching =
        runtime::run_blocking(rt, [url = std::move(url), proxy = std::move(proxy), cancel, exit = rt.exit_token()] {
          // Joins the route's stop and the program's exit into one token; as a local of the job it
          // lives until the blocking fetch returns.
          const runtime::LinkedStop stop(cancel, exit);
          return catalogue::fetch_status_feed(url, proxy, {}, stop.token());
        });
    auto done = co_await std::move(fetching);
    // A job that did not complete counts as a failed download, so the race goes on with the other
    // URLs.
    if (!done) co_return std::nullopt;
    co_return std::move(*done);
  }

  runtime::Runtime& rt_;
  std::function<std::optional<net::LocalProxy>()> engine_endpoint_;
};

}  // namespace

FeedPoller program_feed_poller(runtime::Runtime& rt, std::vector<std::string> urls,
                               std::function<std::optional<net::LocalProxy>()> engine_endpoint,
                               std::shared_ptr<const net::Sleeper> sleeper) {
  return {.urls = std::move(urls),
          .network = std::make_shared<PoolFeedNetwork>(rt, std::move(engine_endpoint)),
          .sleeper = std::move(sleeper)};
}

}  // namespace catalogue
