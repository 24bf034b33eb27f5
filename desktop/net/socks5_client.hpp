#pragma once
// The client side of a SOCKS5 CONNECT or UDP ASSOCIATE (no authentication, or user name and
// password), as the timed DNS check and the UDP check speak it to the engine's local inbound. The dialog runs over any byte stream,
// so tests and the fuzzer can feed it the server's answers from memory.
#include <array>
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

// The relay a UDP ASSOCIATE opened, as the server named it.
struct UdpRelay {
  bool v6 = false;
  std::array<std::uint8_t, 16> address{};  // IPv4 in the first four
  std::uint16_t port = 0;
  bool operator==(const UdpRelay&) const = default;
};

// The same greeting and login, then UDP ASSOCIATE for any client address (0.0.0.0:0). Errors as
// socks5_connect's: "socks_<code>" is a refused ASSOCIATE; "socks_reply" a bound address that is
// a name or of an unknown type.
boost::asio::awaitable<std::expected<UdpRelay, NetError>> socks5_udp_associate(ByteStream& stream,
                                                                               const SocksAuth& auth);

}  // namespace net
