#pragma once
// DNS questions the program asks a chosen server itself, without the system's resolver: one raw
// message over UDP, TCP or DNS over HTTPS under one deadline, and the address lookup built on it.
// Queries are built and replies matched by the core's DNS module.
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/base/ip.hpp"
#include "core/routing/dns.hpp"
#include "desktop/net/destinations.hpp"
#include "desktop/net/http.hpp"

namespace net {

// The address in Asio's form, for a socket to connect to.
boost::asio::ip::address asio_address(const ip::Address& a);

inline constexpr std::uint16_t kDnsTypeA = 1;
inline constexpr std::uint16_t kDnsTypeAaaa = 28;
inline constexpr std::size_t kDohBodyLimit = 65536;

// What an exchange needs of the world besides its arguments.
struct DnsEnv {
  // Where DNS over HTTPS runs, since curl blocks (the runtime's pool); none fails such an exchange.
  boost::asio::any_io_executor blocking;
  ClientEnv http;             // tests: names and certificate authority of their HTTPS server
  Destinations destinations;  // tests: public addresses sent to loopback servers
};

// The reply message, or an error text: "timeout", "dns_invalid", "HTTP <status>", "too_large",
// "network: …", or the system's own text of a socket error.
using DnsReply = std::expected<std::vector<std::uint8_t>, NetError>;

// One query to `server` by its kind, all of it before now + t ("timeout" otherwise). UDP and TCP
// need an IP literal ("dns_invalid" at once, nothing sent); UDP sends once and takes the first
// datagram of the server, without resending.
boost::asio::awaitable<DnsReply> dns_exchange(dns::DnsServer server, std::vector<std::uint8_t> query,
                                              std::chrono::milliseconds t, DnsEnv env);

// The query framed by its two-byte length on a connected stream, and the reply framed the same
// way; a stream that ends early fails with the read's error, never a partial reply. The stream
// is closed in every case. No deadline of its own: callers race it (cancellation reaches it).
boost::asio::awaitable<DnsReply> dns_query_tcp(boost::asio::ip::tcp::socket stream, std::vector<std::uint8_t> query);

// The GET form of DNS over HTTPS ("?dns=" and the query in unpadded URL-safe base64); a status
// outside 2xx fails as "HTTP <status>", a body over 64 KiB as "too_large". Blocks: run it on the
// blocking pool.
DnsReply dns_query_doh(const Client& client, const dns::DnsServer& server, std::span<const std::uint8_t> query);
// The same on `blocking`; the client's cancel token aborts it.
boost::asio::awaitable<DnsReply> dns_query_doh_on(boost::asio::any_io_executor blocking, Client client,
                                                  dns::DnsServer server, std::vector<std::uint8_t> query);

// The A and AAAA records of a reply's answer section, in answer order; every other record is
// skipped. A record that runs past the end stops the walk with what was found before it. The
// header and question are not checked here (reply_matches_query does that).
std::vector<ip::Address> answer_addresses(std::span<const std::uint8_t> reply);

// One query of `type` for `name` with a random id; the addresses of a matching NOERROR reply.
// Never fails: any failure is an empty list.
boost::asio::awaitable<std::vector<ip::Address>> lookup_via_dns_server(dns::DnsServer server, std::string name,
                                                                       std::uint16_t type, std::chrono::milliseconds t,
                                                                       DnsEnv env);
// The same for a caller that already runs on a strand (a task group's owner or member): it
// runs there, without a strand of its own.
boost::asio::awaitable<std::vector<ip::Address>> lookup_on_strand(dns::DnsServer server, std::string name,
                                                                  std::uint16_t type, std::chrono::milliseconds t,
                                                                  DnsEnv env);

}  // namespace net
