/*
 * Drives the client side of the SOCKS5 dialog, for CONNECT and for UDP ASSOCIATE, against a memory
 * stream that holds the server's replies from the start. Each table row gives those replies, the
 * expected result and the exact bytes the client has to send. A helper runs the coroutine under
 * test to its end, and the test then compares its result and the sent bytes. The sent bytes also
 * show how far a failing dialog got before it stopped.
 */
#include "desktop/net/socks5_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/memory_stream.hpp"
#include "support/net_failures.hpp"

namespace {

using net::Bytes;
using Result = std::expected<void, net::NetError>;

// Joins byte strings in order, so a row can be put together from whole messages: the method answer
// {5, 0} and kBoundV4 give the twelve bytes of a server that accepts.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Runs one CONNECT dialog on a context of its own. run returns only when the coroutine has
// finished, so get does not block, and stream and auth outlive their use by reference.
Result dialog(test_support::MemoryStream& stream, const net::SocksAuth& auth, std::string host, std::uint16_t port) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, net::socks5_connect(stream, auth, std::move(host), port), boost::asio::use_future);
  io.run();
  return done.get();
}

// Version 5, one method offered, method 0 for no authentication.
const Bytes kNoAuthGreeting{5, 1, 0};
// With credentials the client offers method 2, user and password, and nothing else, so a server
// cannot choose to go without the login.
const Bytes kAuthGreeting{5, 1, 2};
const Bytes kConnectV4{5, 1, 0, 1, 192, 0, 2, 1, 0, 53};
const Bytes kBoundV4{5, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x90};

TEST(Socks5Client, Dialog) {
  const net::SocksAuth login = std::pair<std::string, std::string>{"ab", "c"};
  // The login message has its own version 1, then each string after one byte with its length,
  // which is why 255 bytes is the longest that fits.
  const Bytes kLogin{1, 2, 'a', 'b', 1, 'c'};
  struct Case {
    std::string_view name;
    net::SocksAuth auth;
    std::string host;
    Bytes replies;
    Result expected;
    Bytes sent;
  };
  // Refusals here end after the address type, as in {5, 5, 0, 1}: the client has to report the
  // code without reading an address, or it would hit the end of the stream instead. A user name or
  // password that is too long fails before the greeting, so nothing is sent, while a host name of
  // 256 bytes fails only after the method answer.
  const Case cases[] = {
      {"no credentials", std::nullopt, "192.0.2.1", cat({{5, 0}, kBoundV4}), Result{},
       cat({kNoAuthGreeting, kConnectV4})},
      {"server picks user and password unasked",
       std::nullopt,
       "192.0.2.1",
       {5, 2},
       std::unexpected(test_support::net_error_of("socks_method")),
       kNoAuthGreeting},
      {"wrong version in the method answer",
       std::nullopt,
       "192.0.2.1",
       {4, 0},
       std::unexpected(test_support::net_error_of("socks_method")),
       kNoAuthGreeting},
      {"with credentials", login, "192.0.2.1", cat({{5, 2}, {1, 0}, kBoundV4}), Result{},
       cat({kAuthGreeting, kLogin, kConnectV4})},
      // The version byte of the login answer is not checked.
      {"login answer of another version", login, "192.0.2.1", cat({{5, 2}, {7, 0}, kBoundV4}), Result{},
       cat({kAuthGreeting, kLogin, kConnectV4})},
      {"login refused",
       login,
       "192.0.2.1",
       {5, 2, 1, 1},
       std::unexpected(test_support::net_error_of("socks_auth")),
       cat({kAuthGreeting, kLogin})},
      {"user name of 256 bytes",
       std::pair<std::string, std::string>{std::string(256, 'u'), "p"},
       "192.0.2.1",
       {5, 2},
       std::unexpected(test_support::net_error_of("socks_auth")),
       {}},
      {"password of 256 bytes",
       std::pair<std::string, std::string>{"u", std::string(256, 'p')},
       "192.0.2.1",
       {5, 2},
       std::unexpected(test_support::net_error_of("socks_auth")),
       {}},
      {"IPv6 in brackets", std::nullopt, "[2001:db8::1]", cat({{5, 0}, kBoundV4}), Result{},
       cat({kNoAuthGreeting, {5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}})},
      {"name", std::nullopt, "dns.example", cat({{5, 0}, kBoundV4}), Result{},
       cat({kNoAuthGreeting, {5, 1, 0, 3, 11, 'd', 'n', 's', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 53}})},
      {"name of 255 bytes", std::nullopt, std::string(255, 'n'), cat({{5, 0}, kBoundV4}), Result{},
       cat({kNoAuthGreeting, {5, 1, 0, 3, 255}, Bytes(255, 'n'), {0, 53}})},
      {"name of 256 bytes",
       std::nullopt,
       std::string(256, 'n'),
       {5, 0},
       std::unexpected(test_support::net_error_of("dns_invalid")),
       kNoAuthGreeting},
      {"connection refused by the proxy",
       std::nullopt,
       "192.0.2.1",
       {5, 0, 5, 5, 0, 1},
       std::unexpected(test_support::net_error_of("socks_5")),
       cat({kNoAuthGreeting, kConnectV4})},
      {"reply code 255",
       std::nullopt,
       "192.0.2.1",
       {5, 0, 5, 255, 0, 1},
       std::unexpected(test_support::net_error_of("socks_255")),
       cat({kNoAuthGreeting, kConnectV4})},
      {"bound address type 2",
       std::nullopt,
       "192.0.2.1",
       {5, 0, 5, 0, 0, 2},
       std::unexpected(test_support::net_error_of("socks_reply")),
       cat({kNoAuthGreeting, kConnectV4})},
      {"bound IPv6 address", std::nullopt, "192.0.2.1", cat({{5, 0, 5, 0, 0, 4}, Bytes(18, 0)}), Result{},
       cat({kNoAuthGreeting, kConnectV4})},
      {"bound name", std::nullopt, "192.0.2.1", cat({{5, 0, 5, 0, 0, 3, 2, 'h', 'i', 0, 1}}), Result{},
       cat({kNoAuthGreeting, kConnectV4})},
      // The version byte of the CONNECT answer is not checked either.
      {"CONNECT answer of another version", std::nullopt, "192.0.2.1", cat({{5, 0, 4, 0, 0, 1}, Bytes(6, 0)}), Result{},
       cat({kNoAuthGreeting, kConnectV4})},
      {"bound address cut short",
       std::nullopt,
       "192.0.2.1",
       {5, 0, 5, 0, 0, 1, 127, 0},
       std::unexpected(test_support::net_error_of("End of file")),
       cat({kNoAuthGreeting, kConnectV4})},
      {"server silent",
       std::nullopt,
       "192.0.2.1",
       {},
       std::unexpected(test_support::net_error_of("End of file")),
       kNoAuthGreeting},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::MemoryStream stream(c.replies);
    EXPECT_EQ(dialog(stream, c.auth, c.host, 53), c.expected);
    // Compared for failures too, since a client that gave the right error but went on sending
    // would otherwise pass.
    EXPECT_EQ(stream.sent(), c.sent);
    // The dialog reads what the server sent and no byte beyond the bound address.
    if (c.expected) EXPECT_EQ(stream.unread(), 0u);
  }
}

std::expected<net::UdpRelay, net::NetError> associate(test_support::MemoryStream& stream, const net::SocksAuth& auth) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, net::socks5_udp_associate(stream, auth), boost::asio::use_future);
  io.run();
  return done.get();
}

// Builds an expected IPv4 relay: the four bytes go to the front of the array, and the rest keeps
// its default, as does the v6 flag.
net::UdpRelay relay_v4(std::array<std::uint8_t, 4> a, std::uint16_t port) {
  net::UdpRelay r;
  std::copy(a.begin(), a.end(), r.address.begin());
  r.port = port;
  return r;
}

TEST(Socks5Client, UdpAssociate) {
  using Relay = std::expected<net::UdpRelay, net::NetError>;
  const net::SocksAuth login = std::pair<std::string, std::string>{"ab", "c"};
  const Bytes kLogin{1, 2, 'a', 'b', 1, 'c'};
  // Command 3 is UDP ASSOCIATE. Address and port are zero because the client does not say where
  // its datagrams will come from.
  const Bytes kAssociate{5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
  // The relay [::1]:40000; in the replies the port reads 0x9c, 0x40, which is 156 * 256 + 64.
  net::UdpRelay v6;
  v6.v6 = true;
  v6.address[15] = 1;
  v6.port = 40000;
  struct Case {
    std::string_view name;
    net::SocksAuth auth;
    Bytes replies;
    Relay expected;
    Bytes sent;
  };
  // Unlike CONNECT, which reads past a bound name, ASSOCIATE has to return a numeric address, so a
  // relay given by name ends in socks_reply. An address of zeros is passed on as it came.
  const Case cases[] = {
      {"no credentials",
       std::nullopt,
       {5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0x9c, 0x40},
       relay_v4({0, 0, 0, 0}, 40000),
       cat({kNoAuthGreeting, kAssociate})},
      {"with credentials",
       login,
       {5, 2, 1, 0, 5, 0, 0, 1, 127, 0, 0, 1, 0x0d, 0x96},
       relay_v4({127, 0, 0, 1}, 3478),
       cat({kAuthGreeting, kLogin, kAssociate})},
      {"login refused",
       login,
       {5, 2, 1, 1},
       std::unexpected(test_support::net_error_of("socks_auth")),
       cat({kAuthGreeting, kLogin})},
      {"no acceptable method",
       std::nullopt,
       {5, 0xff},
       std::unexpected(test_support::net_error_of("socks_method")),
       kNoAuthGreeting},
      {"ASSOCIATE refused",
       std::nullopt,
       {5, 0, 5, 7, 0, 1, 0, 0, 0, 0, 0, 0},
       std::unexpected(test_support::net_error_of("socks_7")),
       cat({kNoAuthGreeting, kAssociate})},
      {"an IPv6 relay", std::nullopt, cat({{5, 0, 5, 0, 0, 4}, Bytes(15, 0), {1, 0x9c, 0x40}}), v6,
       cat({kNoAuthGreeting, kAssociate})},
      {"a relay named by name",
       std::nullopt,
       {5, 0, 5, 0, 0, 3, 2, 'h', 'i', 0, 1},
       std::unexpected(test_support::net_error_of("socks_reply")),
       cat({kNoAuthGreeting, kAssociate})},
      {"relay address cut short",
       std::nullopt,
       {5, 0, 5, 0, 0, 1, 127, 0},
       std::unexpected(test_support::net_error_of("End of file")),
       cat({kNoAuthGreeting, kAssociate})},
      {"user name of 256 bytes",
       std::pair<std::string, std::string>{std::string(256, 'u'), "p"},
       {},
       std::unexpected(test_support::net_error_of("socks_auth")),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::MemoryStream stream(c.replies);
    EXPECT_EQ(associate(stream, c.auth), c.expected);
    EXPECT_EQ(stream.sent(), c.sent);
  }
}

}  // namespace
