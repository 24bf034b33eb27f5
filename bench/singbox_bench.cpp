// The games pattern is rebuilt on every call (nothing is cached), and the TUN front with games
// and split tunnelling carries it twice: how long do both take?
#include <benchmark/benchmark.h>

#include "core/engines/singbox/singbox.hpp"
#include "core/engines/singbox/singbox_proxy.hpp"

namespace {

void BM_GameProcessRegex(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(singbox::game_process_regex());
}
BENCHMARK(BM_GameProcessRegex);

void BM_TunFrontWithGames(benchmark::State& state) {
  options::TunOptions o;
  o.socksPort = 10808;
  o.dnsPort = 10853;
  o.interfaceName = "q58";
  o.mtu = 1500;
  o.split = options::SplitMode::only;
  o.apps = {"C:\\Games\\a.exe", "C:\\Games\\b.exe", "discord"};
  o.corePaths = {"C:\\Program Files\\Q58\\cores\\xray.exe"};
  o.bypassIps = {"203.0.113.1", "2001:db8::1"};
  o.gamesPort = 10809;
  for (auto _ : state) benchmark::DoNotOptimize(singbox::build_singbox_tun_config(o));
}
BENCHMARK(BM_TunFrontWithGames);

void BM_ConvertVlessRealityOutbound(benchmark::State& state) {
  const json::Value outbound = json::Value::parse(
      R"({"protocol":"vless","settings":{"vnext":[{"address":"vpn.example","port":443,"users":[{"id":"u",
          "flow":"xtls-rprx-vision"}]}]},"streamSettings":{"network":"tcp","security":"reality",
          "realitySettings":{"publicKey":"k","shortId":"ab","serverName":"sni.example"}}})");
  for (auto _ : state) benchmark::DoNotOptimize(singbox_proxy::singbox_outbound_from_server(outbound, "proxy"));
}
BENCHMARK(BM_ConvertVlessRealityOutbound);

}  // namespace
