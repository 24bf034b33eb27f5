#pragma once
// The client side of a SOCKS5 CONNECT (no authentication, or user name and password), as the
// timed DNS check speaks it to the engine's local inbound. The dialog runs over any byte stream,
// so tests and the fuzzer can feed it the server's answers from memory.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "desktop/net/net_error.hpp"

namespace net {

using Bytes = std::vector<std::uint8_t>;

// What the dialog needs of a connection: whole writes and exact reads; errors as their text.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual boost::asio::awaitable<std::expected<void, NetError>> write(Bytes bytes) = 0;
  virtual boost::asio::awaitable<std::expected<Bytes, NetError>> read_exact(std::size_t size) = 0;
};

// A connected TCP socket as a byte stream; the socket stays the caller's.
class TcpByteStream final : public ByteStream {
 public:
  explicit TcpByteStream(boost::asio::ip::tcp::socket& socket) : socket_(socket) {}
  boost::asio::awaitable<std::expected<void, NetError>> write(Bytes bytes) override;
  boost::asio::awaitable<std::expected<Bytes, NetError>> read_exact(std::size_t size) override;

 private:
  boost::asio::ip::tcp::socket& socket_;
};

using SocksAuth = std::optional<std::pair<std::string, std::string>>;  // user, password

// The CONNECT request's destination: brackets around the host dropped, an IPv4 literal as type 1,
// an IPv6 literal as type 4, any other text as a name (type 3), then the port big-endian.
// "dns_invalid" for a name longer than 255 bytes.
std::expected<Bytes, NetError> socks5_destination(std::string_view host, std::uint16_t port);

// The whole dialog up to an open tunnel to host:port. Errors: "socks_method" (the server did not
// choose the offered method), "socks_auth" (a credential of 256 bytes or more, found before
// anything is sent, or a refused login), "dns_invalid", "socks_<code>" (a refused CONNECT),
// "socks_reply" (an unknown bound address type), or the stream's own error text.
boost::asio::awaitable<std::expected<void, NetError>> socks5_connect(ByteStream& stream, const SocksAuth& auth,
                                                                     std::string host, std::uint16_t port);

}  // namespace net
