/*
 * Fetches one subscription through two nested races. The outer one starts routes in order of delay
 * and prepares a route's proxy when it starts; each route then runs the inner race over one shared
 * list of candidate URLs. Both loops read downloads and timers from a task group and tell them
 * apart by the tag: zero and up is an index, below zero a timer. The first success returns at
 * once, while failures are ranked so that the most telling one is reported when nothing is left to
 * try.
 */
#include "desktop/net/mirror_race.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/stable_sort.hpp"
#include "core/import/subscription/subscription_url.hpp"
#include "desktop/runtime/task_group.hpp"

namespace net {
namespace {

namespace asio = boost::asio;

// Holds the sleeper for as long as the wait runs.
asio::awaitable<void> wait(std::shared_ptr<const Sleeper> sleeper, std::chrono::milliseconds delay) {
  // Made apart from the co_await: g++ 12 mishandles temporaries with destructors inside one.
  auto waiting = sleeper->sleep(delay);
  co_await std::move(waiting);
}

// Stops the downloads when the race is left, however it is left, so blocking ones abort.
struct CancelOnExit {
  // Every download of the race holds a token of this source, so one request reaches them all. The
  // destructor also runs when the coroutine throws or its frame is destroyed.
  std::stop_source source;
  ~CancelOnExit() { source.request_stop(); }
};

// Candidates start in list order, the next one when the stagger timer rings or when nothing is
// running. Three candidates that never answer start at 0, 1500 and 3000 ms; if the first fails at
// 200 ms while alone, the second starts right then.
asio::awaitable<FetchResult> race_on_strand(std::shared_ptr<const std::vector<MirrorCandidate>> candidates, bool direct,
                                            std::optional<LocalProxy> proxy, std::optional<std::string> label,
                                            std::shared_ptr<const std::vector<std::string>> allowed, RaceDeps deps) {
  if (!candidates || candidates->empty()) co_return std::unexpected(unreachable_error());
  const CancelOnExit cancel;
  runtime::TaskGroup<FetchResult> group(co_await asio::this_coro::executor);
  const std::size_t count = candidates->size();
  std::size_t next = 0;
  std::size_t running = 0;
  int timer = 0;  // the armed timer's number; an older one rings unheard
  std::optional<NetError> filed;

  const auto start = [&] {
    const MirrorCandidate& c = (*candidates)[next];
    group.spawn(static_cast<int>(next),
                deps.downloads->download(DownloadCall{
                    .url = c.url, .proxy = proxy, .allowed_hosts = allowed, .cancel = cancel.source.get_token()}));
    ++next;
    ++running;
  };
  const auto arm = [&] {
    // Raising the number makes earlier timers stale, so each call begins a fresh stagger. Numbers
    // begin at 1, which keeps a timer's tag below zero and apart from candidate 0.
    ++timer;
    if (next < count) group.spawn_timer(-timer, wait(deps.sleeper, kMirrorStagger));
  };

  start();
  arm();
  while (running > 0) {
    auto receiving = group.next();
    auto event = co_await std::move(receiving);
    if (event.tag < 0) {
      if (-event.tag != timer) continue;
      if (next < count) start();
      arm();
      continue;
    }
    --running;
    const auto index = static_cast<std::size_t>(event.tag);
    // Two layers: the event may carry no value, and a value may be an error. An event without a
    // value counts as ended but files no error.
    if (event.value && *event.value) {
      Fetched won = std::move(**event.value);
      if (const auto& host = (*candidates)[index].host) won.notes.push_back(std::string(kMirrorNote) + *host);
      if (label) won.notes.push_back(*label);
      co_return won;
    }
    if (event.value) {
      NetError error = std::move(event.value->error());
      // The provider itself answered: another host of the same provider would say the same.
      if (direct && index == 0 && !is_mirror_worthy_error(error)) co_return std::unexpected(std::move(error));
      // The subscription URL's own error replaces one a mirror filed earlier; otherwise the first
      // stays. A mirror's 404 followed by a network failure of candidate 0 is reported as the
      // network failure.
      if (!filed || index == 0) filed = std::move(error);
    }
    // With nothing running, the loop would end here and leave the remaining candidates untried.
    if (running == 0 && next < count) start();
    arm();
  }
  co_return std::unexpected(filed ? std::move(*filed) : unreachable_error());
}

asio::awaitable<FetchResult> run_route(FetchRoute route, std::shared_ptr<const std::vector<MirrorCandidate>> candidates,
                                       std::shared_ptr<const std::vector<std::string>> allowed, RaceDeps deps) {
  std::optional<LocalProxy> proxy;
  if (const auto* ready = std::get_if<LocalProxy>(&route.proxy)) proxy = *ready;
  if (const auto* pending = std::get_if<PendingEndpoint>(&route.proxy)) {
    if (!*pending) co_return std::unexpected(unreachable_error());
    auto preparing = (*pending)();
    auto prepared = co_await std::move(preparing);
    // Whatever kept the proxy from being prepared becomes a network failure, so fetch_on_strand
    // ranks it below a definite answer such as a proxied 404.
    if (!prepared) co_return std::unexpected(network_failure(prepared.error().text()));
    proxy = std::move(*prepared);
  }
  // Preparing a proxy leaves the variant on PendingEndpoint, so such a route does not count as
  // direct.
  const bool direct = std::holds_alternative<std::monostate>(route.proxy);
  auto racing = race_on_strand(std::move(candidates), direct, std::move(proxy), std::move(route.label),
                               std::move(allowed), std::move(deps));
  FetchResult result = co_await std::move(racing);
  co_return result;
}

asio::awaitable<FetchResult> fetch_on_strand(FetchInput input, RaceDeps deps) {
  std::vector<FetchRoute> routes = std::move(input.routes);
  // From here a route's index is its rank by delay, with equal delays in the caller's order;
  // start_due relies on this.
  ordering::stable_sort_by(routes, &FetchRoute::delay);
  if (routes.empty()) co_return std::unexpected(unreachable_error());
  const auto candidates = std::make_shared<const std::vector<MirrorCandidate>>(
      mirror_candidates(input.url, input.mirrors, input.fallback_url));
  const auto allowed = std::make_shared<const std::vector<std::string>>(
      redirect_allowed_hosts(input.url, input.mirrors, input.fallback_url));

  runtime::TaskGroup<FetchResult> group(co_await asio::this_coro::executor);
  const std::size_t count = routes.size();
  std::vector<bool> started(count, false);
  std::size_t failed = 0;
  std::size_t ended = 0;
  std::optional<NetError> definite;
  std::optional<NetError> direct_error;
  std::optional<NetError> network;

  const auto start = [&](std::size_t k) {
    if (started[k]) return;
    started[k] = true;
    // The route is copied, not moved, because the loop below still reads routes[k].proxy when the
    // route ends.
    group.spawn(static_cast<int>(k), run_route(routes[k], candidates, allowed, deps));
  };
  // Route k starts after its delay, or once k routes have failed.
  const auto start_due = [&] {
    // Route 0 is due at once, whatever its delay. With delays of 0, 4000 and 8000 ms, a failure of
    // route 0 at 1000 ms starts route 1 right then, and its timer later finds it started and does
    // nothing.
    for (std::size_t k = 0; k < count && k <= failed; ++k) start(k);
  };
  // Timer tags are -1 for route 0, -2 for route 1 and so on, since 0 is already the tag of route
  // 0's download; the loop turns them back with -tag - 1.
  for (std::size_t k = 0; k < count; ++k)
    if (routes[k].delay > std::chrono::milliseconds::zero())
      group.spawn_timer(-static_cast<int>(k) - 1, wait(deps.sleeper, routes[k].delay));
    else
      start(k);
  start_due();

  while (ended < count) {
    auto receiving = group.next();
    auto event = co_await std::move(receiving);
    if (event.tag < 0) {
      start(static_cast<std::size_t>(-event.tag - 1));
      continue;
    }
    ++ended;
    const auto k = static_cast<std::size_t>(event.tag);
    if (event.value && *event.value) co_return std::move(**event.value);
    if (event.value) {
      NetError error = std::move(event.value->error());
      const bool worthy = is_mirror_worthy_error(error);
      const bool is_direct = std::holds_alternative<std::monostate>(routes[k].proxy);
      // A direct failure that is not mirror-worthy, such as a 404, ends the whole fetch even with
      // proxied routes still running.
      if (is_direct && !worthy) co_return std::unexpected(std::move(error));
      if (is_direct)
        direct_error = std::move(error);
      else if (worthy && !network)
        network = std::move(error);
      else if (!worthy && !definite)
        definite = std::move(error);
    }
    ++failed;
    start_due();
  }
  if (definite) co_return std::unexpected(std::move(*definite));
  if (direct_error) co_return std::unexpected(std::move(*direct_error));
  if (network) co_return std::unexpected(std::move(*network));
  co_return std::unexpected(unreachable_error());
}

}  // namespace

NetError unreachable_error() { return network_failure("unreachable"); }

bool is_mirror_worthy_error(const NetError& error) {
  // An error without a code equals neither code below and so is not mirror-worthy. A 503 is, a 404
  // is not.
  if (error.code == error_codes::Code::network) return true;
  return error.code == error_codes::Code::http_status && error.status >= 500;
}

std::vector<MirrorCandidate> mirror_candidates(std::string_view url, const std::vector<std::string>& mirrors,
                                               const std::optional<std::string>& fallback_url) {
  std::vector<MirrorCandidate> out;
  // The subscription URL must stay first: the race treats index 0 as the provider itself, and its
  // empty host keeps the mirror note off.
  out.push_back({.url = std::string(url), .host = std::nullopt});
  for (const auto& host : mirrors)
    if (auto rebuilt = subscription::replace_url_host(url, host))
      out.push_back({.url = std::move(*rebuilt), .host = host});
  if (fallback_url)
    if (auto host = subscription::url_host(*fallback_url))
      out.push_back({.url = *fallback_url, .host = std::move(host)});
  return out;
}

std::vector<std::string> redirect_allowed_hosts(std::string_view url, const std::vector<std::string>& mirrors,
                                                const std::optional<std::string>& fallback_url) {
  std::vector<std::string> out = mirrors;
  if (auto host = subscription::url_host(url)) out.push_back(std::move(*host));
  if (fallback_url)
    if (auto host = subscription::url_host(*fallback_url)) out.push_back(std::move(*host));
  return out;
}

boost::asio::awaitable<FetchResult> race_mirrors(std::shared_ptr<const std::vector<MirrorCandidate>> candidates,
                                                 bool direct, std::optional<LocalProxy> proxy,
                                                 std::optional<std::string> label,
                                                 std::shared_ptr<const std::vector<std::string>> allowed_hosts,
                                                 RaceDeps deps) {
  // The race's tasks share plain state: they all run on one strand.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto racing = asio::co_spawn(strand,
                               race_on_strand(std::move(candidates), direct, std::move(proxy), std::move(label),
                                              std::move(allowed_hosts), std::move(deps)),
                               asio::use_awaitable);
  FetchResult result = co_await std::move(racing);
  co_return result;
}

boost::asio::awaitable<FetchResult> fetch_subscription(FetchInput input, RaceDeps deps) {
  // The inner races are awaited without going through race_mirrors, so the routes and their
  // candidates share this one strand.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto fetching = asio::co_spawn(strand, fetch_on_strand(std::move(input), std::move(deps)), asio::use_awaitable);
  FetchResult result = co_await std::move(fetching);
  co_return result;
}

}  // namespace net
