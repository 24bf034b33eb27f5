#include "desktop/measurements/speedtest.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "core/base/error_codes.hpp"

#include "core/import/subscription/subscription.hpp"

namespace speedtest {
namespace {

constexpr std::array<std::string_view, 6> kUdpProtocols = {"wg", "hy2", "tuic", "hysteria", "hysteria2", "wireguard"};
constexpr std::array<std::string_view, 4> kUdpTransports = {"hysteria", "kcp", "mkcp", "quic"};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool listed(std::span<const std::string_view> names, const std::string& value) {
  return std::find(names.begin(), names.end(), value) != names.end();
}

SpeedTarget target_of(const Node& node) {
  return {.name = node.name, .address = node.address, .port = node.port, .udp_only = is_udp_only(node)};
}

const Node* by_id(const std::vector<Node>& nodes, const std::optional<std::string>& id) {
  if (!id) return nullptr;
  const auto it = std::find_if(nodes.begin(), nodes.end(), [&](const Node& n) { return n.id == *id; });
  return it == nodes.end() ? nullptr : &*it;
}

}  // namespace

bool is_udp_only(const Node& node) {
  return listed(kUdpProtocols, lower(node.protocol)) || listed(kUdpTransports, lower(node.transport));
}

std::optional<SpeedTarget> choose_target(const std::vector<Node>& nodes, const std::optional<std::string>& connected_id,
                                         const std::optional<std::string>& selected_id,
                                         const std::map<std::string, std::optional<std::uint32_t>>& pings) {
  if (const Node* n = by_id(nodes, connected_id)) return target_of(*n);
  if (const Node* n = by_id(nodes, selected_id)) return target_of(*n);
  const auto latest = [&pings](const Node& n) -> std::uint32_t {
    const auto it = pings.find(n.id);
    return it != pings.end() && it->second ? *it->second : std::numeric_limits<std::uint32_t>::max();
  };
  const Node* best = nullptr;
  for (const Node* n : subscription::pick_server_pool(nodes))
    if (!best || latest(*n) < latest(*best)) best = n;
  if (!best) return std::nullopt;
  return target_of(*best);
}

std::optional<std::uint32_t> median_ms(std::vector<std::uint32_t> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string format_mbps(std::optional<std::uint64_t> bps) {
  if (!bps) return "—";
  return fmt::format("{:.1f} Мбит/с", static_cast<double>(*bps) / 1'000'000);
}

boost::asio::awaitable<DnsSample> time_direct_dns(dns::DnsServer server, std::string text, net::DnsQuery query) {
  std::vector<std::uint32_t> times;
  std::optional<std::string> error;
  for (int i = 0; i < 3; ++i) {
    auto asking = query(server);
    const net::TimedQuery got = co_await std::move(asking);
    if (got) {
      times.push_back(*got);
      continue;
    }
    if (!error) error = got.error().text();
    if (times.empty()) break;
  }
  DnsSample sample{.server = std::move(text), .ms = median_ms(std::move(times)), .error = std::nullopt};
  if (!sample.ms) sample.error = std::move(error);
  co_return sample;
}

boost::asio::awaitable<DnsSample> measure_direct_dns(std::string direct, bool auto_switch, DirectDnsProbes probes) {
  const auto parsed = dns::parse_direct_dns_server(direct);
  if (!parsed)
    co_return DnsSample{
        .server = std::move(direct), .ms = std::nullopt, .error = std::string(error_codes::code_name(parsed.error()))};
  auto timing = time_direct_dns(*parsed, direct, probes.timed);
  DnsSample sample = co_await std::move(timing);
  if (sample.ms || !auto_switch) co_return sample;
  auto searching = net::check_dns_servers(*parsed, probes.check);
  const auto found = co_await std::move(searching);
  if (!found || found->first == *parsed) co_return sample;
  auto retiming = time_direct_dns(found->first, probes.text_of(found->first), probes.timed);
  co_return co_await std::move(retiming);
}

boost::asio::awaitable<PingStats> measure_tunnel(net::LocalProxy proxy, std::string url, TunnelProbe probe,
                                                 std::shared_ptr<const platform::Clock> clock) {
  const std::int64_t deadline = clock->monotonic_ms() + kTunnelBudgetMs;
  std::vector<quality::Sample> samples;
  for (int i = 0; i < 3; ++i) {
    const std::int64_t left = deadline - clock->monotonic_ms();
    if (left < kTunnelMinLeftMs) {
      samples.push_back(std::nullopt);
      continue;
    }
    net::ProbeRequest request{.timeout = std::chrono::milliseconds(std::min(left / 2, kTunnelProbeMaxMs)),
                              .proxy = proxy,
                              .url = url,
                              .head = false,
                              .mode = net::ProbeMode::warm};
    auto probing = probe(std::move(request));
    const net::ProbeOutcome outcome = co_await std::move(probing);
    samples.push_back(outcome.ok ? quality::Sample(outcome.ms) : std::nullopt);
  }
  co_return quality::summarize_latency_samples(samples);
}

}  // namespace speedtest
