/*
 * Tells whether the network outside the tunnel answers, by running small DNS and TCP checks side
 * by side. connectivity_race moves the job onto a strand, race_on_strand chooses the checks from
 * the node's address and the connection mode, and first_success ends a phase at the first check
 * that returns true. TCP checks pass their address through dial_address, so the environment's
 * destinations steer them too.
 */
#include "desktop/net/connectivity_race.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/engines/common/server_hosts.hpp"
#include "core/routing/rules.hpp"
#include "desktop/net/dns_exchange.hpp"
#include "desktop/net/tunnel_probe.hpp"
#include "desktop/runtime/off_thread.hpp"
#include "desktop/runtime/task_group.hpp"

namespace net {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A refused or unreachable address lands in the error code and becomes false instead of an
// exception.
asio::awaitable<bool> connect_once(ip::SocketAddress to) {
  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  auto connecting = socket.async_connect(tcp::endpoint(asio_address(to.address), to.port),
                                         asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(connecting);
  co_return !ec;  // closed at once with the socket
}

// The error code absorbs a cancelled wait, so the timer operation itself does not throw.
asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  boost::system::error_code ec;
  auto waiting = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(waiting);
}

// A connect within the time-out; runs on the race's strand.
asio::awaitable<bool> tcp_check(ip::SocketAddress to, std::chrono::milliseconds timeout,
                                net::Destinations destinations) {
  const auto dialled = net::dial_address(destinations, to);
  // An address that dial_address refuses counts as a failed check, and no socket is opened for it.
  if (!dialled) co_return false;
  runtime::TaskGroup<bool> group(co_await asio::this_coro::executor);
  group.spawn(0, connect_once(*dialled));
  group.spawn_timer(1, sleep_for(timeout));
  auto next = group.next();
  auto event = co_await std::move(next);
  // Tag 0 is the connect and tag 1 the timer. A connect that ended without a value is read as
  // false.
  co_return event.tag == 0 && event.value.value_or(false);
}

// One address found is enough. An empty list is a failure whether the server was silent or had no
// address for the name.
asio::awaitable<bool> dns_check(dns::DnsServer server, RaceEnv env) {
  auto looking =
      net::join_dns_lookups_on_strand(std::move(server), std::string(kRaceHostName), false, env.check_timeout, env.dns);
  const auto found = co_await std::move(looking);
  co_return !found.empty();
}

// True at the first check that succeeds; false when all failed or there were none.
asio::awaitable<bool> first_success(std::vector<asio::awaitable<bool>> checks) {
  if (checks.empty()) co_return false;
  runtime::TaskGroup<bool> group(co_await asio::this_coro::executor);
  const std::size_t count = checks.size();
  // The checks all carry tag 0 because it does not matter which of them succeeds.
  for (auto& check : checks) group.spawn(0, std::move(check));
  // Waits once per spawned check, so the loop never asks the group for an event that cannot come.
  for (std::size_t left = count; left > 0; --left) {
    auto next = group.next();
    auto event = co_await std::move(next);
    if (event.value.value_or(false)) co_return true;
  }
  co_return false;
}

std::optional<ip::SocketAddress> literal_target(std::string_view text) {
  auto endpoint = ip::split_endpoint(text);
  if (!endpoint) return std::nullopt;
  auto address = ip::parse_address(endpoint->host);
  if (!address) return std::nullopt;
  return ip::SocketAddress{*address, endpoint->port};
}

asio::awaitable<bool> race_on_strand(engine_types::ConnectRequest request, RaceEnv env) {
  const bool tun = request.settings.mode == settings::ConnectionMode::tun;
  std::vector<ip::SocketAddress> targets;
  // A literal node address can only become a TCP target for later. A name is resolved here first,
  // and if that fails the node is not tried over TCP at all.
  if (const auto node_address = ip::parse_address(request.node.address)) {
    const auto direct_hosts = server_hosts::list_direct_server_hosts(request.node);
    // In tun only servers the engine dials around the tunnel are reachable from here.
    if (!tun || rules::list_contains(request.node.address, direct_hosts))
      targets.push_back({*node_address, request.node.port});
  } else {
    auto resolving =
        net::join_dns_lookups_on_strand(request.direct_dns, request.node.address, false, env.check_timeout, env.dns);
    if (!(co_await std::move(resolving)).empty()) co_return true;
  }

  if (tun) {
    std::vector<asio::awaitable<bool>> checks;
    checks.push_back(dns_check(request.direct_dns, env));
    // An entry that does not parse is left out rather than failing the race.
    for (const std::string_view text : kRaceDnsServers)
      if (auto server = dns::parse_dns_server(text)) checks.push_back(dns_check(std::move(*server), env));
    auto dns_phase = first_success(std::move(checks));
    if (co_await std::move(dns_phase)) co_return true;
  } else {
    if (auto address = ip::parse_address(request.direct_dns.host))
      targets.push_back({*address, request.direct_dns.port});
    for (const std::string_view text : kRaceTcpTargets)
      if (auto target = literal_target(text)) targets.push_back(*target);
  }
  std::vector<asio::awaitable<bool>> checks;
  // The list can be empty: in tun mode with a node given by name, nothing was added above, so once
  // the DNS checks fail the race answers false without a connect.
  for (const auto& target : targets) checks.push_back(tcp_check(target, env.check_timeout, env.dns.destinations));
  auto tcp_phase = first_success(std::move(checks));
  co_return co_await std::move(tcp_phase);
}

}  // namespace

asio::awaitable<bool> connectivity_race(engine_types::ConnectRequest request, RaceEnv env) {
  // The checks share the race's plain state: they all run on one strand.
  auto racing = runtime::on_strand(race_on_strand(std::move(request), std::move(env)));
  co_return co_await std::move(racing);
}

}  // namespace net
