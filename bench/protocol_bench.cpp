// Reading service-pipe requests: a start_full line just under the 1 MiB line limit (a balancing
// node with a complete configuration and long rule lists) and a status line.
#include <benchmark/benchmark.h>

#include <string>

#include "core/base/json/json.hpp"
#include "core/pipe/protocol.hpp"

namespace {

constexpr std::size_t kLineLimit = 1024 * 1024;

json::Value outbound(int i) {
  return {{"tag", "proxy-" + std::to_string(i)},
          {"protocol", "vless"},
          {"settings",
           {{"vnext",
             {{{"address", "203.0.113." + std::to_string(i % 250)},
               {"port", 443},
               {"users", {{{"id", "b831381d-6324-4d53-ad4f-8cda48b30811"}, {"flow", "xtls-rprx-vision"}}}}}}}}},
          {"streamSettings", {{"network", "tcp"}, {"security", "reality"}}}};
}

// A start_full line whose node balances over `n` outbounds, with `n` rules in each list.
std::string start_full_line(int n) {
  json::Value members = json::Value::array(), selector = json::Value::array(), rules = json::Value::array();
  json::Value direct = json::Value::array(), proxy = json::Value::array();
  for (int i = 0; i < n; ++i) {
    members.push_back(outbound(i));
    selector.push_back("proxy-" + std::to_string(i));
    rules.push_back(
        {{"type", "field"}, {"domain", {"domain:site" + std::to_string(i) + ".example"}}, {"balancerTag", "balancer"}});
    direct.push_back("domain:direct" + std::to_string(i) + ".example");
    proxy.push_back("198.51.100." + std::to_string(i % 250) + "/32");
  }
  const json::Value node = {
      {"id", "n1"},
      {"name", "Сервер"},
      {"country", "nl"},
      {"protocol", "vless"},
      {"transport", "tcp"},
      {"security", "reality"},
      {"address", "203.0.113.5"},
      {"port", 443},
      {"outbound", outbound(0)},
      {"balancer", {{"outbounds", members}, {"selector", selector}, {"strategy", {{"type", "leastPing"}}}}},
      {"multiplier", 1.5},
      {"panel",
       {{"outbounds", members},
        {"routing", {{"rules", rules}}},
        {"inboundTags", {"socks-in"}},
        {"inbounds", {{{"tag", "socks-in"}, {"kind", "proxy"}}}},
        {"target", {{"kind", "balancer"}, {"tag", "balancer"}}}}}};
  const json::Value options = {{"listen", "127.0.0.1"},
                               {"socksPort", 10808},
                               {"httpPort", 10809},
                               {"probePort", 10810},
                               {"tun", nullptr},
                               {"route",
                                {{"mode", "smart"},
                                 {"blockAds", true},
                                 {"customDirect", direct},
                                 {"customProxy", proxy},
                                 {"callsViaVpn", true}}},
                               {"remoteDns", "https://1.1.1.1/dns-query"},
                               {"directDns", "77.88.8.8"},
                               {"ipMode", "ipv4"},
                               {"clashApiPort", 9090},
                               {"clashSecret", ""},
                               {"rulesDir", "C:\\rules"},
                               {"logLevel", "warn"},
                               {"inboundAuth", nullptr},
                               {"probeAuth", nullptr},
                               {"fragment", nullptr}};
  return json::write_compact({{"cmd", "start_full"}, {"node", node}, {"options", options}});
}

// The largest such line under the limit: the size grows almost linearly with `n`.
std::string large_start_full() {
  const std::size_t small = start_full_line(64).size(), larger = start_full_line(128).size();
  const std::size_t per_step = (larger - small) / 64;
  int n = 64 + static_cast<int>((kLineLimit - small) / per_step);
  std::string line = start_full_line(n);
  while (line.size() > kLineLimit) {
    n -= static_cast<int>((line.size() - kLineLimit) / per_step) + 1;
    line = start_full_line(n);
  }
  return line;
}

void BM_ParseStartFullNearLimit(benchmark::State& state) {
  const std::string line = large_start_full();
  if (!protocol::parse_request(line)) state.SkipWithError("the sample line does not read");
  for (auto _ : state) benchmark::DoNotOptimize(protocol::parse_request(line));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
  state.counters["line_bytes"] = static_cast<double>(line.size());
}
BENCHMARK(BM_ParseStartFullNearLimit)->Unit(benchmark::kMillisecond);

void BM_ParseStatus(benchmark::State& state) {
  const std::string line = R"({"cmd":"status"})";
  for (auto _ : state) benchmark::DoNotOptimize(protocol::parse_request(line));
}
BENCHMARK(BM_ParseStatus);

}  // namespace
