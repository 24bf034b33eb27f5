#pragma once
// A small blocking HTTP client for the bridge tests, on loopback only.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdint>
#include <string>

namespace bridge_test {

struct Reply {
  int status = 0;
  std::string body;
  std::string type;
  std::string policy;  // Content-Security-Policy
};

inline Reply request(std::uint16_t port, boost::beast::http::verb verb, const std::string& target,
                     const std::string& body = {}) {
  namespace http = boost::beast::http;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::address_v4::loopback(), port});
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.body() = body;
  req.prepare_payload();
  http::write(socket, req);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  return {static_cast<int>(res.result_int()), res.body(), std::string(res[http::field::content_type]),
          std::string(res["Content-Security-Policy"])};
}

inline Reply post(std::uint16_t port, const std::string& target, const std::string& body) {
  return request(port, boost::beast::http::verb::post, target, body);
}
inline Reply get(std::uint16_t port, const std::string& target) {
  return request(port, boost::beast::http::verb::get, target);
}

// An open event stream: `next` answers the next "event: …\ndata: …" frame as the pair.
class EventStream {
 public:
  explicit EventStream(std::uint16_t port) : socket_(io_) {
    socket_.connect({boost::asio::ip::address_v4::loopback(), port});
    const std::string req = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    boost::asio::write(socket_, boost::asio::buffer(req));
    // The head, then the comment that says the stream is registered.
    read_block("\r\n\r\n");
    read_block("\n\n");
  }
  std::pair<std::string, std::string> next() {
    const std::string frame = read_block("\n\n");
    std::string event, data;
    std::size_t start = 0;
    while (start < frame.size()) {
      std::size_t end = frame.find('\n', start);
      if (end == std::string::npos) end = frame.size();
      const std::string line = frame.substr(start, end - start);
      if (line.starts_with("event: ")) event = line.substr(7);
      if (line.starts_with("data: ")) data += (data.empty() ? "" : "\n") + line.substr(6);
      start = end + 1;
    }
    return {event, data};
  }

 private:
  // Up to and including `end`.
  std::string read_block(const char* end) {
    const std::size_t n = boost::asio::read_until(socket_, buf_, end);
    std::string block(boost::asio::buffers_begin(buf_.data()), boost::asio::buffers_begin(buf_.data()) + n);
    buf_.consume(n);
    return block;
  }
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::streambuf buf_;
};

}  // namespace bridge_test
