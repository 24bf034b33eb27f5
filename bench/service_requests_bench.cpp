// Encoding a start_full line as the desktop program sends it: a node balancing over 12 members
// with a provider's panel configuration, and sing-box options with a TUN part.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "core/pipe/protocol.hpp"
#include "desktop/service_client/service_requests.hpp"

namespace {

// Times the building and writing of one start_full request line. balanced_node and
// tun_singbox_options prepare the two inputs once, before the timed loop, so an iteration covers
// only start_full_request and request_line. member_outbound gives one shape of outbound to the
// node itself, to its balancer and to its panel configuration, which share tags that have to
// agree. Both inputs are const in the loop, so no round changes what the next one encodes.
json::Value member_outbound(int i) {
  return {{"tag", "proxy-" + std::to_string(i)},
          {"protocol", "vless"},
          {"settings",
           {{"vnext",
             {{{"address", "203.0.113." + std::to_string(i + 1)},
               {"port", 443},
               {"users", {{{"id", "b831381d-6324-4d53-ad4f-8cda48b30811"}, {"flow", "xtls-rprx-vision"}}}}}}}}},
          {"streamSettings",
           {{"network", "tcp"},
            {"security", "reality"},
            {"realitySettings", {{"serverName", "www.example.com"}, {"fingerprint", "chrome"}}}}}};
}

Node balanced_node() {
  Node n;
  n.id = "provider-1";
  n.name = "Нидерланды — балансировка";
  n.country = "NL";
  n.protocol = "vless";
  n.transport = "tcp";
  n.security = "reality";
  n.address = "203.0.113.1";
  n.port = 443;
  n.outbound = member_outbound(0);
  Balancer balancer;
  for (int i = 0; i < 12; ++i) {
    // The tag inside the outbound and the selector entry are built by the same rule and must stay
    // equal: i = 11 gives "proxy-11" in both, at address 203.0.113.12.
    balancer.outbounds.push_back(member_outbound(i));
    balancer.selector.push_back("proxy-" + std::to_string(i));
  }
  balancer.strategy = json::Value{{"type", "leastPing"}};
  balancer.observatory = json::Value{{"subjectSelector", {"proxy-"}}, {"probeInterval", "1m"}};
  auto panel = std::make_shared<PanelConfig>();
  // This is a copy, so it has to come before balancer is moved into the node below. With "direct"
  // added the panel holds 13 outbounds, the balancer 12.
  panel->outbounds = balancer.outbounds;
  panel->outbounds.push_back({{"tag", "direct"}, {"protocol", "freedom"}});
  // The 40 rules run from site0.example to site39.example and send to balancer "b", the tag that
  // panel->target names too.
  json::Value rules = json::Value::array();
  for (int i = 0; i < 40; ++i)
    rules.push_back(
        {{"type", "field"}, {"domain", {"domain:site" + std::to_string(i) + ".example"}}, {"balancerTag", "b"}});
  panel->routing = {{"domainStrategy", "IPIfNonMatch"}, {"rules", rules}};
  panel->dns = json::Value{{"servers", {"1.1.1.1", "77.88.8.8"}}};
  panel->inboundTags = {"socks-in", "dns-in"};
  panel->inbounds = {{"socks-in", InboundKind::proxy}, {"dns-in", InboundKind::dns}};
  panel->target = {PanelTargetKind::balancer, "b"};
  n.balancer = std::move(balancer);
  n.multiplier = 1.5F;
  n.panel = std::move(panel);
  return n;
}

options::SingboxOptions tun_singbox_options() {
  options::SingboxOptions s;
  s.listen = "127.0.0.1";
  s.socksPort = 10808;
  s.httpPort = 10809;
  s.probePort = 10811;
  s.tun = options::TunPart{.interfaceName = "Q58",
                           .mtu = 9000,
                           .split = options::SplitMode::bypass,
                           .apps = {"game.exe", "launcher.exe"},
                           .corePaths = {R"(C:\Program Files\Q58 VPN\cores\xray.exe)"},
                           .bypassIps = {"203.0.113.1"},
                           .games = true,
                           .ipv6 = true};
  s.remoteDns = "https://1.1.1.1/dns-query";
  s.directDns = "77.88.8.8";
  s.clashApiPort = 9090;
  // The parentheses matter: this is the count-and-character constructor, giving 64 characters.
  // With braces it would be a list of two characters.
  s.clashSecret = std::string(64, 'a');
  s.rulesDir = R"(C:\Program Files\Q58 VPN\cores\rules)";
  s.logLevel = "warn";
  s.inboundAuth = options::LocalAuth{"user", "pass"};
  s.probeAuth = options::LocalAuth{"probe", "pass"};
  return s;
}

void BM_StartFullLine(benchmark::State& state) {
  const Node node = balanced_node();
  const options::SingboxOptions options = tun_singbox_options();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string line = protocol::request_line(
        service_client::start_full_request(node, options, R"(C:\Program Files\Q58 VPN\tarvel_vpn.exe)"));
    // Each round overwrites the size, and the byte total after the loop multiplies the last one by
    // the number of iterations.
    bytes = line.size();
    benchmark::DoNotOptimize(line.data());
  }
  state.counters["line_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_StartFullLine);

}  // namespace
