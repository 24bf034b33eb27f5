/*
 * Sends single HTTP requests and reads event streams for the tests, with asynchronous socket
 * operations behind calls that block. Each call starts an operation whose handler fills an
 * optional error code, then lets one shared function run the io_context until that is set or the
 * deadline passes. A network error leaves as a system_error, a deadline as GaveUp. An event stream
 * keeps its socket and buffer between calls, so frames are taken strictly in the order they
 * arrived. The caller's source location is handed down through every layer, so that a failure
 * names the test.
 */
#pragma once
// A small HTTP client for the bridge tests, on loopback only. Each call waits at most the real-time
// limit; one that runs out closes its socket and throws GaveUp, naming the test's line.
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/gave_up.hpp"
#include "support/real_limit.hpp"

namespace bridge_test {

// The header fields stay empty when the answer does not carry them.
struct Reply {
  int status = 0;
  std::string body;
  std::string type;
  std::string policy;  // Content-Security-Policy
};

namespace detail {

using Clock = std::chrono::steady_clock;
using Ended = std::optional<boost::system::error_code>;

// Runs `io` until the operation under way sets `ended` or `deadline` passes. Past it the socket
// closes and the cancelled operation ends here, before GaveUp leaves the frame it writes into.
inline void finish(boost::asio::io_context& io, boost::asio::ip::tcp::socket& socket, const Ended& ended,
                   Clock::time_point deadline, std::chrono::milliseconds limit, std::string_view what,
                   const std::source_location& where) {
  // An io_context that has run out of work stays stopped, and running it again would return at
  // once. The event stream uses one context for many operations, so it needs this each time.
  io.restart();
  io.run_until(deadline);
  // Still empty means the operation has not finished; an error code that holds success means it
  // has.
  if (!ended) {
    boost::system::error_code ignored;
    socket.close(ignored);
    io.restart();
    // Closing only cancels the operation; its handler has yet to run. It writes into locals of the
    // calling frame, so it must run here, before the throw unwinds that frame.
    io.run();
    throw test_support::GaveUp(fmt::format("{}:{}: gave up waiting after {} ms of real time for {}", where.file_name(),
                                           where.line(), limit.count(), what));
  }
  if (*ended) throw boost::system::system_error(*ended);
}

}  // namespace detail

inline Reply request(std::uint16_t port, boost::beast::http::verb verb, const std::string& target,
                     const std::string& body = {}, std::source_location where = std::source_location::current()) {
  namespace http = boost::beast::http;
  // One deadline covers connecting, sending and reading together, not each of them.
  const auto deadline = detail::Clock::now() + test_support::kRealLimit;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.body() = body;
  // Sets Content-Length from the body, so the body has to be in place before.
  req.prepare_payload();
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  detail::Ended ended;
  // Each step starts the next from its handler, and ended is set only by a step that fails or by
  // the final read. The handlers refer to locals here, which is sound because finish does not
  // return or throw before they have run.
  socket.async_connect({boost::asio::ip::address_v4::loopback(), port}, [&](boost::system::error_code ec) {
    if (ec) {
      ended.emplace(ec);
      return;
    }
    http::async_write(socket, req, [&](boost::system::error_code ec, std::size_t) {
      if (ec) {
        ended.emplace(ec);
        return;
      }
      http::async_read(socket, buffer, res, [&](boost::system::error_code ec, std::size_t) { ended.emplace(ec); });
    });
  });
  detail::finish(io, socket, ended, deadline, test_support::kRealLimit, "the answer to " + target, where);
  return {static_cast<int>(res.result_int()), res.body(), std::string(res[http::field::content_type]),
          std::string(res["Content-Security-Policy"])};
}

inline Reply post(std::uint16_t port, const std::string& target, const std::string& body,
                  std::source_location where = std::source_location::current()) {
  // Passing where on matters: left to its default, it would name this line instead of the test's.
  return request(port, boost::beast::http::verb::post, target, body, where);
}
inline Reply get(std::uint16_t port, const std::string& target,
                 std::source_location where = std::source_location::current()) {
  return request(port, boost::beast::http::verb::get, target, {}, where);
}

// An open event stream of "event: …\ndata: …" frames, each answered as the pair.
class EventStream {
 public:
  using Event = std::pair<std::string, std::string>;

  explicit EventStream(std::uint16_t port, std::source_location where = std::source_location::current())
      : socket_(io_) {
    // The same deadline serves the connect, the head and the registration, so opening takes no
    // longer than one limit in all.
    const auto deadline = detail::Clock::now() + test_support::kRealLimit;
    detail::Ended ended;
    socket_.async_connect({boost::asio::ip::address_v4::loopback(), port}, [&](boost::system::error_code ec) {
      if (ec) {
        ended.emplace(ec);
        return;
      }
      boost::asio::async_write(socket_, boost::asio::buffer(kRequest),
                               [&](boost::system::error_code ec, std::size_t) { ended.emplace(ec); });
    });
    detail::finish(io_, socket_, ended, deadline, test_support::kRealLimit, "the event stream to open", where);
    // The head, then the comment that says the stream is registered.
    read_block("\r\n\r\n", deadline, test_support::kRealLimit, "the event stream's head", where);
    read_block("\n\n", deadline, test_support::kRealLimit, "the event stream's registration", where);
  }

  // The next frame.
  Event next(std::source_location where = std::source_location::current()) {
    return parse(read_block("\n\n", detail::Clock::now() + test_support::kRealLimit, test_support::kRealLimit,
                            "an event", where));
  }

  // Takes frames until `stop(event, payload)` holds and answers that frame, all within one `limit`:
  // events that keep coming cannot hold a test that waits for another one.
  template <class Stop>
  Event until(Stop stop, std::chrono::milliseconds limit = test_support::kRealLimit,
              std::source_location where = std::source_location::current()) {
    // Fixed once before the loop; frames that do not match use up the same time.
    const auto deadline = detail::Clock::now() + limit;
    std::vector<std::string> seen;
    for (;;) {
      std::string what = "the awaited event";
      // After two traffic frames the message ends with "(2 other events came, the last: traffic)",
      // which tells a silent stream from one that sends the wrong events.
      if (!seen.empty()) what += fmt::format(" ({} other events came, the last: {})", seen.size(), seen.back());
      Event event = parse(read_block("\n\n", deadline, limit, what, where));
      // The predicate sees the frame as const, so it cannot alter what is returned.
      if (stop(std::as_const(event.first), std::as_const(event.second))) return event;
      seen.push_back(event.first);
    }
  }

 private:
  static constexpr std::string_view kRequest = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  // Up to and including `end`.
  std::string read_block(const char* end, detail::Clock::time_point deadline, std::chrono::milliseconds limit,
                         std::string_view what, const std::source_location& where) {
    detail::Ended ended;
    std::size_t n = 0;
    // The read may take in more than one block. The count it reports ends with the delimiter, and
    // whatever lies beyond stays in the buffer for the next call, which may then finish without
    // touching the network.
    boost::asio::async_read_until(socket_, buf_, end, [&](boost::system::error_code ec, std::size_t got) {
      n = got;
      ended.emplace(ec);
    });
    detail::finish(io_, socket_, ended, deadline, limit, what, where);
    std::string block(boost::asio::buffers_begin(buf_.data()), boost::asio::buffers_begin(buf_.data()) + n);
    // Removes just this block; clearing the whole buffer would lose frames that came along with
    // it.
    buf_.consume(n);
    return block;
  }

  // Turns "event: log", "data: line one", "data: line two" into the pair of log and "line
  // one\nline two". Lines with neither prefix, such as the blank one at the end, are skipped.
  static Event parse(const std::string& frame) {
    std::string event, data;
    std::size_t start = 0;
    while (start < frame.size()) {
      std::size_t end = frame.find('\n', start);
      if (end == std::string::npos) end = frame.size();
      const std::string line = frame.substr(start, end - start);
      if (line.starts_with("event: ")) event = line.substr(7);
      if (line.starts_with("data: ")) {
        if (!data.empty()) data += '\n';
        data += line.substr(6);
      }
      start = end + 1;
    }
    return {event, data};
  }

  // Declared before the socket, which is built on it and must be destroyed first.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::streambuf buf_;
};

}  // namespace bridge_test
