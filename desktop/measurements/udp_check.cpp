/*
 * Measures a UDP line by sending STUN requests at a fixed pace and timing the answers that carry
 * the same transaction ids. run_udp_check clamps the length and starts both_lines, which runs the
 * direct line and, given a proxy, the tunnel line in one task group and gathers the outcomes into
 * a report. direct_line and tunnel_line each prepare a connected UDP socket in their own way;
 * run_line then sends on it while a detached receive task fills in the delays. Sender and receiver
 * share a Line under its mutex, and closing the socket is what stops the receiver.
 */
#include "desktop/measurements/udp_check.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <span>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/checks/stun.hpp"
#include "desktop/net/dns_exchange.hpp"
#include "desktop/net/socks5_client.hpp"
#include "desktop/runtime/off_thread.hpp"
#include "desktop/runtime/task_group.hpp"

namespace measurements {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// What the sender and the receiver of one line share, each table under the lock.
struct Line {
  std::mutex mutex;
  // An entry lives from just before its request is sent until its first valid answer, so what is
  // left at the end went unanswered.
  std::map<stun::TransactionId, std::pair<std::size_t, std::int64_t>> pending;  // id -> index, sent at
  // One slot per request in sending order: the delay in milliseconds, or empty while no answer has
  // come, which is graded as lost.
  std::vector<quality::Sample> slots;
};

stun::TransactionId fresh_id() {
  std::random_device random;  // the system's cryptographic source
  stun::TransactionId id;
  for (auto& b : id) b = static_cast<std::uint8_t>(random());
  return id;
}

udp::endpoint endpoint_of(const ip::SocketAddress& a) { return {net::asio_address(a.address), a.port}; }

// Reads answers until the socket is closed. `relayed`: each behind the relay's header.
asio::awaitable<void> receive(std::shared_ptr<udp::socket> socket, std::shared_ptr<Line> line, bool relayed,
                              UdpCheckEnv env) {
  // Reused for every datagram; the spans below point into it and hold only until the next receive.
  std::array<std::uint8_t, 1500> buffer{};
  for (;;) {
    boost::system::error_code ec;
    auto receiving = socket->async_receive(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    const std::size_t size = co_await std::move(receiving);
    if (!socket->is_open() || ec == asio::error::operation_aborted) break;
    // A connected UDP socket can report an earlier send's failure here, such as a refused port, so
    // an error does not end the line. The pause keeps a lasting error from spinning the loop.
    if (ec) {
      auto pausing = env.sleep(kReceiveRetry);
      co_await std::move(pausing);
      continue;
    }
    std::span<const std::uint8_t> message(buffer.data(), size);
    if (relayed) {
      const auto payload = udpcheck::relay_payload(message);
      if (!payload) continue;
      message = *payload;
    }
    const auto id = udpcheck::transaction_id(message);
    if (!id) continue;
    // Held to the end of the iteration, which has no co_await after this point, so the lock never
    // spans a suspension.
    std::lock_guard lock(line->mutex);
    const auto it = line->pending.find(*id);
    // An answer with an unknown id or one that fails to parse leaves the table alone, so a proper
    // answer to the same request can still count.
    if (it == line->pending.end() || !stun::parse_stun_binding_response(message, *id)) continue;
    // A request sent at 1000 and answered at 1042 gives 42. Both ends are clamped so the value
    // fits the 32-bit slot.
    const std::int64_t elapsed = std::max<std::int64_t>(0, env.clock->monotonic_ms() - it->second.second);
    line->slots[it->second.first] =
        static_cast<std::uint32_t>(std::min<std::int64_t>(elapsed, std::numeric_limits<std::uint32_t>::max()));
    // Removing the entry makes a duplicate answer find nothing, so the first delay stands.
    line->pending.erase(it);
  }
}

// Sends `requests` requests on the connected socket, one every 250 ms, waits for late answers and
// grades what came back. `relayed`: each request behind the relay's header naming the server.
asio::awaitable<quality::UdpStats> run_line(std::shared_ptr<udp::socket> socket, std::uint32_t requests, bool relayed,
                                            UdpCheckEnv env) {
  // Shared with the detached receiver, which may still be finishing when this coroutine returns;
  // the socket is shared for the same reason.
  auto line = std::make_shared<Line>();
  line->slots.assign(requests, std::nullopt);
  asio::co_spawn(co_await asio::this_coro::executor, receive(socket, line, relayed, env), asio::detached);
  // The receiver ends once the socket closes, however this line is left.
  struct Close {
    std::shared_ptr<udp::socket> socket;
    ~Close() {
      boost::system::error_code ignored;
      socket->close(ignored);
    }
  } const close{socket};

  // The wait comes before every request but the first: 40 requests take 39 pauses, 9750 ms, and
  // then the 1500 ms for late answers.
  for (std::uint32_t i = 0; i < requests; ++i) {
    if (i > 0) {
      auto ticking = env.sleep(kInterval);
      co_await std::move(ticking);
    }
    const stun::TransactionId id = fresh_id();
    const auto request = udpcheck::binding_request(id);
    std::vector<std::uint8_t> datagram(request.begin(), request.end());
    if (relayed) datagram = udpcheck::relay_datagram(env.stun_host, env.stun_port, request).value_or(datagram);
    {
      // Recorded before the send, since an answer could otherwise arrive while its id is still
      // unknown and be dropped. The block releases the lock before the send suspends.
      std::lock_guard lock(line->mutex);
      line->pending[id] = {i, env.clock->monotonic_ms()};
    }
    // A failed send needs no handling: its slot stays empty and counts as a lost request.
    boost::system::error_code ignored;
    auto sending = socket->async_send(asio::buffer(datagram), asio::redirect_error(asio::use_awaitable, ignored));
    co_await std::move(sending);
  }
  auto late = env.sleep(kLateAnswers);
  co_await std::move(late);
  {
    boost::system::error_code ignored;
    socket->close(ignored);
  }
  // Answers counted so far are the line's; the receiver ends on its own.
  std::vector<quality::Sample> slots;
  {
    std::lock_guard lock(line->mutex);
    slots = line->slots;
  }
  co_return quality::grade_udp_check(slots);
}

// Takes env by value so the coroutine frame owns the resolver: the lambda of destination_resolver
// reads its captures after suspending, and they must still exist then.
asio::awaitable<std::vector<ip::SocketAddress>> resolve_stun(UdpCheckEnv env) {
  auto resolving = env.resolve(env.stun_host, env.stun_port);
  co_return co_await std::move(resolving);
}

// Hands the error back as a value, so tunnel_line can tell a failed connect (a code) from one that
// ran out of time (no value).
asio::awaitable<boost::system::error_code> connect_socket(std::shared_ptr<asio::ip::tcp::socket> socket,
                                                          asio::ip::tcp::endpoint to) {
  boost::system::error_code ec;
  auto connecting = socket->async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(connecting);
  co_return ec;
}

// The common result type that lets one task group carry both lines, although direct_line reports
// no reason and tunnel_line does.
struct LineOutcome {
  std::optional<quality::UdpStats> stats;
  std::optional<std::string> error;
};

asio::awaitable<LineOutcome> direct_outcome(std::uint32_t requests, UdpCheckEnv env) {
  auto running = direct_line(requests, std::move(env));
  std::optional<quality::UdpStats> stats = co_await std::move(running);
  co_return LineOutcome{.stats = std::move(stats), .error = std::nullopt};
}

asio::awaitable<LineOutcome> tunnel_outcome(std::uint32_t requests, net::LocalProxy proxy, UdpCheckEnv env) {
  auto running = tunnel_line(requests, std::move(proxy), std::move(env));
  auto got = co_await std::move(running);
  if (!got) co_return LineOutcome{.stats = std::nullopt, .error = std::move(got.error())};
  co_return LineOutcome{.stats = std::move(*got), .error = std::nullopt};
}

asio::awaitable<udpcheck::UdpCheckReport> both_lines(std::uint32_t seconds, std::optional<net::LocalProxy> proxy,
                                                     UdpCheckEnv env) {
  // One request per 250 ms, so 10 seconds make 40. The seconds arrive already clamped by
  // run_udp_check.
  const std::uint32_t requests = seconds * 4;
  runtime::TaskGroup<LineOutcome> group(co_await asio::this_coro::executor);
  group.spawn(0, direct_outcome(requests, env));
  // "not_connected" stays in the report when no tunnel task is started; a finished one overwrites
  // it, with no error if it succeeded.
  udpcheck::UdpCheckReport report{
      .direct = std::nullopt, .vpn = std::nullopt, .vpnError = "not_connected", .seconds = seconds};
  int running = 1;
  if (proxy) {
    group.spawn(1, tunnel_outcome(requests, *proxy, env));
    ++running;
  }
  for (; running > 0; --running) {
    auto next = group.next();
    auto event = co_await std::move(next);
    // A task that ended without a value still counts as finished and leaves its part of the report
    // at the initial values.
    if (!event.value) continue;
    if (event.tag == 0) {
      report.direct = std::move(event.value->stats);
    } else {
      report.vpn = std::move(event.value->stats);
      report.vpnError = std::move(event.value->error);
    }
  }
  co_return report;
}

}  // namespace

asio::awaitable<std::optional<quality::UdpStats>> direct_line(std::uint32_t requests, UdpCheckEnv env) {
  // A network that answers nothing, not even the name, is a line that lost every request, as a
  // request the system could not send is.
  const std::vector<quality::Sample> unanswered(requests, std::nullopt);
  // An empty result means the limit passed; an empty list means the name gave no address. Both are
  // graded as full loss.
  auto resolving = runtime::within(kResolveLimit, env.sleep, resolve_stun(env));
  const auto addresses = co_await std::move(resolving);
  if (!addresses || addresses->empty()) co_return quality::grade_udp_check(unanswered);
  const auto v4 =
      std::find_if(addresses->begin(), addresses->end(), [](const ip::SocketAddress& a) { return !a.address.v6; });
  if (v4 == addresses->end()) co_return std::nullopt;
  auto socket = std::make_shared<udp::socket>(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  // Each step runs only if the one before succeeded, so ec keeps the first failure. Connecting a
  // UDP socket sends nothing; it fixes the peer, so run_line can send without an address and
  // datagrams from other senders are filtered out.
  socket->open(udp::v4(), ec);
  if (!ec) socket->bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (!ec) socket->connect(endpoint_of(*v4), ec);
  if (ec) co_return std::nullopt;
  auto running = run_line(socket, requests, false, std::move(env));
  co_return co_await std::move(running);
}

asio::awaitable<std::expected<quality::UdpStats, std::string>> tunnel_line(std::uint32_t requests,
                                                                           net::LocalProxy proxy, UdpCheckEnv env) {
  using Result = std::expected<quality::UdpStats, std::string>;
  const auto ex = co_await asio::this_coro::executor;
  auto control = std::make_shared<asio::ip::tcp::socket>(ex);
  const asio::ip::tcp::endpoint inbound(asio::ip::address_v4::loopback(), proxy.socks_port);
  auto connecting = runtime::within(kProxyConnectLimit, env.sleep, connect_socket(control, inbound));
  const auto connected = co_await std::move(connecting);
  // No value means the time limit passed, a set code means the connect failed. Closing the socket
  // also cancels a connect still pending on it.
  if (!connected || *connected) {
    boost::system::error_code ignored;
    control->close(ignored);
    co_return Result(std::unexpect, "proxy");
  }
  net::TcpByteStream stream(*control);
  auto associating = net::socks5_udp_associate(stream, proxy.auth);
  auto relay = co_await std::move(associating);
  if (!relay)
    co_return Result(std::unexpect,
                     relay.error().code == error_codes::Code::socks_status ? "udp_unsupported" : "proxy");
  ip::SocketAddress to{.address = {.v6 = relay->v6, .bytes = relay->address}, .port = relay->port};
  // A relay that names no address of its own is the inbound's.
  if (std::all_of(to.address.bytes.begin(), to.address.bytes.begin() + (to.address.v6 ? 16 : 4),
                  [](std::uint8_t b) { return b == 0; }))
    to.address = *ip::parse_address("127.0.0.1");
  // Bound to loopback, unlike the direct line's socket, because the relay is reached on this
  // machine.
  auto socket = std::make_shared<udp::socket>(ex);
  boost::system::error_code ec;
  socket->open(udp::v4(), ec);
  if (!ec) socket->bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) socket->connect(endpoint_of(to), ec);
  if (ec) co_return Result(std::unexpect, "proxy");
  // The association lasts as long as the control connection: it stays open until the line ends.
  auto running = run_line(socket, requests, true, std::move(env));
  quality::UdpStats stats = co_await std::move(running);
  co_return stats;
}

ResolveName destination_resolver(net::SystemResolveEnv system, net::Destinations destinations) {
  return [system = std::move(system), destinations = std::move(destinations)](
             std::string host, std::uint16_t port) -> asio::awaitable<std::vector<ip::SocketAddress>> {
    if (auto stand_in = net::named_destination(destinations, host, port)) co_return std::vector{*stand_in};
    std::vector<ip::SocketAddress> found;
    if (const auto literal = ip::parse_address(host)) {
      found.push_back({.address = *literal, .port = port});
    } else if (!destinations.loopback_only) {
      auto resolving = net::system_addresses(system, host, port, kResolveLimit);
      found = co_await std::move(resolving);
    }
    // Addresses dial_address gives no result for are dropped. If none remain, direct_line treats
    // the name as unresolved and counts every request as lost.
    std::vector<ip::SocketAddress> dialled;
    for (const auto& to : found)
      if (auto at = net::dial_address(destinations, to)) dialled.push_back(*at);
    co_return dialled;
  };
}

asio::awaitable<udpcheck::UdpCheckReport> run_udp_check(std::uint32_t seconds, std::optional<net::LocalProxy> proxy,
                                                        UdpCheckEnv env) {
  // Clamping happens before both_lines multiplies the seconds, and the report carries the clamped
  // number rather than the requested one.
  auto checking = runtime::on_strand(both_lines(udpcheck::clamp_seconds(seconds), std::move(proxy), std::move(env)));
  co_return co_await std::move(checking);
}

}  // namespace measurements
