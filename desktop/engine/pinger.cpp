/*
 * Measures delays in two ways and counts each result into an accumulator that reports a location
 * once nothing of it is outstanding. The direct way starts one probe task per endpoint and
 * collects the answers in the order they finish. The engine way expands the locations into test
 * nodes and works through a stack of index ranges, halving a range whose run fails until the
 * refused node stands alone. Both public entry points only move their arguments into a coroutine
 * on a strand, so the accumulator is not touched by two threads at once.
 */
#include "desktop/engine/pinger.hpp"

#include <utility>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "core/model/outbound.hpp"
#include "desktop/measurements/test_nodes.hpp"
#include "desktop/runtime/async_permits.hpp"
#include "desktop/runtime/off_thread.hpp"
#include "desktop/runtime/task_group.hpp"

namespace pinger {

namespace asio = boost::asio;

namespace {

bool says_wireguard(const json::Value& outbound) {
  if (!outbound.is_object()) return false;
  const auto protocol = outbound.find("protocol");
  return protocol != outbound.end() && protocol->is_string() && protocol->get<std::string>() == "wireguard";
}

// Takes everything by value: the coroutine's frame has to own the entries and callbacks across its
// suspensions.
asio::awaitable<PingMap> ping_direct_on_strand(std::vector<EndpointEntry> entries, std::chrono::milliseconds timeout,
                                               bool icmp, std::optional<dns::DnsServer> direct_dns, OnResult on_result,
                                               ProbeFn probe) {
  // The number of results to expect per id has to be known before the first one arrives: a
  // location with three endpoints is complete at its third result.
  std::vector<std::pair<std::string, std::size_t>> outstanding;
  outstanding.reserve(entries.size());
  for (const auto& entry : entries) outstanding.emplace_back(entry.id, entry.endpoints.size());
  engine::PingAccumulator accumulator(outstanding, std::move(on_result));
  // All tasks are spawned at once; this one shared set of permits is what bounds how many probe at
  // the same time.
  const auto permits = std::make_shared<runtime::AsyncPermits>(net::kLatencyProbePermits);
  const auto dns = direct_dns ? std::make_shared<const dns::DnsServer>(*direct_dns) : nullptr;
  std::size_t spawned = 0;
  {
    // The inner block ends the group before the results are read, so no task of it outlives the
    // batch.
    runtime::TaskGroup<net::LatencyResult> group(co_await asio::this_coro::executor);
    for (auto& entry : entries)
      for (auto& endpoint : entry.endpoints) {
        // The host is moved out because each endpoint is probed once; the id is copied because the
        // entry's other endpoints need it too.
        net::LatencyProbe one{entry.id, std::move(endpoint.host), endpoint.port, icmp, timeout, dns, permits};
        group.spawn(0, probe(std::move(one)));
        ++spawned;
      }
    // Receives as many times as tasks were spawned: entries with 3 and 1 endpoints give 4 rounds,
    // and no endpoints give none, so it never waits for a result that cannot come.
    for (std::size_t got = 0; got < spawned; ++got) {
      auto receiving = group.next();
      auto event = co_await std::move(receiving);
      // An abnormal end stops the collection; the group's end cancels the rest.
      if (!event.value) break;
      accumulator.add(event.value->key, event.value->ms);
    }
  }
  co_return accumulator.results();
}

}  // namespace

std::vector<ip::Endpoint> node_endpoints(const Node& node) {
  std::vector<ip::Endpoint> out;
  if (node.balancer) {
    for (const json::Value& member : node.balancer->outbounds) {
      // The limit counts endpoints kept, not members looked at: members without an endpoint or
      // repeating their neighbour use up no place.
      if (out.size() == kMaxEndpoints) break;
      auto endpoint = outbound::outbound_endpoint(member);
      if (!endpoint) continue;
      // Compares with the last kept endpoint only: members A, A, B, A give A, B, A.
      if (!out.empty() && out.back() == *endpoint) continue;
      out.push_back(std::move(*endpoint));
    }
  }
  // Keeps the answer from ever being empty, so a location has at least one endpoint to probe.
  if (out.empty()) out.push_back({node.address, node.port});
  return out;
}

// Goes from the cheapest check to the dearest. A hit in the text is not enough, as the word may
// stand in a tag or a host name, so the parsed "protocol" confirms it.
bool is_wireguard(const Node& node) {
  if (node.protocol == "wireguard") return true;
  // Most outbounds never name it: the text decides before the tree is read.
  if (node.outbound.text().find("wireguard") != std::string::npos && says_wireguard(node.outbound.tree())) return true;
  if (node.balancer)
    for (const json::Value& member : node.balancer->outbounds)
      if (says_wireguard(member)) return true;
  return false;
}

ProbeFn program_probe(net::LatencyEnv env) {
  return [env = std::move(env)](net::LatencyProbe probe) { return net::latency_probe(std::move(probe), env); };
}

asio::awaitable<PingMap> ping_direct(std::vector<EndpointEntry> entries, std::chrono::milliseconds timeout, bool icmp,
                                     std::optional<dns::DnsServer> direct_dns, OnResult on_result, ProbeFn probe) {
  auto batch = runtime::on_strand(ping_direct_on_strand(std::move(entries), timeout, icmp, std::move(direct_dns),
                                                        std::move(on_result), std::move(probe)));
  co_return co_await std::move(batch);
}

namespace {

// Depth first, left half first. With four nodes of which the third is refused: 0..4 runs twice,
// 0..2 passes, 2..4 fails and splits, 2..3 fails twice and is skipped, 3..4 passes; seven runs in
// all.
asio::awaitable<std::expected<PingMap, std::string>> ping_through_engine_on_strand(std::vector<Node> nodes,
                                                                                   OnResult on_result,
                                                                                   EngineBatchFn run, LogFn log) {
  std::vector<Node> test_nodes = measurements::collect_nodes(measurements::expand_test_nodes(nodes));
  if (test_nodes.empty()) co_return PingMap{};
  engine::PingAccumulator accumulator(test_nodes, std::move(on_result));
  // Slices as index ranges of the test nodes; the top of the stack runs next.
  struct Slice {
    std::size_t begin = 0, end = 0;
    std::size_t size() const { return end - begin; }
  };
  // Only the first slice can have this size, since both halves of a split are smaller, so
  // comparing sizes is enough to recognise the whole list.
  const std::size_t whole = test_nodes.size();
  std::vector<Slice> stack{{0, whole}};
  std::vector<std::string> skipped;
  int runs = 0;
  // Reports a failure for each node of the slice, so that a location still waiting for one of them
  // can be completed.
  const auto skip = [&](const Slice& slice) {
    for (std::size_t i = slice.begin; i < slice.end; ++i) {
      skipped.push_back(test_nodes[i].name);
      accumulator.add(test_nodes[i].id, std::nullopt);
    }
  };
  const auto split = [&](const Slice& slice) {
    if (slice.size() <= 1) {
      skip(slice);
      return;
    }
    // With two or more nodes neither half is empty, so splitting always ends: 5 nodes become 2 and
    // 3.
    const std::size_t half = slice.size() / 2;
    stack.push_back({slice.begin + half, slice.end});
    stack.push_back({slice.begin, slice.begin + half});  // pushed last, run first
  };
  // Holds the slice by reference and starts only when awaited, so it must be awaited while the
  // caller's slice lives. The nodes are copied because a rerun, a split or the log may need them
  // again.
  const auto run_slice = [&](const Slice& slice) -> asio::awaitable<std::expected<void, measurements::ProbeFailure>> {
    ++runs;
    std::vector<Node> part(test_nodes.begin() + static_cast<std::ptrdiff_t>(slice.begin),
                           test_nodes.begin() + static_cast<std::ptrdiff_t>(slice.end));
    auto running = run(std::move(part), accumulator);
    co_return co_await std::move(running);
  };
  while (!stack.empty()) {
    // A copy, because the pop and the pushes of a split would leave a reference dangling.
    const Slice slice = stack.back();
    stack.pop_back();
    // The loop still drains the stack after the limit, so that the nodes left over are reported as
    // failed. A lone node first run as number 32 may still have its rerun as number 33.
    if (runs >= kMaxEngineRuns) {
      skip(slice);
      continue;
    }
    const bool is_whole = slice.size() == whole;
    auto first_run = run_slice(slice);
    auto outcome = co_await std::move(first_run);
    if (outcome) continue;
    using Kind = measurements::ProbeFailureKind;
    // Slices in between get no second try, as their halves are run anyway. If the rerun fails in
    // another way, the switch below judges that newer error.
    if (outcome.error().kind == Kind::engine_error && (slice.size() == 1 || is_whole)) {
      // Once more at once, past the limit if need be; a second engine error always splits.
      auto rerun = run_slice(slice);
      outcome = co_await std::move(rerun);
      if (outcome) continue;
      if (outcome.error().kind == Kind::engine_error) {
        split(slice);
        continue;
      }
    }
    switch (outcome.error().kind) {
      case Kind::engine_error: split(slice); break;
      case Kind::start_failed:
        // When the whole list cannot start, halving would not help, so the call ends with the
        // error. A list of one node counts as whole and ends here too instead of being skipped.
        if (is_whole) co_return std::unexpected(measurements::probe_error_text(outcome.error()));
        skip(slice);
        break;
      case Kind::timed_out:
        if (is_whole) co_return std::unexpected(measurements::probe_error_text(outcome.error()));
        // A lone node cut from a longer list is skipped here, since a slice of one cannot be
        // halved.
        split(slice);
        break;
    }
  }
  if (!skipped.empty() && log)
    log(fmt::format("Пинг через прокси: ядро не принимает локации, они пропущены: {}", fmt::join(skipped, ", ")));
  co_return accumulator.results();
}

}  // namespace

asio::awaitable<std::expected<PingMap, std::string>> ping_through_engine(std::vector<Node> nodes, OnResult on_result,
                                                                         EngineBatchFn run, LogFn log) {
  // The runs' probe groups keep to one strand.
  auto batches = runtime::on_strand(
      ping_through_engine_on_strand(std::move(nodes), std::move(on_result), std::move(run), std::move(log)));
  co_return co_await std::move(batches);
}

void merge_ping_maps(PingMap& into, PingMap&& from) {
  // The newer entry wins even when it is a failure: 40 ms in `into` and none in `from` leave none.
  for (auto& [id, delay] : from) into.insert_or_assign(id, delay);
  from.clear();
}

}  // namespace pinger
