/*
 * Measures download speed by asking sources in turn until one answers, then reading from it with
 * two parallel streams that add to one shared byte counter. The blocking transfers run on the pool
 * in `env`, while the coroutine only sleeps, samples the counter and decides when to stop.
 * Cancellation runs through linked stop tokens: the caller's reaches the whole measurement, and
 * the measurement's reaches each request and stream. The result is computed only after both
 * streams have ended, so the counter is final by then.
 */
#include "desktop/measurements/download_sampler.hpp"

#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <stop_token>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/import/subscription/subscription_url.hpp"
#include "desktop/runtime/linked_stop.hpp"
#include "desktop/runtime/rendezvous.hpp"

namespace measurements {
namespace {

namespace asio = boost::asio;

using Sent = std::expected<net::Response, net::NetError>;

// What transfers listen to: the caller's cancellation, or a stop of our own, which also comes when
// this goes (a measurement left however it is left, a response dropped).
class Abort {
 public:
  explicit Abort(const std::stop_token& caller) : link_(caller, own_.get_token()) {}
  Abort(const Abort&) = delete;
  Abort& operator=(const Abort&) = delete;
  // Whoever holds an Abort keeps its transfer going; when the last holder lets go, the transfer is
  // told to stop.
  ~Abort() { own_.request_stop(); }

  std::stop_token token() const { return link_.token(); }
  void stop() { own_.request_stop(); }

 private:
  std::stop_source own_;
  runtime::LinkedStop link_;  // after own_: it follows it
};

Sent send_download(const net::Client& client, const std::string& url) {
  net::Request request = net::start_request(client, "GET", url);
  net::set_header(request, "cache-control", "no-cache");
  return net::send(request);
}

bool is_success(long status) { return status >= 200 && status <= 299; }

std::string request_error(const net::NetError& error) {
  // curl's own time-out (connecting: the client has no limit on the rest) reads as ours.
  if (net::transfer_kind(error) == net::TransferKind::timeout && !error.late) return "timeout";
  return "network";
}

std::uint64_t to_bps(double bits_per_second) {
  // Written as a negation so that NaN, for which every comparison is false, gives 0 along with
  // zero and negative rates.
  if (!(bits_per_second > 0)) return 0;
  // The literal is 2^64, the first value that does not fit; converting it or anything larger to
  // the integer type would be undefined.
  if (bits_per_second >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bits_per_second);
}

// The two streams of one measurement and the end of both.
struct Streams {
  std::shared_ptr<std::atomic<std::uint64_t>> counter;
  // Must equal the number of streams spawned in download_speed: with a higher count the end would
  // never be reported, with a lower one it would come too early.
  std::atomic<int> running{2};
  std::shared_ptr<runtime::Rendezvous<bool>> ended = std::make_shared<runtime::Rendezvous<bool>>();

  void stream_ended() {
    // Streams end on pool threads, and the atomic decrement lets exactly one of them see zero and
    // complete the rendezvous.
    if (--running == 0) ended->complete(true);
  }
};

}  // namespace

std::vector<std::string> download_sources() { return {kDownloadSources.begin(), kDownloadSources.end()}; }

std::expected<net::Client, std::string> speed_client(const std::optional<net::LocalProxy>& proxy, net::ClientEnv env) {
  net::Client client;
  net::set_user_agent(client);
  // Limits connecting only; the time for an answer and for the body is kept by the functions
  // below.
  client.connect_timeout = std::chrono::seconds(3);
  if (proxy) {
    auto made = net::make_proxy(net::socks_proxy_url(*proxy));
    if (!made) return std::unexpected(std::string("proxy"));
    client.proxy = std::move(*made);
  }
  client.env = std::move(env);
  return client;
}

asio::awaitable<std::expected<SourceResponse, std::string>> download_request(net::Client client, std::string url,
                                                                             std::chrono::milliseconds limit,
                                                                             SamplerEnv env) {
  // The body of an awaitable starts when it is awaited, so this exception reaches the caller at
  // co_await and not at the call.
  if (!env.blocking) throw std::invalid_argument("download_request: no pool");
  // Takes the caller's token before the next line replaces it, so the transfer hears both the
  // caller and this request's own stop.
  auto abort = std::make_shared<Abort>(client.cancel);
  client.cancel = abort->token();
  // An empty optional means the limit ran out; a filled one holds the request's response or error.
  // The request and the timer race to complete it.
  auto first = std::make_shared<runtime::Rendezvous<std::optional<Sent>>>();
  // The task owns its client, address and rendezvous, since a blocked send can outlast this
  // coroutine after a time-out.
  asio::post(env.blocking, [first, client = std::move(client), url = std::move(url)] {
    Sent sent = send_download(client, url);
    first->complete(std::move(sent));
  });
  // The limit runs on a strand of its own, so cancelling it below reaches it from any thread.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(
      strand,
      [first, limit, sleep = env.sleep]() -> asio::awaitable<void> {
        try {
          auto waiting = sleep(limit);
          co_await std::move(waiting);
          first->complete(std::nullopt);
        } catch (...) {
          // Cancelled: the request answered first.
        }
      },
      asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
  auto answering = first->wait([abort] { abort->stop(); });
  std::optional<Sent> got = co_await std::move(answering);
  // Posted whichever side won, so an unneeded sleep does not linger until its limit. A
  // cancellation signal must not be used from several threads at once, which is why the emit goes
  // through the timer's strand.
  asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  if (!got) {
    // The transfer ends on its thread; its late answer is dropped.
    abort->stop();
    co_return std::unexpected(std::string("timeout"));
  }
  if (!*got) co_return std::unexpected(request_error(got->error()));
  const long status = (*got)->head().status;
  if (!is_success(status)) co_return std::unexpected("http_" + std::to_string(status));
  // The abort travels with the response: were it destroyed here, its destructor would stop the
  // body that the caller is about to read.
  co_return SourceResponse{.response = std::move(**got), .abort_link = std::move(abort)};
}

bool count_chunk(std::atomic<std::uint64_t>& counter, std::uint64_t size) {
  std::uint64_t seen = counter.load();
  // A failed exchange reloads `seen`, so the cap is tested again against the newest value. The
  // chunk that crosses the cap is still counted but answers false, and later ones are not added:
  // with a cap of 100, 90 plus 20 stores 110, and nothing follows. The total therefore passes the
  // cap by at most one chunk, even with two streams.
  do {
    if (seen > kByteCap) return false;
  } while (!counter.compare_exchange_weak(seen, seen + size));
  return seen + size <= kByteCap;
}

void download_stream(const net::Client& client, const std::string& url, std::optional<SourceResponse> first,
                     std::atomic<std::uint64_t>& counter, std::int64_t end_ms, const platform::Clock& clock) {
  std::optional<net::Response> response;
  // Only the response is taken out; `first` keeps its abort link until this function returns,
  // because dropping it would stop the transfer being read.
  if (first) response = std::move(first->response);
  for (;;) {
    if (!response) {
      if (clock.monotonic_ms() >= end_ms) return;
      Sent sent = send_download(client, url);
      if (!sent || !is_success(sent->head().status)) return;
      response = std::move(*sent);
    }
    for (;;) {
      auto chunk = response->next_chunk();
      if (!chunk) return;
      // An empty chunk is the end of the body, not an error; the outer loop then asks for the same
      // address again, so small files can fill the window.
      if (chunk->empty()) break;
      // Counted before the clock is checked, so a chunk that arrives just past the end still
      // belongs to the total.
      if (!count_chunk(counter, chunk->size())) return;
      if (clock.monotonic_ms() >= end_ms) return;
    }
    response.reset();
  }
}

asio::awaitable<speedtest::DownloadSample> download_speed(net::Client client, std::vector<std::string> sources,
                                                          SamplerEnv env) {
  if (!env.blocking) throw std::invalid_argument("download_speed: no pool");
  const platform::Clock& clock = *env.clock;
  Abort abort(client.cancel);
  client.cancel = abort.token();

  // The first source that answers within its share of the search.
  const std::int64_t search_end = clock.monotonic_ms() + kSearchLimit.count();
  std::optional<std::string> error;
  std::optional<SourceResponse> answered;
  std::string answered_url;
  for (const std::string& url : sources) {
    // Each source gets its own limit or what is left of the search, whichever is shorter, so slow
    // sources cannot stretch the search by a full limit each.
    const std::int64_t left = search_end - clock.monotonic_ms();
    if (left <= 0) break;
    auto asking = download_request(client, url, std::min(std::chrono::milliseconds(left), kSourceLimit), env);
    auto got = co_await std::move(asking);
    if (got) {
      answered = std::move(*got);
      answered_url = url;
      break;
    }
    error = std::move(got.error());
  }
  // Reports the error of the last source asked, or "timeout" when none was asked.
  if (!answered)
    co_return speedtest::DownloadSample{
        .host = std::nullopt, .bps = std::nullopt, .bytes = 0, .error = error.value_or("timeout"), .url = std::nullopt};

  auto streams = std::make_shared<Streams>();
  streams->counter = env.counter ? env.counter : std::make_shared<std::atomic<std::uint64_t>>(0);
  // The counter may be the caller's and hold an earlier run's bytes, while the arithmetic below
  // assumes a start at zero.
  streams->counter->store(0);
  const std::int64_t start = clock.monotonic_ms();
  const std::int64_t end = start + kWindow.count();
  const auto spawn = [&](std::optional<SourceResponse> first) {
    auto first_held = std::make_shared<std::optional<SourceResponse>>(std::move(first));
    // Everything is captured by value, because the pool may still run a stream after this
    // coroutine was abandoned. Its client copy carries the token that the Abort's destructor then
    // triggers.
    asio::post(env.blocking, [streams, client, url = answered_url, first_held, end, clock = env.clock] {
      try {
        download_stream(client, url, std::move(*first_held), *streams->counter, end, *clock);
      } catch (...) {
        // A stream that fails ends quietly; what it counted stays.
      }
      first_held->reset();
      // Placed after the catch so that a stream that threw is counted as ended too; otherwise the
      // wait for both would never finish.
      streams->stream_ended();
    });
  };
  // The first stream goes on with the response already open, the second sends a request of its
  // own.
  spawn(std::move(answered));
  spawn(std::nullopt);

  struct Mark {
    std::int64_t at = 0;
    std::uint64_t count = 0;
  };
  std::optional<Mark> mark;
  for (;;) {
    auto ticking = env.sleep(kTick);
    co_await std::move(ticking);
    const std::int64_t now = clock.monotonic_ms();
    const std::uint64_t count = streams->counter->load();
    // Taken once, at the first tick late enough, to leave the slow start of the transfers out of
    // the rate.
    if (!mark && now >= start + kMarkAfter.count()) mark = Mark{now, count};
    // The last condition ends the window early when both streams have failed or finished.
    if (count > kByteCap || now >= end || streams->running.load() == 0) break;
  }
  // Stop first, then wait: without the stop, the wait would last until the streams noticed the end
  // by themselves.
  abort.stop();
  auto ending = streams->ended->wait();
  co_await std::move(ending);

  // Read again after the streams ended, so bytes that came in while stopping are matched by the
  // time they took.
  const std::int64_t now = clock.monotonic_ms();
  const std::uint64_t count = streams->counter->load();
  Mark base{start, 0};
  // The mark serves as base only if enough time passed and bytes arrived since; otherwise the rate
  // covers the whole run from zero.
  if (mark && now - mark->at >= kMinAfterMark.count() && count > mark->count) base = *mark;
  const double seconds = static_cast<double>(now - base.at) / 1000.0;
  const std::uint64_t bytes = count - base.count;
  speedtest::DownloadSample sample{.host = subscription::host_without_port(answered_url),
                                   .bps = std::nullopt,
                                   .bytes = count,
                                   .error = std::nullopt,
                                   .url = answered_url};
  // With a mark at 1,000 ms and 2,000,000 bytes, and an end at 5,000 ms and 27,000,000 bytes,
  // 25,000,000 bytes in 4 s give 50,000,000 bits per second. The sample's `bytes` still reports
  // all 27,000,000.
  if (seconds > 0 && bytes > 0)
    sample.bps = to_bps(static_cast<double>(bytes) * 8.0 / seconds);
  else
    sample.error = "no_data";
  co_return sample;
}

}  // namespace measurements
