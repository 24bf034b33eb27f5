/*
 * Measures how long requests through a tunnel take, and joins IPv4 and IPv6 DNS lookups into one
 * list. proxied_probe moves the request and its environment to the blocking executor, where
 * run_probe makes one or two timed requests according to the mode and reduces them to a single
 * outcome. Stopping reaches the running request through the client's cancel token. The DNS part
 * starts its lookups side by side, collects them as they finish and returns the addresses in a
 * fixed order; dns_lookup packs it as a function for other code to call.
 */
#include "desktop/net/tunnel_probe.hpp"

#include <algorithm>
#include <stop_token>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "desktop/runtime/off_thread.hpp"
#include "desktop/runtime/task_group.hpp"

namespace net {

namespace asio = boost::asio;

namespace {

using Timing = std::optional<std::uint32_t>;

// The requests of one probe, in order, on one blocking thread: clients are built and dropped
// there too. Each client ends its request once `stop` is requested.
ProbeOutcome run_probe(const ProbeRequest& request, const ProbeEnv& env, const std::stop_token& stop) {
  const auto timed = [&env](const Client& client, const std::string& url, bool head) {
    return env.timed->timed(client, url, head);
  };
  // One request on a client of its own, so no connection is carried over from an earlier call. A
  // missing proxy counts as a failure here, and the request is never sent directly.
  const auto fresh = [&]() -> Timing {
    if (!request.proxy) return std::nullopt;
    auto client = proxied_client(request.timeout, *request.proxy, env.http);
    if (!client) return std::nullopt;
    client->cancel = stop;
    return timed(*client, request.url, request.head);
  };
  switch (request.mode) {
    case ProbeMode::single: {
      const Timing t = fresh();
      // Success depends on a time being present, not on its value, so a measured 0 is still a
      // success.
      return t ? ProbeOutcome{true, *t} : ProbeOutcome{};
    }
    // Two independent tries, one after the other, and the better one counts: 120 and 80 give 80.
    // If just one succeeds its time is used, and the probe fails only when both do.
    case ProbeMode::double_: {
      const Timing first = fresh();
      const Timing second = fresh();
      if (first && second) return {true, std::min(*first, *second)};
      if (first || second) return {true, first ? *first : *second};
      return {};
    }
    case ProbeMode::warm: {
      // The proxy is handed over as an optional here, so this mode does not fail early without one
      // as the other two do.
      auto client = http_client(request.proxy, request.timeout, env.http);
      if (!client) return {};
      client->cancel = stop;
      // The second request rides the connection the first one left open, so its time leaves
      // out the connection set-up; the pool and its connection go with the client.
      client->connections = make_connection_pool();
      if (!client->connections) return {};
      const Timing first = timed(*client, request.url, request.head);
      if (!first) return {};
      const Timing second = timed(*client, request.url, request.head);
      // With 300 and then 90 the answer is 90. If the second request fails the first still proves
      // the tunnel works, so the result is a success with 300.
      return {true, second ? *second : *first};
    }
  }
  return {};
}

}  // namespace

// The offsets are shared with whoever passed them in and are dereferenced on each request, so the
// pointer must not be null.
CurlTimedRequests::CurlTimedRequests(std::shared_ptr<ClockOffsets> offsets) : offsets_(std::move(offsets)) {}

std::optional<std::uint32_t> CurlTimedRequests::timed(const Client& client, const std::string& url, bool head) const {
  return timed_request(client, url, head, *offsets_);
}

ProbeEnv program_probe_env(std::shared_ptr<ClockOffsets> offsets, asio::any_io_executor blocking) {
  return {
      .blocking = std::move(blocking), .http = {}, .timed = std::make_shared<CurlTimedRequests>(std::move(offsets))};
}

asio::awaitable<ProbeOutcome> proxied_probe(ProbeRequest request, ProbeEnv env) {
  // Copied out first because env is moved into the job in the same call, and the order in which
  // arguments are evaluated is not fixed.
  asio::any_io_executor pool = env.blocking;
  auto probing = runtime::off_thread_stoppable<ProbeOutcome>(
      std::move(pool), [request = std::move(request), env = std::move(env)](std::stop_token stop) {
        return run_probe(request, env, stop);
      });
  co_return co_await std::move(probing);
}

// Runs the A lookup and, if asked, the AAAA lookup at the same time, so the wait is that of the
// slower one and not the sum. The group uses the executor this coroutine runs on.
asio::awaitable<std::vector<ip::Address>> join_dns_lookups_on_strand(dns::DnsServer server, std::string name,
                                                                     bool with_v6, std::chrono::milliseconds timeout,
                                                                     DnsEnv env) {
  runtime::TaskGroup<std::vector<ip::Address>> group(co_await asio::this_coro::executor);
  group.spawn(0, lookup_on_strand(server, name, kDnsTypeA, timeout, env));
  if (with_v6) group.spawn(1, lookup_on_strand(server, name, kDnsTypeAaaa, timeout, env));
  std::vector<ip::Address> found[2];
  // Counts exactly as many results as lookups were started; waiting for one more would wait for an
  // event that never comes.
  for (int left = with_v6 ? 2 : 1; left > 0; --left) {
    auto next = group.next();
    auto event = co_await std::move(next);
    // The tag given at spawn picks the slot, so the order of finishing does not matter. A lookup
    // without a value leaves its slot empty, and the other's addresses are still returned.
    if (event.value) found[event.tag] = std::move(*event.value);
  }
  // IPv4 addresses come first even when the IPv6 answer arrived earlier.
  found[0].insert(found[0].end(), found[1].begin(), found[1].end());
  co_return std::move(found[0]);
}

asio::awaitable<std::vector<ip::Address>> join_dns_lookups(dns::DnsServer server, std::string name, bool with_v6,
                                                           std::chrono::milliseconds timeout, DnsEnv env) {
  auto joining = runtime::on_strand(
      join_dns_lookups_on_strand(std::move(server), std::move(name), with_v6, timeout, std::move(env)));
  co_return co_await std::move(joining);
}

// The returned function keeps its own environment and copies it for each lookup, so it can be
// called repeatedly and lookups may overlap.
net::DnsLookup dns_lookup(DnsEnv env) {
  return
      [env = std::move(env)](dns::DnsServer server, std::string name, bool want_v6, std::chrono::milliseconds timeout) {
        return join_dns_lookups(std::move(server), std::move(name), want_v6, timeout, env);
      };
}

}  // namespace net
