// Tester document build time for 500 servers, some chained through a fragment outbound.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <vector>

#include "core/engines/xray/tester.hpp"
#include "core/routing/dns.hpp"

namespace {

// Times build_test_config over 500 generated servers. Each fourth node (i = 0, 4, 8 and so on, 125
// in all) gets a dialerProxy naming "frag" and also carries the extra outbound with that tag; the
// two tests of i % 4 must stay alike, or the name would point at nothing.
Node server(int i) {
  Node n;
  n.outbound = json::Value::parse(fmt::format(
      R"({{"protocol":"vless","settings":{{"vnext":[{{"address":"s{0}.node.example","port":443,
      "users":[{{"id":"9b0c2a4e-1f3d-4c5b-8a7e-{0:012d}","encryption":"none"}}]}}]}},
      "streamSettings":{{"network":"ws","security":"tls","tlsSettings":{{"serverName":"s{0}.node.example"}},
      "wsSettings":{{"path":"/ws"}}{1}}}}})",
      i, i % 4 == 0 ? R"(,"sockopt":{"dialerProxy":"frag"})" : ""));
  if (i % 4 == 0) n.extraOutbounds.push_back(json::Value::parse(R"({"tag":"frag","protocol":"freedom"})"));
  return n;
}

void BM_TesterDocument500(benchmark::State& state) {
  std::vector<Node> nodes;
  for (int i = 0; i < 500; ++i) nodes.push_back(server(i));
  std::vector<tester::TestServer> servers;
  // Each entry takes the address of an element of nodes, so that vector must be full before this
  // loop: later growth would move the elements. Ports run from 20000 to 20499, one a server.
  for (std::size_t i = 0; i < nodes.size(); ++i) servers.emplace_back(&nodes[i], static_cast<std::uint16_t>(20000 + i));
  const dns::DnsServer dns = *dns::parse_dns_server("77.88.8.8");
  const options::LocalAuth auth{"user", "pass"};
  for (auto _ : state) benchmark::DoNotOptimize(tester::build_test_config(servers, dns, auth, {}));
}
BENCHMARK(BM_TesterDocument500)->Unit(benchmark::kMillisecond);

}  // namespace
