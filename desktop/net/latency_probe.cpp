/*
 * Measures the delay to one server as a coroutine that yields a number or nothing. A probe first
 * waits for a permit of its batch, then turns its host into an address, and then either runs an
 * echo on the blocking pool or times a TCP connect on its own executor. Resolution and measurement
 * are limited separately, so time spent on the name does not shorten the measurement. Failures
 * along the way leave the result's delay empty and keep its key.
 */
#include "desktop/net/latency_probe.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "desktop/net/destinations.hpp"
#include "desktop/net/dns_exchange.hpp"
#include "desktop/net/tunnel_probe.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/runtime/timer_sleep.hpp"

namespace net {

namespace asio = boost::asio;

namespace {

const runtime::Sleep& sleep_of(const LatencyEnv& env) { return env.sleep; }

template <class A>
std::optional<A> first_v4_else_first(const std::vector<A>& found, bool (*is_v6)(const A&)) {
  // The answer's order is kept within a family: an IPv6 address followed by two IPv4 ones gives
  // the first IPv4, and two IPv6 addresses give the first of them.
  if (found.empty()) return std::nullopt;
  const auto v4 = std::find_if(found.begin(), found.end(), [&](const A& a) { return !is_v6(a); });
  return v4 != found.end() ? *v4 : found.front();
}

asio::ip::tcp::endpoint endpoint_of(const ip::SocketAddress& to) { return {asio_address(to.address), to.port}; }

// Milliseconds to an open connection, at least 1; none when refused, failed or past `timeout`.
// Cancels the socket's connect once the limit passes, unless stopped first.
asio::awaitable<void> connect_limit(std::shared_ptr<asio::ip::tcp::socket> socket, std::chrono::milliseconds timeout,
                                    runtime::Sleep sleep) {
  try {
    auto waiting = sleep(timeout);
    co_await std::move(waiting);
    // The pending connect then completes with an error, which timed_connect turns into no delay.
    // The shared pointer keeps the socket alive here even if timed_connect has already returned.
    socket->cancel();
  } catch (...) {
    // Stopped: the connect ended first.
  }
}

// Milliseconds to an open connection, at least 1; none when refused, failed or past `timeout`.
asio::awaitable<std::optional<std::uint32_t>> timed_connect(ip::SocketAddress to, std::chrono::milliseconds timeout,
                                                            LatencyEnv env) {
  const auto dialled = dial_address(env.dns.destinations, to);
  if (!dialled) co_return std::nullopt;
  // The limit runs beside the connect on the same executor, so its cancel reaches the socket in
  // order; the connect's end stops the limit at once.
  const auto ex = co_await asio::this_coro::executor;
  auto socket = std::make_shared<asio::ip::tcp::socket>(ex);
  auto stop = std::make_shared<asio::cancellation_signal>();
  // The completion handler holds the signal because its slot must outlive the coroutine bound to
  // it; timed_connect may return before the stopped limit has finished unwinding.
  asio::co_spawn(ex, connect_limit(socket, timeout, sleep_of(env)),
                 asio::bind_cancellation_slot(stop->slot(), [stop](std::exception_ptr) {}));
  // Started after the name was resolved and the limit set going, so neither lookup nor permit wait
  // counts as latency.
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::uint32_t> ms;
  boost::system::error_code error;
  // With redirect_error a refused or cancelled connect fills the error code instead of throwing,
  // so the code below still runs and stops the limit.
  auto connecting = socket->async_connect(endpoint_of(*dialled), asio::redirect_error(asio::use_awaitable, error));
  co_await std::move(connecting);
  if (!error) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // A connect of 0.4 ms is truncated to 0 and raised to 1, since a result's delay is never 0.
    ms = static_cast<std::uint32_t>(std::max<std::int64_t>(took.count(), 1));
  }
  // Without this the timer would run on for the rest of the time-out, holding the socket object
  // with it.
  stop->emit(asio::cancellation_type::terminal);
  boost::system::error_code ignored;
  socket->close(ignored);
  co_return ms;
}

}  // namespace

LatencyEnv program_latency_env(runtime::Runtime& rt) {
  LatencyEnv env;
  env.rt = &rt;
  env.icmp = platform::system_icmp();
  env.resolver = getaddrinfo_resolver();
  env.dns.blocking = rt.blocking_executor();
  env.sleep = runtime::timer_sleep;
  return env;
}

platform::EchoResult icmp_echo(const platform::IcmpEcho& icmp, const ip::Address& to, std::uint32_t wait_ms) {
  platform::EchoResult result = icmp.echo(to, wait_ms);
  // A failed echo gives back an empty result, so a time it may have carried cannot be taken for a
  // measurement.
  if (!result.ok) return {};
  result.ms = std::max<std::uint32_t>(result.ms, 1);
  return result;
}

asio::awaitable<std::optional<ip::SocketAddress>> resolve_probe_target(std::string host, std::uint16_t port,
                                                                       std::chrono::milliseconds timeout,
                                                                       std::shared_ptr<const dns::DnsServer> dns,
                                                                       LatencyEnv env) {
  if (const auto literal = ip::parse_address(host)) co_return ip::SocketAddress{*literal, port};
  if (dns) {
    // A time-out of 5000 ms is cut to 2000 here, one of 800 ms stays 800.
    const auto limit = std::min(timeout, kProbeDnsLimit);
    auto joining = join_dns_lookups(*dns, host, true, limit, env.dns);
    auto limited = runtime::within(limit, sleep_of(env), std::move(joining));
    const auto found = co_await std::move(limited);
    // A lookup that ran out of time and one that found no address both fall through to the system
    // resolver.
    if (found) {
      const auto pick = first_v4_else_first<ip::Address>(*found, [](const ip::Address& a) { return a.v6; });
      if (pick) co_return ip::SocketAddress{*pick, port};
    }
  }
  const SystemResolveEnv system{env.rt, env.resolver, sleep_of(env)};
  // This lookup gets the full time-out again, not what the first one left: with 5000 ms, resolving
  // may take 2000 and then 5000.
  auto looking = system_addresses(system, std::move(host), port, timeout);
  const auto found = co_await std::move(looking);
  co_return first_v4_else_first<ip::SocketAddress>(found, [](const ip::SocketAddress& a) { return a.address.v6; });
}

asio::awaitable<LatencyResult> latency_probe(LatencyProbe probe, LatencyEnv env) {
  auto acquiring = probe.permits->acquire();
  // Held in a local, so the permit goes back on whichever return ends the coroutine.
  const runtime::AsyncPermits::Permit permit = co_await std::move(acquiring);
  LatencyResult result{std::move(probe.key), std::nullopt};
  auto resolving = resolve_probe_target(std::move(probe.host), probe.icmp ? 0 : probe.port, probe.timeout,
                                        std::move(probe.dns), env);
  auto target = co_await std::move(resolving);
  if (!target) co_return result;
  if (probe.icmp) {
    // Needed before the pointers are used below; an environment without a runtime or an echo
    // source yields no delay.
    if (env.rt == nullptr || !env.icmp) co_return result;
    // Tests keep echoes on the machine as they keep connections.
    const auto dialled = dial_address(env.dns.destinations, ip::SocketAddress{target->address, 0});
    if (!dialled) co_return result;
    target->address = dialled->address;
    const auto wait = static_cast<std::uint32_t>(probe.timeout.count());
    auto job = runtime::run_blocking(
        *env.rt, [icmp = env.icmp, to = target->address, wait] { return icmp_echo(*icmp, to, wait); });
    const auto echoed = co_await std::move(job);
    // Two failures are told apart from success here: the job gave no value, or it ran and the echo
    // did not come back.
    if (echoed && echoed->ok) result.ms = echoed->ms;
    co_return result;
  }
  auto connecting = timed_connect(*target, probe.timeout, env);
  result.ms = co_await std::move(connecting);
  co_return result;
}

}  // namespace net
