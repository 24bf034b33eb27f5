/*
 * Turns one run's measurements into a diagnosis in three stages. Raw samples first become booleans
 * about the gateway, internet, server, tunnel, downloads and DNS; an ordered rule chain then picks
 * the primary explanation; last, notes and actions are derived from the same booleans and that
 * primary. The primary has to be settled before the notes, because several notes are left out when
 * the primary already says the same. A missing ping value leaves its booleans false, while a
 * missing DNS time counts as a failure.
 */
#include "core/checks/speed_verdict.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>

namespace speedtest {
namespace {

// Stands in for a missing average in best_host, so a host with a measured average wins a loss tie
// against one without.
constexpr double kUnmeasuredAvg = std::numeric_limits<std::uint32_t>::max();
constexpr double kSlowDirectBps = 10'000'000;
constexpr double kSlowVpnBps = 5'000'000;
// Two full 64 KiB windows in bits per millisecond of round trip, per second.
constexpr double kWindowBitsPerSecondTimesMs = 2.0 * 65'535 * 8 * 1000;

// Only for a series that sent something.
double loss_of(const PingStats& s) { return 1.0 - static_cast<double>(s.received) / static_cast<double>(s.sent); }

// An absent value gives false here and in above(), so a threshold test cannot raise a finding from
// something that was not measured.
bool at_least(const std::optional<std::uint32_t>& v, double bound) { return v && *v >= bound; }

bool above(const std::optional<std::uint32_t>& v, double bound) { return v && *v > bound; }

// The speed a window that never grows allows at this round trip fits x within a factor of
// three below and one and a half above.
bool fits_window_cap(double x, double rtt_ms) {
  // At 100 ms the cap is 1,048,560,000 / 100 = 10,485,600 bit/s, so speeds from 3,495,200 to
  // 15,728,400 fit. The round trip must be above zero; both callers test that first.
  const double cap = kWindowBitsPerSecondTimesMs / rtt_ms;
  return x >= cap / 3 && x <= cap * 1.5;
}

bool dns_failed_or_slow(const DnsSample& d) { return !d.ms || *d.ms > 300; }

// The host with the lowest loss, then the lowest average; the earlier one on full ties.
const PingStats& best_host(const std::vector<HostStats>& hosts) {
  // Zero replaces the loss when nothing was sent, which keeps loss_of from dividing by zero.
  const auto loss_or_zero = [](const PingStats& s) { return s.sent > 0 ? loss_of(s) : 0.0; };
  // The list must not be empty; the caller checks this before calling. The result refers into the
  // list, so it is valid only as long as the measurements are.
  const PingStats* best = &hosts.front().stats;
  for (std::size_t i = 1; i < hosts.size(); ++i) {
    const PingStats& h = hosts[i].stats;
    const double l = loss_or_zero(h);
    const double best_loss = loss_or_zero(*best);
    if (l < best_loss) {
      best = &h;
    } else if (l == best_loss && h.avgMs) {
      const double best_avg = best->avgMs ? *best->avgMs : kUnmeasuredAvg;
      if (*h.avgMs < best_avg) best = &h;
    }
  }
  return *best;
}

}  // namespace

SpeedVerdict speed_verdict(const SpeedMeasurements& m) {
  const bool connected = m.connected;
  const bool tun = m.tun;

  bool gateway_silent = false;
  bool gateway_bad = false;
  if (m.local) {
    const PingStats& g = *m.local;
    // A gateway that answers no ping is kept apart from a bad one: it may simply ignore pings, so
    // it is blamed only when the internet is dead too.
    gateway_silent = g.sent > 0 && g.received == 0;
    gateway_bad =
        !gateway_silent && ((g.sent > 0 && loss_of(g) >= 0.2) || above(g.avgMs, 29) || at_least(g.jitterMs, 20));
  }

  const bool direct_ok = m.downloadDirect.bps.has_value();
  const bool vpn_ok = m.downloadVpn && m.downloadVpn->bps;
  const double direct = direct_ok ? static_cast<double>(*m.downloadDirect.bps) : 0;
  const double vpn = vpn_ok ? static_cast<double>(*m.downloadVpn->bps) : 0;

  // With the VPN connected in tun mode the internet pings are left out of the diagnosis, and a
  // note says so further down. When this is false, best is null, so later uses of best must test
  // this flag first.
  const bool internet_facts = !(connected && tun) && !m.internet.empty();
  const PingStats* best = internet_facts ? &best_host(m.internet) : nullptr;
  bool internet_dead = false;
  bool internet_loss = false;
  bool internet_latency = false;
  if (best) {
    // Silence alone is not enough: a successful direct download proves the connection works even
    // if the hosts drop pings. For the same reason the loss test below needs at least one reply.
    internet_dead = best->sent > 0 && best->received == 0 && !direct_ok;
    internet_loss = best->received > 0 && best->sent > 0 && loss_of(*best) >= 0.3;
    internet_latency = at_least(best->avgMs, 150);
  }

  const bool server_facts = connected && !tun && m.server;
  bool server_far = false;
  bool server_loss = false;
  bool server_jitter = false;
  if (server_facts) {
    const PingStats& s = *m.server;
    server_far = at_least(s.avgMs, 150);
    // Unlike for internet hosts, total silence from the server counts as loss here.
    server_loss = s.sent > 0 && (s.received == 0 || loss_of(s) >= 0.3);
    server_jitter = at_least(s.jitterMs, 40);
  }

  bool tunnel_dead = false;
  bool tunnel_slow = false;
  if (connected && m.tunnel) {
    const PingStats& t = *m.tunnel;
    tunnel_dead = t.sent > 0 && t.received == 0;
    // Dead and slow exclude each other, so a tunnel without replies does not also count as a bad
    // route.
    tunnel_slow = !tunnel_dead && ((t.sent > 0 && loss_of(t) >= 0.3) || at_least(t.avgMs, 500));
  }

  bool vpn_slow = false;
  bool vpn_faster = false;
  bool vpn_much_faster = false;
  bool direct_slow = false;
  // The ratio needs both speeds and a direct speed above zero; otherwise the VPN comparisons stay
  // false and only the direct speed is judged.
  if (direct_ok && vpn_ok && direct > 0) {
    const double ratio = vpn / direct;
    // The milder limit applies only to low absolute speeds: 4 of 6 Mbit/s (ratio 0.67) is slow, 40
    // of 60 Mbit/s is not.
    vpn_slow = ratio < 0.5 || (ratio < 0.7 && vpn < kSlowVpnBps);
    vpn_faster = ratio >= 1.3;
    vpn_much_faster = vpn_faster && vpn >= kSlowDirectBps;
    direct_slow = direct < kSlowDirectBps;
  } else {
    direct_slow = direct_ok && direct < kSlowDirectBps;
  }

  const auto dns_bad_one = [](const DnsSample& d) { return !d.ms || *d.ms >= 301; };
  const bool dns_bad = dns_bad_one(m.dnsDirect) || dns_bad_one(m.dnsSystem);

  // The internet_facts test must come first, because it guarantees that best is not null. Each cap
  // check pairs a slow download with the round trip of its own path: best host for direct, server
  // for VPN.
  const bool direct_cap =
      internet_facts && direct_slow && above(best->avgMs, 0) && direct > 0 && fits_window_cap(direct, *best->avgMs);
  const bool vpn_cap = server_facts && (vpn_slow || (vpn_ok && vpn < kSlowVpnBps)) && vpn_ok && vpn > 0 &&
                       above(m.server->avgMs, 0) && fits_window_cap(vpn, *m.server->avgMs);
  const bool autotuning_off = m.tcpWindow == TcpWindow::disabled || m.tcpWindow == TcpWindow::disabled_by_policy;
  const bool route_bad = server_far || server_loss || server_jitter || tunnel_slow;

  SpeedVerdict v;
  // The first matching rule wins, so the order is the priority: a dead connection, then a bad
  // local network, then VPN failures, then speed causes, then DNS. Moving a rule changes which
  // cause is reported when several hold.
  v.primary = [&] {
    if (internet_dead) return gateway_silent ? Primary::local_network : Primary::no_internet;
    if (gateway_bad) return Primary::local_network;
    // A VPN download that worked outweighs a tunnel that answered no pings.
    if (connected && tunnel_dead && !vpn_ok) return Primary::vpn_unreachable;
    if (connected && direct_ok && !vpn_ok && route_bad) return Primary::server_route;
    if ((direct_cap || vpn_cap) && autotuning_off && !vpn_much_faster) return Primary::tcp_window_capped;
    if (vpn_slow) return route_bad ? Primary::server_route : Primary::server_overloaded;
    if (direct_slow) {
      // A slow direct line is not the main finding when the VPN makes up for it. Direct 6 and VPN
      // 12 Mbit/s passes this rule and can end as all_good, with direct_slow and vpn_faster as
      // notes; direct 6 and VPN 8 gives provider_slow, since 8 is below 10 Mbit/s.
      if (!vpn_much_faster || internet_loss) return Primary::provider_slow;
      if (dns_bad) return Primary::dns_slow;
    } else {
      if (internet_loss) return Primary::provider_slow;
      if (dns_bad) return Primary::dns_slow;
    }
    return vpn_ok || direct_ok ? Primary::all_good : Primary::inconclusive;
  }();

  // The push order below is the order in the result; it differs from the enumerator order.
  auto& notes = v.notes;
  if (!connected) notes.push_back(Note::not_connected);
  if (connected && tun) notes.push_back(Note::tun_latency_unmeasured);
  if (!m.local)
    notes.push_back(Note::no_gateway);
  else if (gateway_silent && v.primary != Primary::local_network)
    notes.push_back(Note::gateway_silent);
  if (internet_loss && v.primary != Primary::provider_slow) notes.push_back(Note::internet_loss);
  if (internet_latency) notes.push_back(Note::internet_latency);
  if (direct_slow && v.primary != Primary::provider_slow) notes.push_back(Note::direct_slow);
  if (server_far) notes.push_back(Note::server_far);
  if (server_loss) notes.push_back(Note::server_loss);
  if (server_jitter) notes.push_back(Note::server_jitter);
  if (tunnel_slow) notes.push_back(Note::tunnel_slow);
  if (!m.dnsDirect.ms)
    notes.push_back(Note::dns_direct_failed);
  else if (*m.dnsDirect.ms > 300)
    notes.push_back(Note::dns_direct_slow);
  if (!m.dnsSystem.ms)
    notes.push_back(Note::dns_system_failed);
  else if (*m.dnsSystem.ms > 300)
    notes.push_back(Note::dns_system_slow);
  if (vpn_faster) notes.push_back(Note::vpn_faster);
  if (autotuning_off && v.primary != Primary::tcp_window_capped) notes.push_back(Note::tcp_window_capped);
  if (m.tcpWindow == TcpWindow::disabled_by_policy) notes.push_back(Note::tcp_window_policy);
  if (direct_ok && vpn_ok && connected && m.downloadDirect.host && m.downloadVpn->host &&
      *m.downloadDirect.host != *m.downloadVpn->host)
    notes.push_back(Note::different_hosts);
  // Without a connection, or with a dead tunnel, a missing VPN download is expected and only the
  // direct one counts.
  const bool downloads_missing = (tunnel_dead || !connected) ? !direct_ok : (!direct_ok || !vpn_ok);
  if (!internet_dead && v.primary != Primary::inconclusive && downloads_missing) notes.push_back(Note::download_failed);

  auto& actions = v.actions;
  // No fix is offered when policy disabled the setting; that case gets a note instead.
  if (m.tcpWindow == TcpWindow::disabled) actions.push_back(Action::fix_tcp_tuning);
  if (v.primary == Primary::server_route || v.primary == Primary::server_overloaded) {
    actions.push_back(Action::other_location);
  } else if (v.primary == Primary::vpn_unreachable) {
    actions.push_back(Action::reconnect);
    actions.push_back(Action::other_location);
  }
  // This can repeat an action added above, for example when server_route was chosen because the
  // server is far. The pass at the end removes the repeat.
  if (connected && (server_loss || server_far)) actions.push_back(Action::other_location);
  if (dns_failed_or_slow(m.dnsDirect)) actions.push_back(Action::change_direct_dns);
  if (connected && tun) {
    if (dns_bad_one(m.dnsSystem)) actions.push_back(Action::change_remote_dns);
  } else if (!connected && v.primary != Primary::local_network && v.primary != Primary::no_internet) {
    actions.push_back(Action::connect);
  }
  // Keeps the first occurrence of an action, so the order of the pushes above remains the order of
  // the suggestions.
  std::vector<Action> kept;
  for (Action a : actions)
    if (std::find(kept.begin(), kept.end(), a) == kept.end()) kept.push_back(a);
  actions = std::move(kept);
  return v;
}

// The members written come from kSpeedVerdictFields, so a new member of SpeedVerdict needs an
// entry there to reach the JSON.
std::string verdict_json(const SpeedVerdict& v) {
  json::Writer w;
  fields::write(w, kSpeedVerdictFields, v);
  return w.take();
}

}  // namespace speedtest
