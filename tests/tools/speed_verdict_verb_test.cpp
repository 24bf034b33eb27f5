// The speed verdict's rules, one row each, through `q58-core speed-verdict`: the measurements of a
// healthy connected run with one thing changed, and the whole verdict that follows.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/json/json.hpp"
#include "core/checks/speed_measurements.hpp"
#include "support/paths.hpp"
#include "tools/run_tool.hpp"

namespace {

using speedtest::PingStats;
using speedtest::SpeedMeasurements;

// The average doubles as the minimum. Leaving out the times describes a host that gave no reply,
// as in stats(5, 0), and stats(0, 0) stands for one that was never probed.
PingStats stats(std::uint32_t sent, std::uint32_t received, std::optional<std::uint32_t> avg = std::nullopt,
                std::optional<std::uint32_t> jitter = std::nullopt) {
  return {.sent = sent, .received = received, .avgMs = avg, .minMs = avg, .jitterMs = jitter};
}

// Nothing wrong: all_good, no notes, no actions.
SpeedMeasurements healthy() {
  // Each row changes this record, so every value must stay on the fine side of every limit tested
  // below; otherwise unrelated rows would gain notes or a different primary.
  SpeedMeasurements m;
  m.connected = true;
  m.nodeName = "node";
  m.gateway = "192.0.2.1";
  m.local = stats(6, 6, 2, 1);
  m.internet = {{"search.example", stats(5, 5, 20, 2)}, {"198.51.100.1", stats(5, 5, 25, 2)}};
  m.server = stats(5, 5, 60, 5);
  m.dnsDirect = {.server = "198.51.100.53", .ms = 20, .error = std::nullopt};
  m.dnsSystem = {.server = "system", .ms = 10, .error = std::nullopt};
  m.tunnel = stats(3, 3, 100, 5);
  // With 45,000,000 through the VPN the ratio is 0.9, clear of the 0.5 and 0.7 limits and of the
  // 1.3 that counts as faster. Both speeds are above 10,000,000, and both downloads name the same
  // host, so no note about different hosts appears.
  m.downloadDirect = {
      .host = "speed.example", .bps = 50'000'000, .bytes = 40'000'000, .error = std::nullopt, .url = std::nullopt};
  m.downloadVpn = speedtest::DownloadSample{
      .host = "speed.example", .bps = 45'000'000, .bytes = 35'000'000, .error = std::nullopt, .url = std::nullopt};
  m.tcpWindow = speedtest::TcpWindow::normal;
  return m;
}

// Not connected: no tunnel, no VPN download.
void disconnect(SpeedMeasurements& m) {
  // The server's pings stay in the record, which lets a row show that they are ignored while not
  // connected.
  m.connected = false;
  m.tunnel.reset();
  m.downloadVpn.reset();
}

void direct_bps(SpeedMeasurements& m, std::optional<std::uint64_t> bps) {
  // No speed also sets an error, as a failed download would have. A given speed does not clear an
  // earlier error, which is fine as long as each row starts from the healthy record.
  m.downloadDirect.bps = bps;
  if (!bps) m.downloadDirect.error = "timeout";
}

void vpn_bps(SpeedMeasurements& m, std::optional<std::uint64_t> bps) {
  // Needs a VPN download in the record, so it must not be called after disconnect(), which removes
  // it.
  m.downloadVpn->bps = bps;
  if (!bps) m.downloadVpn->error = "timeout";
}

void both_hosts(SpeedMeasurements& m, PingStats s) {
  // Changes every host, because the rules look at the best one: a single bad host would be hidden
  // by the healthy other.
  for (auto& h : m.internet) h.stats = s;
}

// The window cap world: not connected, both internet hosts at 200 ms (cap 5,242,800 bit/s, fitting
// 1,747,600 to 7,864,200), the direct download at `bps`.
void window_world(SpeedMeasurements& m, std::uint64_t bps, std::optional<speedtest::TcpWindow> window) {
  // The figures come from one product: 5,242,800 bit/s over 0.2 s is 1,048,560 bits per round
  // trip. A third of the cap is 1,747,600 and one and a half caps are 7,864,200; a speed between
  // the two, ends included, is put down to the window. At 200 ms the internet is also past the 150
  // ms limit, so every row built on this carries the latency note.
  disconnect(m);
  both_hosts(m, stats(5, 5, 200, 2));
  direct_bps(m, bps);
  m.tcpWindow = window;
}

// The change is applied to a fresh healthy record, and the verdict is the tool's complete output,
// closing line feed included.
struct Case {
  std::string_view name;
  std::function<void(SpeedMeasurements&)> change;
  std::string verdict;
};

// Notes and actions are passed as ready JSON text, quotes and commas included, and are pasted
// between the brackets. Their order therefore counts: the same notes in another order fail the
// row.
std::string verdict(std::string_view primary, std::string_view notes = "", std::string_view actions = "") {
  return std::string(R"({"primary":")") + std::string(primary) + R"(","notes":[)" + std::string(notes) +
         R"(],"actions":[)" + std::string(actions) + "]}\n";
}

using speedtest::TcpWindow;

// Built once, on the first call. The test goes through the list twice, first for the inputs and
// then for the answers, and relies on both passes seeing the same rows in the same order.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"healthy", [](SpeedMeasurements&) {}, verdict("all_good")},
      // Gateway: loss 0.2, avg above 29, jitter 20.
      {"gateway avg 29", [](SpeedMeasurements& m) { m.local = stats(6, 6, 29, 1); }, verdict("all_good")},
      {"gateway avg 30", [](SpeedMeasurements& m) { m.local = stats(6, 6, 30, 1); }, verdict("local_network")},
      {"gateway jitter 19", [](SpeedMeasurements& m) { m.local = stats(6, 6, 2, 19); }, verdict("all_good")},
      {"gateway jitter 20", [](SpeedMeasurements& m) { m.local = stats(6, 6, 2, 20); }, verdict("local_network")},
      {"gateway lost 1 of 6", [](SpeedMeasurements& m) { m.local = stats(6, 5, 2, 1); }, verdict("all_good")},
      {"gateway lost 2 of 6", [](SpeedMeasurements& m) { m.local = stats(6, 4, 2, 1); }, verdict("local_network")},
      {"gateway silent, internet answers", [](SpeedMeasurements& m) { m.local = stats(6, 0); },
       verdict("all_good", R"("gateway_silent")")},
      {"gateway silent, internet dead, no direct speed",
       [](SpeedMeasurements& m) {
         // All three changes are needed. A silent gateway alone is only a note, as the row above
         // shows; it becomes the primary once nothing beyond it answers and no direct speed
         // exists. The gateway_silent note is then left out.
         m.local = stats(3, 0);
         both_hosts(m, stats(5, 0));
         direct_bps(m, std::nullopt);
       },
       verdict("local_network")},
      {"gateway fine, internet dead, no direct speed",
       [](SpeedMeasurements& m) {
         // The gateway still answers in 2 ms, so the fault lies beyond it. The direct speed has to
         // go as well: in the next row the pings are just as dead, but the working download is
         // enough for all_good.
         both_hosts(m, stats(5, 0));
         direct_bps(m, std::nullopt);
       },
       verdict("no_internet")},
      {"internet lost but the direct download worked", [](SpeedMeasurements& m) { both_hosts(m, stats(5, 0)); },
       verdict("all_good")},
      {"no gateway", [](SpeedMeasurements& m) { m.local.reset(); }, verdict("all_good", R"("no_gateway")")},
      // Internet: loss 0.3 of the best host, avg 150.
      {"internet loss 0.2", [](SpeedMeasurements& m) { both_hosts(m, stats(5, 4, 20, 2)); }, verdict("all_good")},
      {"internet loss 0.4", [](SpeedMeasurements& m) { both_hosts(m, stats(5, 3, 20, 2)); }, verdict("provider_slow")},
      {"internet loss noted under another primary",
       [](SpeedMeasurements& m) {
         // Losing 2 of 5 is 0.4, over the 0.3 limit, and would make provider_slow the primary. The
         // gateway's 30 ms comes first, so the loss moves to the notes.
         both_hosts(m, stats(5, 3, 20, 2));
         m.local = stats(6, 6, 30, 1);
       },
       verdict("local_network", R"("internet_loss")")},
      {"the best host is the one with less loss",
       [](SpeedMeasurements& m) { m.internet[0].stats = stats(5, 3, 20, 2); }, verdict("all_good")},
      {"internet avg 149", [](SpeedMeasurements& m) { both_hosts(m, stats(5, 5, 149, 2)); }, verdict("all_good")},
      {"internet avg 150", [](SpeedMeasurements& m) { both_hosts(m, stats(5, 5, 150, 2)); },
       verdict("all_good", R"("internet_latency")")},
      {"the best host is the one with the lower avg",
       [](SpeedMeasurements& m) { m.internet[0].stats = stats(5, 5, 160, 2); }, verdict("all_good")},
      {"a host without avg never becomes the best",
       [](SpeedMeasurements& m) {
         // The second host sent nothing and so has no loss to show. If it could be chosen, the
         // first host's 160 ms would go unnoticed and the note would be missing.
         m.internet[0].stats = stats(5, 5, 160, 2);
         m.internet[1].stats = stats(0, 0);
       },
       verdict("all_good", R"("internet_latency")")},
      // Server (connected, not TUN): avg 150, jitter 40, loss 0.3.
      {"server avg 149", [](SpeedMeasurements& m) { m.server = stats(5, 5, 149, 5); }, verdict("all_good")},
      {"server avg 150", [](SpeedMeasurements& m) { m.server = stats(5, 5, 150, 5); },
       verdict("all_good", R"("server_far")", R"("other_location")")},
      {"server jitter 39", [](SpeedMeasurements& m) { m.server = stats(5, 5, 60, 39); }, verdict("all_good")},
      {"server jitter 40", [](SpeedMeasurements& m) { m.server = stats(5, 5, 60, 40); },
       verdict("all_good", R"("server_jitter")")},
      {"server loss 0.2", [](SpeedMeasurements& m) { m.server = stats(5, 4, 60, 5); }, verdict("all_good")},
      {"server loss 0.4", [](SpeedMeasurements& m) { m.server = stats(5, 3, 60, 5); },
       verdict("all_good", R"("server_loss")", R"("other_location")")},
      {"server silent", [](SpeedMeasurements& m) { m.server = stats(5, 0); },
       verdict("all_good", R"("server_loss")", R"("other_location")")},
      {"no VPN speed and a far server",
       [](SpeedMeasurements& m) {
         // Neither change is enough alone: a far server gives all_good with a note, and so does a
         // missing VPN speed, as the next row shows. Together they put the blame on the route to
         // the server.
         m.server = stats(5, 5, 150, 5);
         vpn_bps(m, std::nullopt);
       },
       verdict("server_route", R"("server_far","download_failed")", R"("other_location")")},
      {"no VPN speed, route fine", [](SpeedMeasurements& m) { vpn_bps(m, std::nullopt); },
       verdict("all_good", R"("download_failed")")},
      // Tunnel: avg 500, loss 0.3, silent.
      {"tunnel avg 499", [](SpeedMeasurements& m) { m.tunnel = stats(3, 3, 499, 5); }, verdict("all_good")},
      {"tunnel avg 500", [](SpeedMeasurements& m) { m.tunnel = stats(3, 3, 500, 5); },
       verdict("all_good", R"("tunnel_slow")")},
      {"one tunnel probe of three failed", [](SpeedMeasurements& m) { m.tunnel = stats(3, 2, 100, 5); },
       verdict("all_good", R"("tunnel_slow")")},
      {"tunnel dead, no VPN speed, server loss",
       [](SpeedMeasurements& m) {
         // The dead tunnel and the missing VPN speed make the primary; with a working VPN download
         // the next row is all_good without even a tunnel note. The server's loss of 0.4 adds its
         // own note and puts other_location after reconnect. The failed download is not noted
         // again.
         m.tunnel = stats(3, 0);
         vpn_bps(m, std::nullopt);
         m.server = stats(5, 3, 60, 5);
       },
       verdict("vpn_unreachable", R"("server_loss")", R"("reconnect","other_location")")},
      {"tunnel dead but the VPN download worked", [](SpeedMeasurements& m) { m.tunnel = stats(3, 0); },
       verdict("all_good")},
      // Speeds: vpn ÷ direct below 0.5, or below 0.7 under 5,000,000; 1.3 faster.
      {"ratio 0.5 at 5,000,000",
       [](SpeedMeasurements& m) {
         // Exactly on both edges: the ratio is 0.5, which is not below 0.5, and 5,000,000 is not
         // under 5,000,000, so the stricter 0.7 does not apply. The direct speed of 10,000,000 is
         // not yet slow.
         direct_bps(m, 10'000'000);
         vpn_bps(m, 5'000'000);
       },
       verdict("all_good")},
      {"ratio 0.5 under 5,000,000",
       [](SpeedMeasurements& m) {
         // The ratio is still exactly 0.5, but the VPN speed is now one below 5,000,000, so 0.7 is
         // the limit and the server is blamed. The direct speed has also dropped under 10,000,000,
         // hence the direct_slow note.
         direct_bps(m, 9'999'998);
         vpn_bps(m, 4'999'999);
       },
       verdict("server_overloaded", R"("direct_slow")", R"("other_location")")},
      {"ratio under 0.5", [](SpeedMeasurements& m) { vpn_bps(m, 24'000'000); },
       verdict("server_overloaded", "", R"("other_location")")},
      {"ratio 0.7 under 5,000,000",
       [](SpeedMeasurements& m) {
         // 4,200,000 ÷ 6,000,000 is 0.7, which is not below the limit. The server is cleared, and
         // the slow direct line becomes the primary.
         direct_bps(m, 6'000'000);
         vpn_bps(m, 4'200'000);
       },
       verdict("provider_slow")},
      {"ratio 0.69 under 5,000,000",
       [](SpeedMeasurements& m) {
         // 4,140,000 ÷ 6,000,000 is 0.69, just below the limit. The server takes the primary, and
         // the slow direct line is left as a note.
         direct_bps(m, 6'000'000);
         vpn_bps(m, 4'140'000);
       },
       verdict("server_overloaded", R"("direct_slow")", R"("other_location")")},
      {"slow VPN over a bad route",
       [](SpeedMeasurements& m) {
         // 20,000,000 ÷ 50,000,000 is 0.4, which alone would mean an overloaded server. The jitter
         // of 40 is a finding about the route, and that explanation wins.
         vpn_bps(m, 20'000'000);
         m.server = stats(5, 5, 60, 40);
       },
       verdict("server_route", R"("server_jitter")", R"("other_location")")},
      {"ratio 1.29", [](SpeedMeasurements& m) { vpn_bps(m, 64'500'000); }, verdict("all_good")},
      {"ratio 1.3", [](SpeedMeasurements& m) { vpn_bps(m, 65'000'000); }, verdict("all_good", R"("vpn_faster")")},
      {"direct slow, VPN much faster",
       [](SpeedMeasurements& m) {
         // The VPN runs at 2.5 times the direct speed and above 10,000,000, so the slow direct
         // line is only noted and the primary stays all_good.
         direct_bps(m, 8'000'000);
         vpn_bps(m, 20'000'000);
       },
       verdict("all_good", R"("direct_slow","vpn_faster")")},
      {"direct slow, VPN much faster, DNS slow",
       [](SpeedMeasurements& m) {
         // The speeds are those of the row above. Since they leave the primary free, the DNS
         // answer of 400 ms takes it, and its cause still appears among the notes, between the two
         // about speed.
         direct_bps(m, 8'000'000);
         vpn_bps(m, 20'000'000);
         m.dnsDirect.ms = 400;
       },
       verdict("dns_slow", R"("direct_slow","dns_direct_slow","vpn_faster")", R"("change_direct_dns")")},
      {"direct slow, VPN faster but under 10,000,000",
       [](SpeedMeasurements& m) {
         // Also faster, at 1.5 times the direct speed, but 9,000,000 is not enough to excuse the
         // slow line: provider_slow stays the primary, and vpn_faster is a note.
         direct_bps(m, 6'000'000);
         vpn_bps(m, 9'000'000);
       },
       verdict("provider_slow", R"("vpn_faster")")},
      {"different hosts", [](SpeedMeasurements& m) { m.downloadVpn->host = "other.example"; },
       verdict("all_good", R"("different_hosts")")},
      // DNS: 300 fine, 301 slow, none failed.
      {"direct DNS 300", [](SpeedMeasurements& m) { m.dnsDirect.ms = 300; }, verdict("all_good")},
      {"direct DNS 301", [](SpeedMeasurements& m) { m.dnsDirect.ms = 301; },
       verdict("dns_slow", R"("dns_direct_slow")", R"("change_direct_dns")")},
      {"direct DNS failed",
       [](SpeedMeasurements& m) { m.dnsDirect = {.server = "198.51.100.53", .ms = std::nullopt, .error = "timeout"}; },
       verdict("dns_slow", R"("dns_direct_failed")", R"("change_direct_dns")")},
      {"system DNS 300", [](SpeedMeasurements& m) { m.dnsSystem.ms = 300; }, verdict("all_good")},
      {"system DNS 301", [](SpeedMeasurements& m) { m.dnsSystem.ms = 301; },
       verdict("dns_slow", R"("dns_system_slow")")},
      {"system DNS failed",
       [](SpeedMeasurements& m) { m.dnsSystem = {.server = "system", .ms = std::nullopt, .error = "timeout"}; },
       verdict("dns_slow", R"("dns_system_failed")")},
      // TUN: no internet or server facts; the system resolver's action.
      {"TUN ignores internet and server",
       [](SpeedMeasurements& m) {
         // Without TUN these values would give findings: a loss of 0.4 at 200 ms, and a server
         // that never replies. With it they leave nothing but the note that latency was not
         // measured.
         m.tun = true;
         both_hosts(m, stats(5, 3, 200, 2));
         m.server = stats(5, 0);
       },
       verdict("all_good", R"("tun_latency_unmeasured")")},
      {"TUN with system DNS 300",
       [](SpeedMeasurements& m) {
         // The limit for the system resolver is the same as without TUN: 300 is still fine.
         m.tun = true;
         m.dnsSystem.ms = 300;
       },
       verdict("all_good", R"("tun_latency_unmeasured")")},
      {"TUN with system DNS 301",
       [](SpeedMeasurements& m) {
         // The same 301 ms without TUN suggests no action; here it leads to the remote DNS
         // setting.
         m.tun = true;
         m.dnsSystem.ms = 301;
       },
       verdict("dns_slow", R"("tun_latency_unmeasured","dns_system_slow")", R"("change_remote_dns")")},
      // Not connected.
      {"not connected, direct 8,000,000",
       [](SpeedMeasurements& m) {
         // There is no VPN speed to compare with, so the slow direct line is judged alone. Being
         // disconnected adds its own note and the connect action.
         disconnect(m);
         direct_bps(m, 8'000'000);
       },
       verdict("provider_slow", R"("not_connected")", R"("connect")")},
      {"not connected, the server's loss is no finding",
       [](SpeedMeasurements& m) {
         // Loss 0.4, 200 ms and jitter 50 are each past a server limit, yet none shows up, because
         // the server is judged only while connected.
         disconnect(m);
         m.server = stats(5, 3, 200, 50);
       },
       verdict("all_good", R"("not_connected")", R"("connect")")},
      {"not connected, internet dead",
       [](SpeedMeasurements& m) {
         // The one disconnected result here without the connect action: with no internet,
         // connecting would not help.
         disconnect(m);
         both_hosts(m, stats(5, 0));
         direct_bps(m, std::nullopt);
       },
       verdict("no_internet", R"("not_connected")")},
      {"no download gave a speed",
       [](SpeedMeasurements& m) {
         // The hosts still answer pings, so this is not no_internet. With no speed to judge and no
         // other finding, the result is inconclusive, and the failed download is not noted.
         disconnect(m);
         direct_bps(m, std::nullopt);
       },
       verdict("inconclusive", R"("not_connected")", R"("connect")")},
      {"no direct speed under another primary",
       [](SpeedMeasurements& m) {
         // The same missing speed, but slow DNS now gives a primary, so the failed download is
         // listed as a note. The DNS action comes before connect.
         disconnect(m);
         direct_bps(m, std::nullopt);
         m.dnsDirect.ms = 400;
       },
       verdict("dns_slow", R"("not_connected","dns_direct_slow","download_failed")",
               R"("change_direct_dns","connect")")},
      // The window cap.
      {"window disabled, direct 5,000,000 at 200 ms",
       [](SpeedMeasurements& m) { window_world(m, 5'000'000, TcpWindow::disabled); },
       verdict("tcp_window_capped", R"("not_connected","internet_latency","direct_slow")",
               R"("fix_tcp_tuning","connect")")},
      {"window disabled by policy",
       [](SpeedMeasurements& m) { window_world(m, 5'000'000, TcpWindow::disabled_by_policy); },
       verdict("tcp_window_capped", R"("not_connected","internet_latency","direct_slow","tcp_window_policy")",
               R"("connect")")},
      {"window normal", [](SpeedMeasurements& m) { window_world(m, 5'000'000, TcpWindow::normal); },
       verdict("provider_slow", R"("not_connected","internet_latency")", R"("connect")")},
      {"window unknown", [](SpeedMeasurements& m) { window_world(m, 5'000'000, std::nullopt); },
       verdict("provider_slow", R"("not_connected","internet_latency")", R"("connect")")},
      {"window disabled, speed at the cap's third",
       [](SpeedMeasurements& m) { window_world(m, 1'747'600, TcpWindow::disabled); },
       verdict("tcp_window_capped", R"("not_connected","internet_latency","direct_slow")",
               R"("fix_tcp_tuning","connect")")},
      {"window disabled, speed under the cap's third",
       [](SpeedMeasurements& m) { window_world(m, 1'747'599, TcpWindow::disabled); },
       verdict("provider_slow", R"("not_connected","internet_latency","tcp_window_capped")",
               R"("fix_tcp_tuning","connect")")},
      {"window disabled, speed at one and a half caps",
       [](SpeedMeasurements& m) { window_world(m, 7'864'200, TcpWindow::disabled); },
       verdict("tcp_window_capped", R"("not_connected","internet_latency","direct_slow")",
               R"("fix_tcp_tuning","connect")")},
      {"window disabled, speed over one and a half caps",
       [](SpeedMeasurements& m) { window_world(m, 7'864'201, TcpWindow::disabled); },
       verdict("provider_slow", R"("not_connected","internet_latency","tcp_window_capped")",
               R"("fix_tcp_tuning","connect")")},
      // Through the tunnel: the server's 64 ms fits 5,461,250 to 24,575,625.
      {"window disabled, slow VPN at the server's cap",
       [](SpeedMeasurements& m) {
         // 1,048,560 bits per 64 ms make a cap of 16,383,750, and 7,800,000 lies between its third
         // and one and a half times it. The ratio of 0.156 would otherwise blame the server; the
         // window explains the speed, so other_location is not suggested.
         m.server = stats(5, 5, 64, 4);
         vpn_bps(m, 7'800'000);
         m.tcpWindow = TcpWindow::disabled;
       },
       verdict("tcp_window_capped", "", R"("fix_tcp_tuning")")},
      {"window disabled, slow VPN under the server's cap",
       [](SpeedMeasurements& m) {
         // 5,000,000 is under the third of the cap, 5,461,250, so the window cannot be the main
         // cause. The server is blamed for the ratio of 0.1, while the disabled window stays as a
         // note and its fix comes first among the actions.
         m.server = stats(5, 5, 64, 4);
         vpn_bps(m, 5'000'000);
         m.tcpWindow = TcpWindow::disabled;
       },
       verdict("server_overloaded", R"("tcp_window_capped")", R"("fix_tcp_tuning","other_location")")},
      {"window disabled, VPN much faster",
       [](SpeedMeasurements& m) {
         // window_world() disconnects, so the connection, tunnel and VPN download must be put back
         // after it, and vpn_bps() could not be used on the removed download. The direct 5,000,000
         // fits the cap, but a VPN at four times that speed keeps the primary at all_good and
         // leaves the window as a note.
         window_world(m, 5'000'000, TcpWindow::disabled);
         m.connected = true;
         m.tunnel = stats(3, 3, 100, 5);
         m.downloadVpn = speedtest::DownloadSample{
             .host = "speed.example", .bps = 20'000'000, .bytes = 1, .error = std::nullopt, .url = std::nullopt};
       },
       verdict("all_good", R"("internet_latency","direct_slow","vpn_faster","tcp_window_capped")",
               R"("fix_tcp_tuning")")},
  };
  return all;
}

TEST(SpeedVerdictVerb, EachRuleDecidesItsRow) {
  std::vector<std::string> inputs;
  for (const Case& c : cases()) {
    // A new record for every row, so one row's change cannot leak into the next.
    SpeedMeasurements m = healthy();
    c.change(m);
    inputs.push_back(speedtest::measurements_json(m));
  }
  // Started in small groups, because one process after another would be slow for this many rows.
  // The answers come back in input order, so index i below pairs each with its row.
  const std::vector<ToolRun> runs = run_tool_each("speed-verdict", inputs);
  for (std::size_t i = 0; i < cases().size(); ++i) {
    SCOPED_TRACE(cases()[i].name);
    EXPECT_EQ(runs[i].status, 0);
    EXPECT_EQ(runs[i].out, cases()[i].verdict);
  }
}

TEST(SpeedVerdictVerb, AnswersTheInterfacesFixturesWithTheirVerdicts) {
  // The interface's own test data, found two levels above the test fixtures. Running it here keeps
  // the verdicts shown there equal to what the rules give.
  const auto folder =
      std::filesystem::path(test_support::fixtures_dir()).parent_path().parent_path() / "ui" / "tests" / "fixtures";
  for (const char* name : {"diagnose_speed-disconnected.json", "diagnose_speed-tcp-window-policy.json"}) {
    SCOPED_TRACE(name);
    std::ifstream in(folder / name);
    std::stringstream text;
    text << in.rdbuf();
    const json::Value fixture = json::Value::parse(text.str());
    // Only the measurements are sent; the verdict stored beside them is the expected answer. Both
    // are compared as parsed values, so the fixture's layout does not matter.
    const ToolRun run = run_tool("speed-verdict", fixture["measurements"].dump());
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(json::Value::parse(run.out), fixture["verdict"]);
  }
}

TEST(SpeedVerdictVerb, RefusesAnUnreadableRecordWithTheReadersMessage) {
  struct Case {
    std::string_view name;
    std::string input;
    std::string out;
  };
  // Starts from a valid record so that only one value is wrong. The text replaced is the VPN
  // speed, 14 characters long; the direct speed is 50000000 and does not match. If the healthy VPN
  // speed changes, find() returns npos and replace() throws.
  std::string wrong_type = speedtest::measurements_json(healthy());
  wrong_type.replace(wrong_type.find(R"("bps":45000000)"), 14, R"("bps":"fast")");
  // Column 720 counts into the serialized healthy record, so a changed name, number or field ahead
  // of the VPN speed moves it. The empty array is turned down for its length, not for being an
  // array.
  const Case refusals[] = {
      {"a key of the wrong type", wrong_type,
       R"({"error":"invalid type: string \"fast\", expected u64 at line 1 column 720"})"
       "\n"},
      {"not an object", "[]",
       R"({"error":"invalid length 0, expected struct SpeedMeasurements with 13 elements at line 1 column 2"})"
       "\n"},
      {"not JSON", "{",
       R"({"error":"EOF while parsing an object at line 1 column 1"})"
       "\n"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    const ToolRun run = run_tool("speed-verdict", c.input);
    // Unlike a verdict, an unreadable record ends with a non-zero exit, and the error document is
    // still printed for the caller to read.
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.out, c.out);
  }
}

TEST(SpeedVerdictVerb, IsListedByHelp) { EXPECT_NE(run_tool("help", "").out.find("speed-verdict"), std::string::npos); }

}  // namespace
