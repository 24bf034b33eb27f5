#pragma once
// The download speed of one link: the first of a few public speed-test sources that answers in
// time, read over two parallel streams for a fixed window, bytes counted into one shared counter
// that the sampler reads every tick. Bodies are counted, never read. Directly or through the
// engine's local SOCKS inbound, by the client the caller builds with speed_client.
//
// Transfers run on the blocking pool (curl blocks); the search's limits, the window and the ticks
// run on the caller's clock and sleep, so tests drive them.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/checks/speed_measurements.hpp"
#include "desktop/net/http.hpp"
#include "desktop/runtime/time_limit.hpp"
#include "platform/base/clock.hpp"

namespace measurements {

// Tried in this order.
inline constexpr std::array<std::string_view, 3> kDownloadSources = {
    "https://speedtest.selectel.ru/100MB",
    "https://speed.cloudflare.com/__down?bytes=50000000",
    "https://speed.hetzner.de/100MB.bin",
};
std::vector<std::string> download_sources();

inline constexpr std::chrono::milliseconds kSearchLimit{4000};
inline constexpr std::chrono::milliseconds kSourceLimit{3000};
inline constexpr std::chrono::milliseconds kWindow{5000};
inline constexpr std::chrono::milliseconds kTick{100};
inline constexpr std::chrono::milliseconds kMarkAfter{1000};
inline constexpr std::chrono::milliseconds kMinAfterMark{500};
// Counting stops once the counter passes this: 200 MiB is plenty for any link we can tell apart.
inline constexpr std::uint64_t kByteCap = 209'715'199;

struct SamplerEnv {
  boost::asio::any_io_executor blocking;          // where transfers run; required
  std::shared_ptr<const platform::Clock> clock;   // the search's deadline, the window and the mark
  runtime::Sleep sleep;                           // on that clock
  // The streams' shared byte counter; none: the sampler makes its own. Tests read it to pace
  // their sources tick by tick.
  std::shared_ptr<std::atomic<std::uint64_t>> counter;
};

// The client of both downloads: our user agent, 3 s to connect, no limit on the whole exchange;
// through the engine's inbound, or with every system and environment proxy off. Error: "proxy"
// (the proxy URL refused) or "client".
std::expected<net::Client, std::string> speed_client(const std::optional<net::LocalProxy>& proxy,
                                                     net::ClientEnv env = {});

// A response with a 2xx status and what its transfer listens to for an abort: the client's own
// cancellation and the request's time limit.
struct SourceResponse {
  net::Response response;
  std::shared_ptr<const void> abort_link;
};

// GET with "cache-control: no-cache", at most `limit` for the response head. Error: "timeout"
// (the client's time-out or the limit), "network" (any other failure), "http_<status>" (the
// response is dropped unread).
boost::asio::awaitable<std::expected<SourceResponse, std::string>> download_request(net::Client client, std::string url,
                                                                                    std::chrono::milliseconds limit,
                                                                                    SamplerEnv env);

// Adds a chunk of `size` bytes unless the counter already passed the cap; false once the counter
// is past it (the chunk that crossed it is counted).
bool count_chunk(std::atomic<std::uint64_t>& counter, std::uint64_t size);

// One stream, blocking: `first` when given, else its own request, read chunk by chunk into
// `counter`, requested again at each end of body, until `end_ms` on `clock`, the cap, a failure
// or the client's cancellation.
void download_stream(const net::Client& client, const std::string& url, std::optional<SourceResponse> first,
                     std::atomic<std::uint64_t>& counter, std::int64_t end_ms, const platform::Clock& clock);

// Finds a source within 4 s (3 s at most each) and measures it over two streams for 5 s. Never
// fails: why there is no speed is the sample's error. Cancelling the awaiting task aborts every
// transfer.
boost::asio::awaitable<speedtest::DownloadSample> download_speed(net::Client client, std::vector<std::string> sources,
                                                                 SamplerEnv env);

}  // namespace measurements
