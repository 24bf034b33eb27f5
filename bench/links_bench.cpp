// Share-link parsing speed: links per second over a realistic mix of every scheme.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/import/links.hpp"
#include "core/import/wireguard.hpp"

namespace {

// 10,000 links as a subscription would carry them: mostly vless/REALITY and trojan, some
// vmess, Shadowsocks, Hysteria2 and WireGuard, with flags and multipliers in the names.
std::vector<std::string> make_links() {
  constexpr const char* kVmess =
      "vmess://eyJ2IjogIjIiLCAicHMiOiAiVG9reW8iLCAiYWRkIjogInZtLmV4YW1wbGUiLCAicG9ydCI6IDQ0MywgImlkIjogIjExMTExMTEx"
      "LTIyMjItMzMzMy00NDQ0LTU1NTU1NTU1NTU1NSIsICJhaWQiOiAiYWJjIiwgInNjeSI6ICIiLCAibmV0IjogIndzIiwgInBhdGgiOiAiL3dz"
      "IiwgImhvc3QiOiAiY2RuLmV4YW1wbGUiLCAidGxzIjogInRscyJ9";
  std::vector<std::string> out;
  out.reserve(10000);
  for (int i = 0; out.size() < 10000; ++i) {
    const int a = i % 250 + 1;
    switch (i % 10) {
      case 0:
      case 1:
      case 2:
        out.push_back(fmt::format(
            "vless://9b0c2a4e-1f3d-4c5b-8a7e-{:012d}@s{}.node.example:443?type=tcp&security=reality&sni=www.example.com"
            "&fp=chrome&pbk=SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc&sid=6ba85179e30d4fc2&flow=xtls-rprx-vision"
            "#%F0%9F%87%A9%F0%9F%87%AA%20Frankfurt%20{}%20%7C%20x1.5",
            i, a, a));
        break;
      case 3:
        out.push_back(fmt::format(
            "vless://9b0c2a4e-1f3d-4c5b-8a7e-{:012d}@203.0.113.{}:8443?type=ws&security=tls&path=%2Fws%3Fed%3D2048"
            "&host=cdn{}.example&sni=cdn{}.example&alpn=h2,http/1.1#%F0%9F%87%B3%F0%9F%87%B1%20Amsterdam%20WS",
            i, a, a, a));
        break;
      case 4:
        out.push_back(
            fmt::format("trojan://p{}ssw0rd@t{}.node.example:443?type=grpc&serviceName=grpc{}&sni=t.example"
                        "#%F0%9F%87%AB%F0%9F%87%AE%20Helsinki%20{}",
                        i, a, a, a));
        break;
      case 5:
        out.push_back(
            fmt::format("trojan://p{}@198.51.100.{}:443?type=xhttp&mode=packet-up&path=%2Fx#Trojan%20{}", i, a, a));
        break;
      case 6: out.push_back(kVmess); break;
      case 7:
        out.push_back(fmt::format("ss://YWVzLTEyOC1nY206dGVzdA@ss{}.node.example:{}#%F0%9F%87%BA%F0%9F%87%B8%20SS%20{}",
                                  a, 8000 + a, a));
        break;
      case 8:
        out.push_back(
            fmt::format("hy2://auth{}@hy{}.node.example:20000-30000,443/?sni=hy.example&obfs=salamander"
                        "&obfs-password=secret{}#Hysteria%20{}",
                        i, a, a, a));
        break;
      case 9:
        out.push_back(fmt::format(
            "wireguard://AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8@198.51.100.{}:51820?publickey="
            "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8&address=10.8.0.{}/32&mtu=1280&reserved=1,2,3#WG%20{}",
            a, a, a));
        break;
    }
  }
  return out;
}

// Parses every link of the list once an iteration.
void parse_each(benchmark::State& state, const std::vector<std::string>& links_list) {
  for (auto _ : state) {
    std::size_t nodes = 0;
    for (const std::string& link : links_list) nodes += links::parse_link(link).has_value();
    benchmark::DoNotOptimize(nodes);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * links_list.size()));
}

void BM_ParseMixedLinks(benchmark::State& state) { parse_each(state, make_links()); }
BENCHMARK(BM_ParseMixedLinks)->Unit(benchmark::kMillisecond);

// The mix the goal names: the vless and trojan links of the list above, nothing else.
void BM_ParseVlessTrojanLinks(benchmark::State& state) {
  std::vector<std::string> links_list;
  for (std::string& link : make_links())
    if (link.starts_with("vless://") || link.starts_with("trojan://")) links_list.push_back(std::move(link));
  parse_each(state, links_list);
}
BENCHMARK(BM_ParseVlessTrojanLinks)->Unit(benchmark::kMillisecond);

// The floor under BM_ParseMixedLinks: the same links as one pasted text, split into line views,
// each touched.
void BM_SplitMixedLinks(benchmark::State& state) {
  std::string pasted;
  for (const std::string& link : make_links()) pasted.append(link).push_back('\n');
  std::size_t lines = 0;
  for (auto _ : state) {
    lines = 0;
    std::size_t touched = 0;
    for (std::string_view rest = pasted; !rest.empty();) {
      const std::size_t nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      touched += line.size() + static_cast<unsigned char>(line.front());
      ++lines;
    }
    benchmark::DoNotOptimize(touched);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines));
}
BENCHMARK(BM_SplitMixedLinks)->Unit(benchmark::kMillisecond);

// What the results alone cost: the nodes BM_ParseMixedLinks makes, copied and freed. Their
// outbound trees allocate every object, member and text on their own.
void BM_CopyMixedNodes(benchmark::State& state) {
  std::vector<Node> nodes;
  for (const std::string& link : make_links())
    if (auto node = links::parse_link(link)) nodes.push_back(std::move(*node));
  for (auto _ : state) {
    std::size_t ports = 0;
    for (const Node& node : nodes) {
      const Node copy = node;
      ports += copy.port;
    }
    benchmark::DoNotOptimize(ports);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * nodes.size()));
}
BENCHMARK(BM_CopyMixedNodes)->Unit(benchmark::kMillisecond);

void BM_ParseWireguardFile(benchmark::State& state) {
  const std::string conf =
      "[Interface]\nPrivateKey = AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\nAddress = 10.8.0.2/24, fd00::2/64\n"
      "DNS = 1.1.1.1, 8.8.8.8\nMTU = 1280\n\n[Peer]\nPublicKey = ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=\n"
      "Endpoint = 198.51.100.7:51820\nAllowedIPs = 0.0.0.0/0, ::/0\nPersistentKeepalive = 25\n";
  for (auto _ : state) {
    auto parsed = wireguard::parse_wireguard_conf(conf);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseWireguardFile);

}  // namespace
