#pragma once
// The batch drivers of a ping round: direct probes of every server endpoint of the locations, and
// temporary-engine runs over slices of the locations that halve around a location the engine
// refuses. Both count each result into an accumulator that publishes a location as soon as all
// of its probes are in.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/ip.hpp"
#include "core/model/node.hpp"
#include "core/routing/dns.hpp"
#include "desktop/engine/probe_runner.hpp"
#include "desktop/measurements/auto_select.hpp"
#include "desktop/net/latency_probe.hpp"

namespace pinger {

using PingMap = std::map<std::string, std::optional<std::uint32_t>>;
using OnResult = engine::PingAccumulator::OnResult;

// A location's endpoints: at most this many balancer members are probed.
inline constexpr std::size_t kMaxEndpoints = 8;
// One ping call starts at most this many temporary-engine runs (and one rerun past it).
inline constexpr int kMaxEngineRuns = 32;

struct EndpointEntry {
  std::string id;
  std::vector<ip::Endpoint> endpoints;
};

// The balancer members' endpoints in order (at most 8, one equal to the one just before dropped);
// the location's own address and port when no member yields one.
std::vector<ip::Endpoint> node_endpoints(const Node& node);
// Its protocol, its outbound's or a balancer member's "protocol" is "wireguard".
bool is_wireguard(const Node& node);

// One probe, as net::latency_probe runs it; tests script it.
using ProbeFn = std::function<boost::asio::awaitable<net::LatencyResult>(net::LatencyProbe)>;
ProbeFn program_probe(net::LatencyEnv env);

// Probes every endpoint of every entry, 16 at a time, and answers one delay per location (the
// smallest of its endpoints', none when all failed). A probe task that ends abnormally ends the
// collection: the locations still outstanding get nothing from this batch.
boost::asio::awaitable<PingMap> ping_direct(std::vector<EndpointEntry> entries, std::chrono::milliseconds timeout,
                                            bool icmp, std::optional<dns::DnsServer> direct_dns, OnResult on_result,
                                            ProbeFn probe);

// One temporary-engine run over a slice of test nodes, reporting each into the accumulator; the
// program's is engine::ping_via_tester with the folder, settings and direct server.
using EngineBatchFn = std::function<boost::asio::awaitable<std::expected<void, measurements::ProbeFailure>>(
    std::vector<Node> slice, engine::PingAccumulator& into)>;
using LogFn = std::function<void(std::string line)>;

// Runs slices of the test nodes until every one is measured or skipped: an engine error reruns a
// lone node or the whole list once, else halves the slice; a start failure or a time-out of the
// whole list is the answer's error; past 32 runs the rest is skipped. Skipped locations fail and
// are named in one log line.
boost::asio::awaitable<std::expected<PingMap, std::string>> ping_through_engine(std::vector<Node> nodes,
                                                                                OnResult on_result, EngineBatchFn run,
                                                                                LogFn log);

// Moves every entry of `from` into `into`, replacing entries of the same id.
void merge_ping_maps(PingMap& into, PingMap&& from);

}  // namespace pinger
