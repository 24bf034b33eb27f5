/*
 * Speaks the client's part of SOCKS5 over a ByteStream, one step at a time: each message is
 * written whole and its answer read to the exact byte before the next step. Both commands start
 * with greet, which settles the method and the login, then send their request and read a four-byte
 * head that tells how much address follows. The first error ends the dialog and is returned,
 * leaving the stream partway through, so a failed stream cannot be used for another command.
 * TcpByteStream is the socket-backed stream, and its caller must keep the socket alive while it is
 * in use.
 */
#include "desktop/net/socks5_client.hpp"

#include <algorithm>

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/base/ip.hpp"

namespace net {

namespace asio = boost::asio;

// The bytes are taken by value and live in the coroutine's frame, so the buffer handed to
// async_write stays valid until the write ends.
asio::awaitable<std::expected<void, NetError>> TcpByteStream::write(Bytes bytes) {
  boost::system::error_code ec;
  auto writing = asio::async_write(socket_, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(writing);
  if (ec) co_return std::unexpected(net_message(ec.message()));
  co_return std::expected<void, NetError>{};
}

// async_read completes only with the buffer full or with an error. A connection closed after 1 of
// 2 bytes is therefore an error, and a partial answer is never returned.
asio::awaitable<std::expected<Bytes, NetError>> TcpByteStream::read_exact(std::size_t size) {
  Bytes bytes(size);
  boost::system::error_code ec;
  auto reading = asio::async_read(socket_, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(reading);
  if (ec) co_return std::unexpected(net_message(ec.message()));
  co_return bytes;
}

// For "a.com" and port 443 the result is 03 05 61 2e 63 6f 6d 01 bb: type, length, name, port.
// "[::1]" loses its brackets first, parses as IPv6 and gives 04, sixteen address bytes and the
// same port.
std::expected<Bytes, NetError> socks5_destination(std::string_view host, std::uint16_t port) {
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  Bytes out;
  if (const auto literal = ip::parse_address(host)) {
    out.push_back(literal->v6 ? 4 : 1);
    out.insert(out.end(), literal->bytes.begin(), literal->bytes.begin() + (literal->v6 ? 16 : 4));
  } else {
    // The length travels in one byte, so 255 is the most it can state; a longer name would be sent
    // with a wrapped length and the server would misread what follows.
    if (host.size() > 255) return std::unexpected(net_failure(error_codes::Code::dns_invalid));
    out.push_back(3);
    out.push_back(static_cast<std::uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xff));
  return out;
}

namespace {

// The greeting and, with credentials, the login: what every command begins with.
asio::awaitable<std::expected<void, NetError>> greet(ByteStream& stream, const SocksAuth& auth) {
  using Result = std::expected<void, NetError>;
  // A credential that does not fit its length byte ends the dialog before anything is sent.
  if (auth && (auth->first.size() >= 256 || auth->second.size() >= 256))
    co_return std::unexpected(net_failure(error_codes::Code::socks_auth));
  // Exactly one method is offered: 0x02 for user name and password, 0x00 for none. The server has
  // nothing else to choose from.
  const std::uint8_t method = auth ? 0x02 : 0x00;
  {
    auto sending = stream.write(Bytes{0x05, 0x01, method});
    if (auto sent = co_await std::move(sending); !sent) co_return std::unexpected(std::move(sent).error());
  }
  {
    auto reading = stream.read_exact(2);
    auto chosen = co_await std::move(reading);
    if (!chosen) co_return std::unexpected(std::move(chosen).error());
    // A server that accepts no offered method answers 0xff, which differs from the method and ends
    // here as well.
    if ((*chosen)[0] != 0x05 || (*chosen)[1] != method)
      co_return std::unexpected(net_failure(error_codes::Code::socks_method));
  }
  if (auth) {
    const auto& [user, password] = *auth;
    // User "ab" with password "c" is sent as 01 02 61 62 01 63. Both sizes were checked before the
    // greeting, so the casts to one byte lose nothing.
    Bytes login{0x01, static_cast<std::uint8_t>(user.size())};
    login.insert(login.end(), user.begin(), user.end());
    login.push_back(static_cast<std::uint8_t>(password.size()));
    login.insert(login.end(), password.begin(), password.end());
    auto sending = stream.write(std::move(login));
    if (auto sent = co_await std::move(sending); !sent) co_return std::unexpected(std::move(sent).error());
    auto reading = stream.read_exact(2);
    auto status = co_await std::move(reading);
    if (!status) co_return std::unexpected(std::move(status).error());
    // Only the status byte counts; the version byte of the answer is not checked.
    if ((*status)[1] != 0x00) co_return std::unexpected(net_failure(error_codes::Code::socks_auth));
  }
  co_return Result{};
}

}  // namespace

asio::awaitable<std::expected<void, NetError>> socks5_connect(ByteStream& stream, const SocksAuth& auth,
                                                              std::string host, std::uint16_t port) {
  using Result = std::expected<void, NetError>;
  {
    auto greeting = greet(stream, auth);
    if (auto greeted = co_await std::move(greeting); !greeted) co_return std::unexpected(std::move(greeted).error());
  }
  // Built only after the greeting, so a name that is too long is reported once the greeting, and
  // any login, have already been exchanged.
  auto destination = socks5_destination(host, port);
  if (!destination) co_return std::unexpected(std::move(destination).error());
  // Version 5, command CONNECT, a reserved zero; the destination supplies the rest of the request.
  Bytes request{0x05, 0x01, 0x00};
  request.insert(request.end(), destination->begin(), destination->end());
  {
    auto sending = stream.write(std::move(request));
    if (auto sent = co_await std::move(sending); !sent) co_return std::unexpected(std::move(sent).error());
  }
  // The head is version, reply code, reserved byte and address type. Only these four can be read
  // at first, since the length of the rest depends on the type.
  auto reading = stream.read_exact(4);
  auto head = co_await std::move(reading);
  if (!head) co_return std::unexpected(std::move(head).error());
  if ((*head)[1] != 0x00) co_return std::unexpected(socks_failure((*head)[1]));
  // What is left is the bound address and a two-byte port: 4 + 2 for IPv4, 16 + 2 for IPv6. A name
  // brings its own length byte, so a 9-byte name leaves 11.
  std::size_t rest = 0;
  switch ((*head)[3]) {
    case 1: rest = 6; break;
    case 4: rest = 18; break;
    case 3: {
      auto reading_length = stream.read_exact(1);
      auto length = co_await std::move(reading_length);
      if (!length) co_return std::unexpected(std::move(length).error());
      rest = std::size_t{(*length)[0]} + 2;
      break;
    }
    default: co_return std::unexpected(net_failure(error_codes::Code::socks_reply));
  }
  // The bound address is of no use to a CONNECT but must be taken off the stream, or its bytes
  // would appear as the first data from the tunnel.
  auto reading_bound = stream.read_exact(rest);
  if (auto bound = co_await std::move(reading_bound); !bound) co_return std::unexpected(std::move(bound).error());
  co_return Result{};
}

// Unlike CONNECT, this keeps the bound address, because that is where the datagrams must be sent.
// The answer must therefore carry an address, and a name is not looked up.
asio::awaitable<std::expected<UdpRelay, NetError>> socks5_udp_associate(ByteStream& stream, const SocksAuth& auth) {
  {
    auto greeting = greet(stream, auth);
    if (auto greeted = co_await std::move(greeting); !greeted) co_return std::unexpected(std::move(greeted).error());
  }
  {
    auto sending = stream.write(Bytes{0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0});
    if (auto sent = co_await std::move(sending); !sent) co_return std::unexpected(std::move(sent).error());
  }
  auto reading = stream.read_exact(4);
  auto head = co_await std::move(reading);
  if (!head) co_return std::unexpected(std::move(head).error());
  if ((*head)[1] != 0x00) co_return std::unexpected(socks_failure((*head)[1]));
  UdpRelay relay;
  std::size_t size = 0;
  switch ((*head)[3]) {
    case 1: size = 4; break;
    case 4:
      relay.v6 = true;
      size = 16;
      break;
    default: co_return std::unexpected(net_failure(error_codes::Code::socks_reply));
  }
  auto reading_bound = stream.read_exact(size + 2);
  auto bound = co_await std::move(reading_bound);
  if (!bound) co_return std::unexpected(std::move(bound).error());
  // For IPv4 the last twelve bytes keep their zeros, so two relays with the same address compare
  // equal.
  std::copy(bound->begin(), bound->begin() + static_cast<std::ptrdiff_t>(size), relay.address.begin());
  // The port is big-endian right after the address: 1f 90 gives 0x1f90, which is 8080.
  relay.port = static_cast<std::uint16_t>(((*bound)[size] << 8) | (*bound)[size + 1]);
  co_return relay;
}

}  // namespace net
