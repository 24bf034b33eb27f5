// xray document build time for a heavy node: a 12-member balancer and 200 custom rules. One
// iteration builds one document, so the time column reads as microseconds per document
// (goal: at most 100 us for BM_XrayDocument; see bench/README.md).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/engines/xray/xray.hpp"
#include "core/engines/xray/xray_parts.hpp"
#include "core/routing/dns.hpp"

namespace {

// Indexes divisible by 3 are ws with tls and the others tcp with reality, while the settings
// objects for all of these are present in each member. The index padded to twelve digits fills the
// last group of the user id, which keeps it a well-formed UUID that differs per member.
json::Value member(int i) {
  return json::Value::parse(fmt::format(
      R"({{"tag":"m-{0}","protocol":"vless","settings":{{"vnext":[{{"address":"s{0}.node.example","port":443,
      "users":[{{"id":"9b0c2a4e-1f3d-4c5b-8a7e-{0:012d}","encryption":"none","flow":"xtls-rprx-vision"}}]}}]}},
      "streamSettings":{{"network":"{1}","security":"{2}","realitySettings":{{"serverName":"www.example.com",
      "publicKey":"SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc","shortId":"6ba85179e30d4fc2","fingerprint":"chrome"}},
      "tlsSettings":{{"serverName":"s{0}.node.example","allowInsecure":true}},"wsSettings":{{"path":"/ws","host":"cdn.example"}}}}}})",
      i, i % 3 == 0 ? "ws" : "tcp", i % 3 == 0 ? "tls" : "reality"));
}

void BM_XrayDocument(benchmark::State& state) {
  Node node;
  node.address = "s0.node.example";
  node.outbound = member(0);
  node.balancer = Balancer{};
  // Tags run from m-0 to m-11, all under the m- prefix that the selector and the observatory's
  // subjectSelector name.
  for (int i = 0; i < 12; ++i) node.balancer->outbounds.push_back(member(i));
  node.balancer->selector = {"m-"};
  node.balancer->strategy = json::Value::parse(R"({"type":"leastPing"})");
  node.balancer->observatory = json::Value::parse(R"({"subjectSelector":["m-"],"probeInterval":"1m"})");

  options::XrayOptions o;
  o.listen = "127.0.0.1";
  o.route.mode = options::RoutingMode::smart;
  o.route.blockAds = true;
  // Each pass adds one proxy and one direct rule, 200 in all. Odd passes give domain rules; even
  // ones give an address range for proxy and a geosite code for direct. Even i stops at 98, so
  // 10.i.0.0/16 stays a valid range.
  for (int i = 0; i < 100; ++i) {
    o.route.customProxy.push_back(i % 2 ? fmt::format("site{}.example", i) : fmt::format("10.{}.0.0/16", i));
    o.route.customDirect.push_back(i % 2 ? fmt::format("domain:direct{}.example", i)
                                         : fmt::format("geosite:code{}", i));
  }
  o.remoteDns = *dns::parse_dns_server("https://1.1.1.1/dns-query");
  o.directDns = *dns::parse_dns_server("77.88.8.8");
  o.logLevel = "warning";
  o.dnsPort = 10853;
  o.fragment = options::FragmentRule{{"domain:slow.example"}, "tlshello", "100-200", "10-20"};
  o.socksPort = 10808;
  o.httpPort = 10809;
  o.probePort = 10810;
  o.metricsPort = 10811;

  // doc is destroyed at the end of each pass, so freeing it is part of the measured time.
  for (auto _ : state) {
    auto doc = xray::build_xray_config(node, o);
    benchmark::DoNotOptimize(doc);
  }
  state.SetLabel("one document per iteration");
}
BENCHMARK(BM_XrayDocument)->Unit(benchmark::kMicrosecond);

// Times building plus compact writing, but on a node without a balancer or custom rules, so the
// difference from BM_XrayDocument is not the cost of writing.
void BM_XrayDocumentText(benchmark::State& state) {
  Node node;
  node.address = "s0.node.example";
  node.outbound = member(0);
  options::XrayOptions o;
  o.listen = "127.0.0.1";
  o.remoteDns = *dns::parse_dns_server("https://1.1.1.1/dns-query");
  o.directDns = *dns::parse_dns_server("77.88.8.8");
  for (auto _ : state) {
    std::string text = json::write_compact(*xray::build_xray_config(node, o));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_XrayDocumentText)->Unit(benchmark::kMicrosecond);

}  // namespace
