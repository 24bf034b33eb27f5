/*
 * Times each leg of a connection for the "why is it slow" diagnosis and turns the results into a
 * log line and JSON. measure_speed first awaits run_measurements, where six coroutines run side by
 * side in a task group. Each of them hands back a closure instead of touching the record, and
 * all_six applies those closures one by one to a single SpeedMeasurements. The direct download
 * comes next, and the source that answered it leads the list for the tunnel download. A probe that
 * fails becomes an empty sample or an error text, so the remaining steps still run. Copies of
 * SpeedProgress share one counter, which numbers the reported steps across both phases.
 */
#include "desktop/measurements/speedtest.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "core/base/error_codes.hpp"
#include "core/import/subscription/subscription.hpp"
#include "desktop/net/latency_probe.hpp"
#include "desktop/runtime/async_permits.hpp"
#include "desktop/runtime/off_thread.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/runtime/task_group.hpp"

namespace measurements {
namespace {

// Entries in both tables must be lower case: is_udp_only lowers the node's text before an exact
// comparison, so an entry with a capital would never match.
constexpr std::array<std::string_view, 6> kUdpProtocols = {"wg", "hy2", "tuic", "hysteria", "hysteria2", "wireguard"};
constexpr std::array<std::string_view, 4> kUdpTransports = {"hysteria", "kcp", "mkcp", "quic"};

// Changes only ASCII letters and ignores the locale; other bytes, including those of UTF-8
// sequences, pass through unchanged.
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

// The result points into `nodes`, so it is valid only while that vector is alive and unmodified.
// An absent id and an id that is not in the list both give null, which lets choose_target fall
// through to its next choice.
const Node* by_id(const std::vector<Node>& nodes, const std::optional<std::string>& id) {
  if (!id) return nullptr;
  const auto it = std::find_if(nodes.begin(), nodes.end(), [&](const Node& n) { return n.id == *id; });
  return it == nodes.end() ? nullptr : &*it;
}

// Carries the destinations over along with the rest, so that a test's redirection to loopback also
// reaches the connects and echoes made by the latency probe.
net::LatencyEnv latency_env(const SpeedNet& net) {
  net::LatencyEnv env;
  env.rt = net.rt;
  env.icmp = net.icmp;
  env.resolver = net.resolver;
  env.dns.destinations = net.destinations;
  env.sleep = net.sleep;
  return env;
}

// One connect or echo to an address, through the latency probe's own measurement.
boost::asio::awaitable<quality::Sample> probe_once(ip::Address to, std::uint16_t port, bool icmp,
                                                   std::chrono::milliseconds limit, SpeedNet net) {
  // The host is already a numeric address, so the probe is given no DNS. The permit set is created
  // for this one probe, so it never waits for a permit held by another.
  net::LatencyProbe probe{.key = "",
                          .host = ip::to_string(to),
                          .port = port,
                          .icmp = icmp,
                          .timeout = limit,
                          .dns = nullptr,
                          .permits = std::make_shared<runtime::AsyncPermits>(1)};
  auto probing = net::latency_probe(std::move(probe), latency_env(net));
  // An awaitable can't be copied, so one kept in a local has to be moved into co_await; the same
  // pattern recurs below.
  const net::LatencyResult result = co_await std::move(probing);
  co_return result.ms;
}

constexpr std::size_t kTcpSamples = 5;

// Also true for an empty list, so the caller has to make sure there are samples to judge.
bool all_failed(const std::vector<quality::Sample>& samples) {
  return std::none_of(samples.begin(), samples.end(), [](const quality::Sample& s) { return s.has_value(); });
}

}  // namespace

boost::asio::awaitable<std::optional<ip::SocketAddress>> resolve_first_addr(std::string host, std::uint16_t port,
                                                                            SpeedNet net) {
  // A literal returns before the resolver is involved, so an IPv6 literal is kept as it is and
  // needs neither a runtime nor a resolver.
  if (const auto literal = ip::parse_address(host)) co_return ip::SocketAddress{*literal, port};
  const net::SystemResolveEnv system{net.rt, net.resolver, net.sleep};
  auto looking = net::system_addresses(system, std::move(host), port, kLookupLimit);
  const std::vector<ip::SocketAddress> found = co_await std::move(looking);
  if (found.empty()) co_return std::nullopt;
  const auto v4 = std::find_if(found.begin(), found.end(), [](const ip::SocketAddress& a) { return !a.address.v6; });
  // The empty answer has already returned, so front() is valid here; it is reached only when the
  // answer holds IPv6 addresses alone.
  co_return v4 != found.end() ? *v4 : found.front();
}

// Samples run strictly one after another. The result may be shorter than `count`, so a caller that
// needs a fixed number of samples has to pad it.
boost::asio::awaitable<std::vector<quality::Sample>> sample_series(std::size_t count, MakeSample sample,
                                                                   runtime::Sleep sleep) {
  std::vector<quality::Sample> samples;
  for (std::size_t i = 0; i < count; ++i) {
    // Checked before the pause, so a dead host costs no further wait. With five connects of 1.5 s,
    // giving up here takes about 3 × 1.5 + 2 × 0.2 = 4.9 s instead of 5 × 1.5 + 4 × 0.2 = 8.3 s.
    // One success among the first three keeps the series going to the end.
    if (i == 3 && all_failed(samples)) break;
    // Pausing before every sample but the first leaves no idle wait after the last one.
    if (i > 0) {
      auto pausing = sleep(kSamplePause);
      co_await std::move(pausing);
    }
    auto taking = sample();
    samples.push_back(co_await std::move(taking));
  }
  co_return samples;
}

boost::asio::awaitable<speedtest::PingStats> tcp_ping_host(std::string host, std::uint16_t port, SpeedNet net) {
  auto resolving = resolve_first_addr(std::move(host), port, net);
  const auto address = co_await std::move(resolving);
  std::vector<quality::Sample> samples;
  if (address) {
    // The address and the environment are captured by value and passed by value to probe_once, so
    // each coroutine owns what it uses.
    const MakeSample connect = [to = *address, net] {
      return probe_once(to.address, to.port, false, kConnectLimit, net);
    };
    auto series = sample_series(kTcpSamples, connect, net.sleep);
    samples = co_await std::move(series);
  }
  // Added elements are empty samples, which count as failures. This covers both the series cut
  // short after three and the host that did not resolve, so loss is always reckoned over five.
  samples.resize(kTcpSamples);
  co_return quality::summarize_latency_samples(samples);
}

// Returns the series unpadded: a silent target asked for six echoes yields three failed samples.
// server_stats pads its own result, while gateway_step summarises what it gets. The port is 0
// because ICMP has none.
boost::asio::awaitable<std::vector<quality::Sample>> echo_series(ip::Address to, std::size_t count,
                                                                 std::uint32_t wait_ms, SpeedNet net) {
  const MakeSample echo = [to, wait_ms, net] {
    return probe_once(to, 0, true, std::chrono::milliseconds(wait_ms), net);
  };
  auto series = sample_series(count, echo, net.sleep);
  co_return co_await std::move(series);
}

std::expected<std::uint32_t, std::string> system_dns_query(const net::SystemResolver& resolver,
                                                           const platform::Clock& clock, const std::string& host) {
  const std::int64_t start = clock.monotonic_ms();
  const auto found = resolver.find_ipv4(host);
  // A failed lookup returns its status and no time, so a quick refusal can't pass for a fast
  // answer.
  if (!found) return std::unexpected(fmt::format("dns_status_{}", found.error()));
  const std::int64_t took = clock.monotonic_ms() - start;
  // A lookup shorter than one clock tick reads as 0 and is raised to 1. The upper bound keeps the
  // narrowing cast from wrapping.
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(took, 1, std::numeric_limits<std::uint32_t>::max()));
}

boost::asio::awaitable<speedtest::DnsSample> measure_system_dns(std::string host, SpeedNet net) {
  std::vector<std::uint32_t> times;
  std::optional<std::string> error;
  for (int i = 0; i < 3; ++i) {
    // Two layers: an empty optional means that no result arrived, while an error inside the
    // expected is the resolver's own. Both count as a failed lookup, but only the second brings
    // its own text.
    std::optional<std::expected<std::uint32_t, std::string>> got;
    if (net.rt != nullptr && net.resolver && net.clock) {
      // The job holds its own shared pointers and a copy of the host, so a lookup still blocked
      // when the limit expires does not depend on this coroutine's frame.
      auto job = runtime::run_blocking(*net.rt, [resolver = net.resolver, clock = net.clock, host] {
        return system_dns_query(*resolver, *clock, host);
      });
      auto limited = runtime::within(kLookupLimit, net.sleep, std::move(job));
      auto answered = co_await std::move(limited);
      // The outer optional is empty when the limit ran out, the next when the job gave no result;
      // only past both is there an answer to take.
      if (answered && *answered) got = std::move(**answered);
    }
    if (got && *got) {
      times.push_back(**got);
    } else if (!error) {
      // Only the first error is kept. "timeout" also stands for a job without a result and for a
      // missing runtime, resolver or clock.
      error = got ? got->error() : std::string("timeout");
    }
  }
  speedtest::DnsSample sample{.server = "system", .ms = median_ms(std::move(times)), .error = std::nullopt};
  // One success is enough to drop the error, so a sample carries either a time or an error, not
  // both.
  if (!sample.ms) sample.error = std::move(error);
  co_return sample;
}

bool is_udp_only(const Node& node) {
  return listed(kUdpProtocols, lower(node.protocol)) || listed(kUdpTransports, lower(node.transport));
}

// An id that is set but no longer in the list does not end the search; the next choice is tried.
// The result is a copy, independent of `nodes`.
std::optional<SpeedTarget> choose_target(const std::vector<Node>& nodes, const std::optional<std::string>& connected_id,
                                         const std::optional<std::string>& selected_id,
                                         const std::map<std::string, std::optional<std::uint32_t>>& pings) {
  if (const Node* n = by_id(nodes, connected_id)) return target_of(*n);
  if (const Node* n = by_id(nodes, selected_id)) return target_of(*n);
  // A node without a ping gets the largest value, so any smaller measured ping beats it, yet it
  // can still be chosen when nothing in the pool was measured.
  const auto latest = [&pings](const Node& n) -> std::uint32_t {
    const auto it = pings.find(n.id);
    return it != pings.end() && it->second ? *it->second : std::numeric_limits<std::uint32_t>::max();
  };
  const Node* best = nullptr;
  // The strict comparison keeps the earlier node on a tie: with pings of 80, none, 40 and 40, the
  // third node wins.
  for (const Node* n : subscription::pick_server_pool(nodes))
    if (!best || latest(*n) < latest(*best)) best = n;
  if (!best) return std::nullopt;
  return target_of(*best);
}

// Takes its own copy because sorting reorders it. For {30, 10, 20, 40} the sorted list is {10, 20,
// 30, 40}, index 4 / 2 = 2, so the result is 30. An empty list gives none, which callers read as
// "no query succeeded".
std::optional<std::uint32_t> median_ms(std::vector<std::uint32_t> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A speed of zero prints as "0.0", distinct from the dash for a speed that was not measured.
std::string format_mbps(std::optional<std::uint64_t> bps) {
  if (!bps) return "—";
  return fmt::format("{:.1f} Мбит/с", static_cast<double>(*bps) / 1'000'000);
}

boost::asio::awaitable<speedtest::DnsSample> time_direct_dns(dns::DnsServer server, std::string text,
                                                             net::DnsQuery query) {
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
    // A server that fails its first query is not asked again. After a success the series goes on
    // despite failures: 20 ms, an error, 40 ms leaves {20, 40}, whose median here is 40, and the
    // error is dropped.
    if (times.empty()) break;
  }
  speedtest::DnsSample sample{.server = std::move(text), .ms = median_ms(std::move(times)), .error = std::nullopt};
  if (!sample.ms) sample.error = std::move(error);
  co_return sample;
}

boost::asio::awaitable<speedtest::DnsSample> measure_direct_dns(std::string direct, bool auto_switch,
                                                                DirectDnsProbes probes) {
  const auto parsed = dns::parse_direct_dns_server(direct);
  if (!parsed)
    co_return speedtest::DnsSample{
        .server = std::move(direct), .ms = std::nullopt, .error = std::string(error_codes::code_name(parsed.error()))};
  // `direct` is copied, not moved, so the sample carries the settings' text exactly as it was
  // written.
  auto timing = time_direct_dns(*parsed, direct, probes.timed);
  speedtest::DnsSample sample = co_await std::move(timing);
  if (sample.ms || !auto_switch) co_return sample;
  auto searching = net::check_dns_servers(*parsed, probes.check);
  const auto found = co_await std::move(searching);
  // When the search finds nothing, or finds the same server again, the first sample is returned
  // with its error instead of timing that server a second time.
  if (!found || found->first == *parsed) co_return sample;
  // The replacement is labelled with its own text, so the result shows that the time belongs to
  // another server than the one in the settings.
  auto retiming = time_direct_dns(found->first, probes.text_of(found->first), probes.timed);
  co_return co_await std::move(retiming);
}

boost::asio::awaitable<speedtest::PingStats> measure_tunnel(net::LocalProxy proxy, std::string url, TunnelProbe probe,
                                                            std::shared_ptr<const platform::Clock> clock) {
  // One deadline covers all three probes, so a slow probe shortens the ones after it.
  const std::int64_t deadline = clock->monotonic_ms() + kTunnelBudgetMs;
  std::vector<quality::Sample> samples;
  for (int i = 0; i < 3; ++i) {
    const std::int64_t left = deadline - clock->monotonic_ms();
    if (left < kTunnelMinLeftMs) {
      // Records a failure instead of leaving the loop, so the summary always covers three samples.
      samples.push_back(std::nullopt);
      continue;
    }
    // Half of what is left keeps time for later probes. If each uses up its timeout, they get
    // min(6000 / 2, 3000) = 3000, then 3000 / 2 = 1500, then 1500 / 2 = 750 ms, 5250 ms in total.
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

// ---- One run

namespace {

namespace asio = boost::asio;

// What one measurement adds to the record.
using Fill = std::function<void(speedtest::SpeedMeasurements&)>;

constexpr std::size_t kGatewayEchoes = 6;
constexpr std::size_t kServerSamples = 5;

// Finding the gateway blocks, so it runs on the blocking pool. Without a gateway `local` stays
// empty, whereas a gateway that does not reply gives statistics made of failures; the two cases
// stay distinguishable in the record.
asio::awaitable<Fill> gateway_step(SpeedEnv env, SpeedProgress progress) {
  std::optional<ip::Address> gateway;
  if (env.gateway && env.net.rt != nullptr) {
    auto job = runtime::run_blocking(*env.net.rt, env.gateway);
    auto found = co_await std::move(job);
    // The outer optional says whether the job gave a result; the inner one, copied here, whether
    // there is a gateway at all.
    if (found) gateway = *found;
  }
  std::optional<speedtest::PingStats> local;
  if (gateway) {
    auto echoes = echo_series(*gateway, kGatewayEchoes, kGatewayEchoWaitMs, env.net);
    local = quality::summarize_latency_samples(co_await std::move(echoes));
  }
  // Sent even when nothing was measured. Each step does the same, because the total is fixed and
  // the count has to reach it.
  emit_progress(progress, "local");
  co_return [gateway, local](speedtest::SpeedMeasurements& m) {
    m.gateway = gateway ? std::optional(ip::to_string(*gateway)) : std::nullopt;
    m.local = local;
  };
}

// With a TUN adapter serving, no host is contacted and the list stays empty, but the step is still
// reported.
asio::awaitable<Fill> internet_step(bool tun, SpeedEnv env, SpeedProgress progress) {
  std::vector<speedtest::HostStats> internet;
  if (!tun) {
    const std::vector<InternetTarget> targets = env.endpoints.internet;
    runtime::TaskGroup<speedtest::PingStats> group(co_await asio::this_coro::executor);
    // The tag is the target's index. Tasks end in any order, and the tag puts each result back
    // into its place in the configured order.
    for (std::size_t i = 0; i < targets.size(); ++i)
      group.spawn(static_cast<int>(i), tcp_ping_host(targets[i].host, targets[i].port, env.net));
    internet.resize(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) internet[i] = {.host = targets[i].host, .stats = {}};
    for (std::size_t left = targets.size(); left > 0; --left) {
      auto next = group.next();
      auto ended = co_await std::move(next);
      // A task that ended without a value is recorded as five failed samples, the same shape as a
      // host that never answered.
      internet[static_cast<std::size_t>(ended.tag)].stats =
          ended.value ? *ended.value : quality::summarize_latency_samples(std::vector<quality::Sample>(kTcpSamples));
    }
  }
  emit_progress(progress, "internet");
  co_return [internet = std::move(internet)](speedtest::SpeedMeasurements& m) { m.internet = internet; };
}

// Both branches return statistics, with failures when the address does not resolve. An empty
// result in the record therefore comes from server_step having skipped the measurement, or from
// its task yielding no value.
asio::awaitable<std::optional<speedtest::PingStats>> server_stats(SpeedTarget target, SpeedNet net) {
  if (!target.udp_only) {
    auto pinging = tcp_ping_host(target.address, target.port, net);
    co_return co_await std::move(pinging);
  }
  auto resolving = resolve_first_addr(target.address, target.port, net);
  const auto address = co_await std::move(resolving);
  std::vector<quality::Sample> samples;
  if (address) {
    auto echoes = echo_series(address->address, kServerSamples, kServerEchoWaitMs, net);
    samples = co_await std::move(echoes);
  }
  samples.resize(kServerSamples);
  co_return quality::summarize_latency_samples(samples);
}

asio::awaitable<Fill> server_step(bool tun, std::optional<SpeedTarget> target, SpeedEnv env, SpeedProgress progress) {
  std::optional<speedtest::PingStats> server;
  if (!tun && target) {
    auto measuring = server_stats(std::move(*target), env.net);
    server = co_await std::move(measuring);
  }
  emit_progress(progress, "server");
  co_return [server](speedtest::SpeedMeasurements& m) { m.server = server; };
}

asio::awaitable<Fill> dns_step(std::string direct, bool auto_switch, SpeedEnv env, SpeedProgress progress) {
  runtime::TaskGroup<speedtest::DnsSample> group(co_await asio::this_coro::executor);
  group.spawn(0, measure_direct_dns(direct, auto_switch, env.dns));
  group.spawn(1, measure_system_dns(env.endpoints.test_domain, env.net));
  // The array index equals the task's tag, so the order here must match the two spawns above. An
  // entry keeps its "timeout" when its task ends without a value.
  speedtest::DnsSample samples[2] = {{.server = direct, .ms = std::nullopt, .error = std::string("timeout")},
                                     {.server = "system", .ms = std::nullopt, .error = std::string("timeout")}};
  for (int left = 2; left > 0; --left) {
    auto next = group.next();
    auto ended = co_await std::move(next);
    if (ended.value) samples[ended.tag] = std::move(*ended.value);
  }
  emit_progress(progress, "dns");
  co_return [direct_sample = samples[0], system_sample = samples[1]](speedtest::SpeedMeasurements& m) {
    m.dnsDirect = direct_sample;
    m.dnsSystem = system_sample;
  };
}

asio::awaitable<Fill> tunnel_step(std::optional<net::LocalProxy> proxy, SpeedEnv env, SpeedProgress progress) {
  std::optional<speedtest::PingStats> tunnel;
  // Without an inbound the result stays empty, which differs from a tunnel that was probed and
  // failed three times.
  if (proxy) {
    auto probing = measure_tunnel(*proxy, env.endpoints.tunnel_url, env.tunnel, env.net.clock);
    tunnel = co_await std::move(probing);
  }
  emit_progress(progress, "tunnel");
  co_return [tunnel](speedtest::SpeedMeasurements& m) { m.tunnel = tunnel; };
}

// Reports no progress: the total of seven is made up of the other five steps and the two
// downloads, so an emit here would push the count past the total.
asio::awaitable<Fill> window_step(SpeedEnv env) {
  std::optional<tcp_tuning::TcpAutotuning> state;
  if (env.autotuning) {
    auto asking = env.autotuning();
    state = co_await std::move(asking);
  }
  co_return [window = tcp_window_of(state)](speedtest::SpeedMeasurements& m) { m.tcpWindow = window; };
}

asio::awaitable<speedtest::SpeedMeasurements> all_six(SpeedRun run, SpeedEnv env) {
  speedtest::SpeedMeasurements m;
  m.connected = run.connected;
  m.tun = run.tun;
  if (run.target) m.nodeName = run.target->name;
  // The record belongs to this coroutine alone. Steps receive copies of their inputs and return
  // closures, which are applied here one at a time, so they need no lock of their own.
  runtime::TaskGroup<Fill> group(co_await asio::this_coro::executor);
  group.spawn(0, gateway_step(env, run.progress));
  group.spawn(1, internet_step(run.tun, env, run.progress));
  group.spawn(2, server_step(run.tun, run.target, env, run.progress));
  group.spawn(3, dns_step(run.direct_dns, run.auto_switch, env, run.progress));
  group.spawn(4, tunnel_step(run.proxy, env, run.progress));
  group.spawn(5, window_step(env));
  // The count must equal the number of spawns above; a smaller one would leave a measurement out
  // of the record. A task without a value leaves its fields at their defaults.
  for (int left = 6; left > 0; --left) {
    auto next = group.next();
    auto ended = co_await std::move(next);
    if (ended.value) (*ended.value)(m);
  }
  co_return m;
}

// The sample for a download that never began: no host, no speed and zero bytes, only the reason.
speedtest::DownloadSample unbuilt(std::string error) {
  return {.host = std::nullopt, .bps = std::nullopt, .bytes = 0, .error = std::move(error), .url = std::nullopt};
}

}  // namespace

std::string progress_json(std::string_view step, std::uint64_t done) {
  json::Writer w;
  w.begin_object();
  w.key("step");
  w.string(step);
  w.key("done");
  w.unsigned_integer(done);
  w.key("total");
  w.unsigned_integer(kProgressSteps);
  w.end_object();
  return w.take();
}

void emit_progress(const SpeedProgress& progress, std::string_view step) {
  // fetch_add returns the value before the addition, so the first step reports 1. The counter is
  // dereferenced unconditionally and must not be null, while `emit` may be absent, in which case
  // steps are still counted.
  const std::uint64_t done = progress.done->fetch_add(1) + 1;
  if (progress.emit) progress.emit(progress_json(step, done));
}

std::optional<speedtest::TcpWindow> tcp_window_of(std::optional<tcp_tuning::TcpAutotuning> state) {
  if (!state) return std::nullopt;
  switch (*state) {
    case tcp_tuning::TcpAutotuning::normal: return speedtest::TcpWindow::normal;
    case tcp_tuning::TcpAutotuning::disabled: return speedtest::TcpWindow::disabled;
    case tcp_tuning::TcpAutotuning::disabled_by_policy: return speedtest::TcpWindow::disabled_by_policy;
  }
  // Reached only by a value outside the three cases, which is treated as an unknown state.
  return std::nullopt;
}

asio::awaitable<speedtest::SpeedMeasurements> run_measurements(SpeedRun run, SpeedEnv env) {
  // The six share one strand, so their ends and the progress counter follow one order.
  auto measuring = runtime::on_strand(all_six(std::move(run), std::move(env)));
  co_return co_await std::move(measuring);
}

// With A, B, C and B having answered, the order is B, A, C. When nothing answered, the list is
// unchanged. The comparison skips the answered URL in the second pass, so it is not tried twice.
std::vector<std::string> vpn_sources(const std::optional<std::string>& answered, const std::vector<std::string>& all) {
  std::vector<std::string> sources;
  if (answered) sources.push_back(*answered);
  for (const std::string& url : all)
    if (!answered || url != *answered) sources.push_back(url);
  return sources;
}

asio::awaitable<speedtest::SpeedMeasurements> measure_speed(SpeedRun run, SpeedEnv env) {
  // Both arguments are copied because they are needed again below. The copied progress still
  // points to the same counter, so the downloads continue the numbering after the five steps.
  auto measuring = run_measurements(run, env);
  speedtest::SpeedMeasurements m = co_await std::move(measuring);
  if (env.download) {
    // Downloads wait for the latency steps and run one after the other, since a transfer that
    // fills the line would lengthen the pings and take bandwidth from the other download.
    auto direct = env.download(std::nullopt, env.endpoints.downloads);
    m.downloadDirect = co_await std::move(direct);
  } else {
    m.downloadDirect = unbuilt("client");
  }
  emit_progress(run.progress, "download_direct");
  if (run.proxy) {
    if (env.download) {
      auto tunnelled = env.download(run.proxy, vpn_sources(m.downloadDirect.url, env.endpoints.downloads));
      m.downloadVpn = co_await std::move(tunnelled);
    } else {
      m.downloadVpn = unbuilt("client");
    }
  }
  // Sent outside the condition, so a run without an inbound also reaches seven of seven; its
  // downloadVpn is left unset.
  emit_progress(run.progress, "download_vpn");
  co_return m;
}

// A client that can't be built ends the attempt before any source is contacted, and its error text
// becomes the sample's. On success the client is handed over to download_speed.
asio::awaitable<speedtest::DownloadSample> download_with(std::optional<net::LocalProxy> proxy,
                                                         std::vector<std::string> sources, SamplerEnv sampler,
                                                         net::ClientEnv client_env) {
  auto client = speed_client(proxy, std::move(client_env));
  if (!client) co_return unbuilt(std::move(client.error()));
  auto downloading = download_speed(std::move(*client), std::move(sources), std::move(sampler));
  co_return co_await std::move(downloading);
}

// A tunnel download that was not run and one that ended without a speed both print as a dash, so
// the log line alone does not tell them apart.
std::string speed_log_line(const speedtest::SpeedVerdict& verdict, const speedtest::SpeedMeasurements& m,
                           std::uint64_t duration_ms) {
  return fmt::format("Почему медленно: {}, прямо {} / VPN {} ({} мс)", enums::name(verdict.primary),
                     format_mbps(m.downloadDirect.bps), format_mbps(m.downloadVpn ? m.downloadVpn->bps : std::nullopt),
                     duration_ms);
}

std::string diagnosis_json(const speedtest::SpeedMeasurements& m, const speedtest::SpeedVerdict& verdict,
                           std::uint64_t duration_ms) {
  json::Writer w;
  w.begin_object();
  w.key("measurements");
  speedtest::write_measurements(w, m);
  w.key("verdict");
  fields::write(w, speedtest::kSpeedVerdictFields, verdict);
  w.key("durationMs");
  w.unsigned_integer(duration_ms);
  w.end_object();
  return w.take();
}

}  // namespace measurements
