/*
 * Measures how long a DNS server takes to answer one fixed query, asked directly or through the
 * local SOCKS inbound, and picks a working direct server from a list. Both timed queries build the
 * query, read the clock, run the exchange and pass the outcome to timed_result, which validates it
 * and computes the milliseconds. check_dns_servers runs a caller-supplied query for each candidate
 * at once on one strand and prefers list order over speed.
 */
#include "desktop/net/dns_check.hpp"

#include <sys/random.h>

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "desktop/net/socks5_client.hpp"
#include "desktop/runtime/off_thread.hpp"
#include "desktop/runtime/task_group.hpp"

namespace net {

namespace asio = boost::asio;

namespace {

std::uint16_t random_id() {
  // Starting from zero gives a defined id even when the call delivers nothing.
  std::uint16_t id = 0;
  // getrandom on two bytes never blocks once the pool is ready; a short read keeps what came.
  (void)::getrandom(&id, sizeof id, 0);
  return id;
}

// A failed exchange keeps its own error. A reply that does not fit the query becomes bad_response,
// so only a valid answer gets a time.
TimedQuery timed_result(const DnsReply& reply, std::span<const std::uint8_t> query, std::int64_t start,
                        const platform::Clock& clock) {
  if (!reply) return std::unexpected(reply.error());
  if (!dns::check_dns_reply(*reply, query)) return std::unexpected(net_failure(error_codes::Code::bad_response));
  const std::int64_t elapsed = clock.monotonic_ms() - start;
  // An answer within the same millisecond measures 0 and is reported as 1. The upper bound keeps
  // the narrowing cast from wrapping.
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(elapsed, 1, UINT32_MAX));
}

// Has no overall limit of its own: the caller races it against the deadline. DNS over HTTPS goes
// through a proxied client, and other kinds speak DNS over TCP inside a SOCKS5 connection.
asio::awaitable<DnsReply> tunnel_exchange(dns::DnsServer server, std::vector<std::uint8_t> query, LocalProxy proxy,
                                          std::chrono::milliseconds t, TimedQueryEnv env) {
  if (server.kind == dns::DnsKind::doh) {
    auto client = http_client(proxy, t, env.dns.http);
    if (!client) co_return std::unexpected(std::move(client).error());
    auto asking = dns_query_doh_on(env.dns.blocking, std::move(*client), std::move(server), std::move(query));
    co_return co_await std::move(asking);
  }
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  // The socket dials only the local inbound. The server's host and port travel inside the SOCKS5
  // request.
  const asio::ip::tcp::endpoint inbound(asio::ip::address_v4::loopback(), proxy.socks_port);
  auto connecting = socket.async_connect(inbound, asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(connecting);
  if (ec) co_return std::unexpected(net_message(ec.message()));
  TcpByteStream stream(socket);
  auto opening = socks5_connect(stream, proxy.auth, server.host, server.port);
  // The handshake has to finish before the query is written, because both use the same connection.
  if (auto opened = co_await std::move(opening); !opened) co_return std::unexpected(std::move(opened).error());
  // Ownership of the socket passes on here, and dns_query_tcp closes it when it ends.
  auto asking = dns_query_tcp(std::move(socket), std::move(query));
  co_return co_await std::move(asking);
}

// Holding the sleeper by shared pointer keeps it alive for as long as the wait runs.
asio::awaitable<void> deadline(std::shared_ptr<const Sleeper> sleeper, std::chrono::milliseconds t) {
  auto waiting = sleeper->sleep(t);
  co_await std::move(waiting);
}

}  // namespace

TimedQueryEnv program_timed_query_env(std::shared_ptr<const platform::Clock> clock, asio::any_io_executor blocking) {
  return {.dns = {.blocking = std::move(blocking), .http = {}, .destinations = {}},
          .clock = std::move(clock),
          .sleeper = std::make_shared<TimerSleeper>()};
}

asio::awaitable<TimedQuery> time_dns_query(std::chrono::milliseconds t, dns::DnsServer server, TimedQueryEnv env) {
  const auto query = dns::build_dns_query(kDnsCheckName, random_id(), kDnsTypeA);
  const platform::Clock& clock = *env.clock;
  // Read before the exchange starts, so the reported time includes connecting as well as the
  // answer.
  const std::int64_t start = clock.monotonic_ms();
  // The query is copied into the exchange, since the original is needed afterwards to check the
  // reply.
  auto exchange = dns_exchange(std::move(server), query, t, env.dns);
  const DnsReply reply = co_await std::move(exchange);
  co_return timed_result(reply, query, start, clock);
}

asio::awaitable<TimedQuery> time_dns_query_tunnel(std::chrono::milliseconds t, dns::DnsServer server, LocalProxy proxy,
                                                  TimedQueryEnv env) {
  using namespace asio::experimental::awaitable_operators;
  // The inbound carries TCP only: a plain UDP server is not asked at all.
  if (server.kind == dns::DnsKind::udp) co_return std::unexpected(net_failure(error_codes::Code::unsupported));
  const auto query = dns::build_dns_query(kDnsCheckName, random_id(), kDnsTypeA);
  const platform::Clock& clock = *env.clock;
  const std::int64_t start = clock.monotonic_ms();
  auto exchange = tunnel_exchange(std::move(server), query, std::move(proxy), t, env);
  auto limit = deadline(env.sleeper, t);
  // The first side to finish cancels the other; index 0 is the exchange and index 1 the deadline.
  // An exchange that returns an error value has also finished, so its error comes back at once
  // instead of as a timeout.
  auto race = std::move(exchange) || std::move(limit);
  auto first = co_await std::move(race);
  if (first.index() == 1) co_return std::unexpected(net_failure(error_codes::Code::timeout));
  co_return timed_result(std::get<0>(first), query, start, clock);
}

}  // namespace net

namespace net {

namespace asio = boost::asio;

std::vector<dns::DnsServer> direct_check_candidates(const dns::DnsServer& primary) {
  // The primary goes in first, which gives it preference over the presets in the check.
  std::vector<dns::DnsServer> list{primary};
  for (const auto& preset : dns::DNS_PRESETS) {
    if (!preset.direct || !preset.autoPick) continue;
    const auto parsed = dns::parse_direct_dns_server(preset.address);
    // Comparing against the growing list drops a preset equal to the primary or to an earlier
    // preset.
    if (parsed && !dns::dns_server_list_contains(*parsed, list)) list.push_back(*parsed);
  }
  return list;
}

using Answer = std::optional<std::pair<dns::DnsServer, std::uint32_t>>;

namespace {

asio::awaitable<Answer> check_on_strand(std::vector<dns::DnsServer> candidates, DnsQuery query) {
  enum class Slot { pending, answered, failed };
  std::vector<Slot> slots(candidates.size(), Slot::pending);
  std::vector<std::uint32_t> ms(candidates.size(), 0);
  runtime::TaskGroup<net::TimedQuery> group(co_await asio::this_coro::executor);
  // The tag is the candidate's index, which is how an answer arriving out of order finds its slot.
  for (std::size_t i = 0; i < candidates.size(); ++i) group.spawn(static_cast<int>(i), query(candidates[i]));
  for (;;) {
    auto receiving = group.next();
    auto event = co_await std::move(receiving);
    // A query that ended abnormally settles nothing: no answer at all.
    if (!event.value) co_return Answer{};
    const auto i = static_cast<std::size_t>(event.tag);
    if (*event.value) {
      slots[i] = Slot::answered;
      ms[i] = **event.value;
    } else {
      slots[i] = Slot::failed;
    }
    // Finds the earliest candidate that has not failed. If candidate 1 answers while candidate 0
    // is pending, this stops at 0 and the loop waits on; once 0 fails, it stops at 1 and the time
    // stored earlier is returned.
    const auto first = std::find_if(slots.begin(), slots.end(), [](Slot s) { return s != Slot::failed; });
    // Each event settles one slot, so the loop has returned by the last one: either an answer is
    // left or all have failed.
    if (first == slots.end()) co_return Answer{};
    if (*first == Slot::answered) {
      const auto at = static_cast<std::size_t>(first - slots.begin());
      // Leaving drops the group, which cancels the queries still running.
      co_return Answer{std::pair{candidates[at], ms[at]}};
    }
  }
}

}  // namespace

asio::awaitable<Answer> check_dns_servers(dns::DnsServer primary, DnsQuery query) {
  // The group's tasks and this owner share plain state: one strand for all of them, reached
  // through a rendezvous so that a caller cancelled from its own group never awaits the strand.
  co_return co_await runtime::on_strand(check_on_strand(direct_check_candidates(primary), std::move(query)));
}

}  // namespace net
