// Any bytes as the SOCKS5 server's answers to the tunnel client, which reads them from memory.
// The first byte picks credentials or none, the destination kind, and CONNECT or UDP ASSOCIATE,
// so every branch is reached.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tests/support/memory_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t choice = data[0];
  net::SocksAuth auth;
  if (choice & 1) auth = std::pair<std::string, std::string>{"user", "password"};
  static const char* const kHosts[] = {"192.0.2.1", "[2001:db8::1]", "dns.example"};
  const std::string host = kHosts[(choice >> 1) % 3];
  test_support::MemoryStream stream(net::Bytes(data + 1, data + size));
  boost::asio::io_context io;
  if (choice & 0x80)
    boost::asio::co_spawn(io, net::socks5_udp_associate(stream, auth), boost::asio::detached);
  else
    boost::asio::co_spawn(io, net::socks5_connect(stream, auth, host, 53), boost::asio::detached);
  io.run();
  return 0;
}
