/*
 * Sends a prepared DNS query over UDP, TCP or HTTPS and returns the raw reply, or goes further and
 * extracts the addresses from it. exchange_on_strand is the centre: it builds the exchange for the
 * server's kind and races it against a deadline in a task group, so it must run on a strand.
 * dns_exchange and lookup_via_dns_server provide that strand, while lookup_on_strand is for
 * callers already on one. A raw reply is not validated by the exchange; the lookup does that
 * before it parses.
 */
#include "desktop/net/dns_exchange.hpp"

#include <sodium.h>

#include <array>
#include <memory>
#include <stop_token>
#include <utility>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "desktop/runtime/off_thread.hpp"
#include "desktop/runtime/task_group.hpp"

namespace net {

namespace asio = boost::asio;

// An IPv4 address occupies the first four bytes of the array that an IPv6 address fills
// completely.
asio::ip::address asio_address(const ip::Address& a) {
  if (!a.v6) return asio::ip::address_v4({a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]});
  return asio::ip::address_v6(a.bytes);
}
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// A datagram longer than this is cut to fit.
constexpr std::size_t kUdpBuffer = 1500;
NetError timed_out() { return net_failure(error_codes::Code::timeout); }

// Encodes with the URL alphabet and no padding: one byte left over gives two digits and two give
// three. The bytes fb ff, for example, become "-_8".
std::string base64_url(std::span<const std::uint8_t> bytes) {
  constexpr std::string_view digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact length, rounded up: 1, 2 and 3 bytes need 2, 3 and 4 digits.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    out += digits[(v >> 6) & 63];
    out += digits[v & 63];
  }
  if (bytes.size() - i == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    out += digits[(v >> 6) & 63];
  }
  return out;
}

// Reads in network byte order. It checks no bounds, so the caller must know that at + 1 lies
// inside the reply.
std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// Skips one owner or question name; none when it runs past the end.
std::optional<std::size_t> skip_name(std::span<const std::uint8_t> bytes, std::size_t at) {
  // Walks label by label. For "www" stored as 3, w, w, w, 0 at offset 12, it moves to 16, finds
  // the zero and returns 17.
  while (at < bytes.size()) {
    const std::uint8_t len = bytes[at];
    if (len == 0) return at + 1;
    // A length byte of 192 or more starts a two-byte compression pointer, which ends the name. The
    // pointer is not followed, so a reply whose pointers form a circle cannot trap the loop.
    if (len >= 192) return at + 2 <= bytes.size() ? std::optional(at + 2) : std::nullopt;
    at += 1 + std::size_t{len};
  }
  return std::nullopt;
}

// Sends once and takes the first datagram, with no retry and no time limit of its own; the
// deadline in exchange_on_strand ends a silent wait.
asio::awaitable<DnsReply> udp_exchange(ip::SocketAddress to, std::vector<std::uint8_t> query) {
  udp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  const udp::endpoint remote(asio_address(to.address), to.port);
  socket.open(remote.protocol(), ec);
  // Port 0 lets the system choose a free source port.
  if (!ec) socket.bind(udp::endpoint(remote.protocol(), 0), ec);
  if (ec) co_return std::unexpected(net_message(ec.message()));
  // Connected, so only the server's datagrams arrive.
  auto connecting = socket.async_connect(remote, asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(connecting);
  if (ec) co_return std::unexpected(net_message(ec.message()));
  auto sending = socket.async_send(asio::buffer(query), asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(sending);
  if (ec) co_return std::unexpected(net_message(ec.message()));
  std::vector<std::uint8_t> reply(kUdpBuffer);
  auto receiving = socket.async_receive(asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
  const std::size_t n = co_await std::move(receiving);
  if (ec) co_return std::unexpected(net_message(ec.message()));
  // Cuts the buffer to what arrived, so parsers do not see the unused zero bytes as part of the
  // reply.
  reply.resize(n);
  co_return reply;
}

// Only connects. The framing, the reply and the closing of the socket are left to dns_query_tcp.
asio::awaitable<DnsReply> tcp_exchange(ip::SocketAddress to, std::vector<std::uint8_t> query) {
  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  auto connecting = socket.async_connect(tcp::endpoint(asio_address(to.address), to.port),
                                         asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(connecting);
  if (ec) co_return std::unexpected(net_message(ec.message()));
  auto exchanging = dns_query_tcp(std::move(socket), std::move(query));
  co_return co_await std::move(exchanging);
}

asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  boost::system::error_code ec;
  auto waiting = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(waiting);
}

}  // namespace

// Expects a stream that is already connected to the server, directly or through a proxy, and uses
// it for a single query.
asio::awaitable<DnsReply> dns_query_tcp(tcp::socket stream, std::vector<std::uint8_t> query) {
  // Closes the stream on every way out, including the early error returns and a coroutine
  // destroyed while waiting.
  struct Closer {
    tcp::socket& s;
    ~Closer() {
      boost::system::error_code ignored;
      s.close(ignored);
    }
  } closer{stream};
  // The length prefix has two bytes, so a query above 65535 bytes cannot be framed.
  if (query.size() > 0xffff)
    co_return std::unexpected(net_message(std::make_error_code(std::errc::message_size).message()));
  std::vector<std::uint8_t> framed;
  framed.reserve(query.size() + 2);
  // The high byte goes first: a 300-byte query is preceded by 1 and 44. Prefix and query share one
  // buffer and go out in one write operation.
  framed.push_back(static_cast<std::uint8_t>(query.size() >> 8));
  framed.push_back(static_cast<std::uint8_t>(query.size() & 0xff));
  framed.insert(framed.end(), query.begin(), query.end());
  boost::system::error_code ec;
  auto writing = asio::async_write(stream, asio::buffer(framed), asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(writing);
  if (ec) co_return std::unexpected(net_message(ec.message()));
  std::array<std::uint8_t, 2> length{};
  // TCP may deliver the reply in pieces, so async_read waits until the buffer is full. A
  // connection closed early is an error, not a short reply.
  auto reading_length = asio::async_read(stream, asio::buffer(length), asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(reading_length);
  if (ec) co_return std::unexpected(net_message(ec.message()));
  std::vector<std::uint8_t> reply(static_cast<std::size_t>((length[0] << 8) | length[1]));
  // A zero length is returned as a successful but empty reply, so callers must check the size
  // before indexing.
  if (!reply.empty()) {
    auto reading = asio::async_read(stream, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(reading);
    if (ec) co_return std::unexpected(net_message(ec.message()));
  }
  co_return reply;
}

// Blocks the calling thread until the response is read, which is why the coroutine code reaches it
// through dns_query_doh_on.
DnsReply dns_query_doh(const Client& client, const dns::DnsServer& server, std::span<const std::uint8_t> query) {
  Request request = start_request(client, "GET", dns::doh_url(server) + "?dns=" + base64_url(query));
  set_header(request, "accept", "application/dns-message");
  auto response = send(request);
  if (!response) return std::unexpected(response.error());
  const long status = response->head().status;
  // The whole 2xx range is accepted; another status becomes an error text such as "HTTP 404".
  if (status < 200 || status > 299) return std::unexpected(net_message("HTTP " + std::to_string(status)));
  // The limit bounds the memory a server can make this call use.
  auto body = read_body_limited(*response, kDohBodyLimit);
  if (!body) return std::unexpected(body.error());
  return std::vector<std::uint8_t>(body->begin(), body->end());
}

asio::awaitable<DnsReply> dns_query_doh_on(asio::any_io_executor blocking, Client client, dns::DnsServer server,
                                           std::vector<std::uint8_t> query) {
  auto asking = runtime::off_thread<DnsReply>(
      std::move(blocking), [client = std::move(client), server = std::move(server), query = std::move(query)] {
        return dns_query_doh(client, server, query);
      });
  co_return co_await std::move(asking);
}

namespace {

// Runs on a strand: the exchange and its deadline, the first to end decides; the loser is
// cancelled with the group (a blocking DNS-over-HTTPS job through `stop`).
asio::awaitable<DnsReply> exchange_on_strand(dns::DnsServer server, std::vector<std::uint8_t> query,
                                             std::chrono::milliseconds t, DnsEnv env) {
  // Fixed before the exchange is prepared, so set-up such as building the HTTP client counts
  // against t.
  const auto deadline = std::chrono::steady_clock::now() + t;
  auto stop = std::make_shared<std::stop_source>();
  std::optional<asio::awaitable<DnsReply>> exchange;
  if (server.kind == dns::DnsKind::udp || server.kind == dns::DnsKind::tcp) {
    const auto address = dns::dns_server_socket_address(server);
    if (!address) co_return std::unexpected(net_failure(error_codes::Code::dns_invalid));
    // UDP and TCP sockets are opened here, so the destination mapping is applied by hand, and a
    // refused address fails before anything is sent.
    const auto dialled = dial_address(env.destinations, *address);
    if (!dialled) co_return std::unexpected(net_message(dialled.error().message()));
    if (server.kind == dns::DnsKind::udp)
      exchange.emplace(udp_exchange(*dialled, std::move(query)));
    else
      exchange.emplace(tcp_exchange(*dialled, std::move(query)));
  } else {
    ClientEnv http = env.http;
    // DNS over HTTPS resolves and dials inside the client, so the mapping has to be handed over as
    // connect-to entries, added to those already in the environment.
    for (std::string& entry : connect_to_entries(env.destinations)) http.connect_to.push_back(std::move(entry));
    auto client = http_client(std::nullopt, t, std::move(http));
    if (!client) co_return std::unexpected(client.error());
    // Has to be set before the client is moved into the job, as the token is the only link left to
    // it.
    client->cancel = stop->get_token();
    exchange.emplace(dns_query_doh_on(env.blocking, std::move(*client), std::move(server), std::move(query)));
  }
  runtime::TaskGroup<DnsReply> group(co_await asio::this_coro::executor);
  group.spawn(0, std::move(*exchange));
  group.spawn_timer(1, sleep_until(deadline));
  auto next = group.next();
  auto event = co_await std::move(next);
  // Three cases count as a timeout: the timer came first, the exchange ended without a value, or
  // its result was picked up at or after the deadline although its event came first.
  if (event.tag == 1 || !event.value || std::chrono::steady_clock::now() >= deadline) {
    // Cancelling the coroutine does not interrupt a blocking request on another thread, so the
    // client is told through its token.
    stop->request_stop();
    co_return std::unexpected(timed_out());
  }
  co_return std::move(*event.value);
}

}  // namespace

asio::awaitable<DnsReply> dns_exchange(dns::DnsServer server, std::vector<std::uint8_t> query,
                                       std::chrono::milliseconds t, DnsEnv env) {
  auto running = runtime::on_strand(exchange_on_strand(std::move(server), std::move(query), t, std::move(env)));
  co_return co_await std::move(running);
}

// Collects the IPv4 and IPv6 addresses from the answer section. A malformed or cut-off reply is
// not an error: the addresses read up to that point are returned.
std::vector<ip::Address> answer_addresses(std::span<const std::uint8_t> reply) {
  std::vector<ip::Address> out;
  // The DNS header takes 12 bytes; the counts of questions and answers sit at offsets 4 and 6.
  if (reply.size() < 12) return out;
  const std::uint16_t questions = read_u16(reply, 4);
  const std::uint16_t answers = read_u16(reply, 6);
  std::size_t at = 12;
  for (std::uint16_t q = 0; q < questions; ++q) {
    const auto end = skip_name(reply, at);
    // Each question's name is followed by 4 bytes, its type and class.
    if (!end || *end + 4 > reply.size()) return out;
    at = *end + 4;
  }
  for (std::uint16_t i = 0; i < answers; ++i) {
    const auto end = skip_name(reply, at);
    // After the name come 10 fixed bytes: type 2, class 2, time to live 4 and data length 2. That
    // puts the length at offset 8 and the data at offset 10.
    if (!end || *end + 10 > reply.size()) return out;
    const std::uint16_t type = read_u16(reply, *end);
    const std::size_t length = read_u16(reply, *end + 8);
    const std::size_t data = *end + 10;
    if (data + length > reply.size()) return out;
    ip::Address address;
    // Checking the length along with the type keeps the copy inside the record. Other types, such
    // as CNAME, are stepped over.
    if (type == kDnsTypeA && length == 4) {
      std::copy_n(reply.begin() + static_cast<std::ptrdiff_t>(data), 4, address.bytes.begin());
      out.push_back(address);
    } else if (type == kDnsTypeAaaa && length == 16) {
      address.v6 = true;
      std::copy_n(reply.begin() + static_cast<std::ptrdiff_t>(data), 16, address.bytes.begin());
      out.push_back(address);
    }
    // Advances by the stated length, not by the bytes used, so records that were skipped do not
    // throw off the next one.
    at = data + length;
  }
  return out;
}

// Calls exchange_on_strand without moving to a strand itself, so the caller must already be
// running on one.
asio::awaitable<std::vector<ip::Address>> lookup_on_strand(dns::DnsServer server, std::string name, std::uint16_t type,
                                                           std::chrono::milliseconds t, DnsEnv env) {
  std::uint16_t id = 0;
  randombytes_buf(&id, sizeof id);
  std::vector<std::uint8_t> query = dns::build_dns_query(name, id, type);
  auto exchanging = exchange_on_strand(std::move(server), query, t, std::move(env));
  const DnsReply reply = co_await std::move(exchanging);
  // The low four bits of byte 3 are the response code; a value such as 3, NXDOMAIN, gives an empty
  // list. Callers therefore cannot tell a failed exchange from a name without addresses.
  if (!reply || !dns::reply_matches_query(*reply, query) || ((*reply)[3] & 0x0f) != 0)
    co_return std::vector<ip::Address>{};
  co_return answer_addresses(*reply);
}

// The entry for callers that are not on a strand; it wraps the same lookup in one of its own.
asio::awaitable<std::vector<ip::Address>> lookup_via_dns_server(dns::DnsServer server, std::string name,
                                                                std::uint16_t type, std::chrono::milliseconds t,
                                                                DnsEnv env) {
  auto looking = runtime::on_strand(lookup_on_strand(std::move(server), std::move(name), type, t, std::move(env)));
  co_return co_await std::move(looking);
}

}  // namespace net
