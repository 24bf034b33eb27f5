#pragma once
// The speed diagnosis's measurements: which server it measures, the gateway, the internet, the
// server, the DNS servers and the tunnel at once, then both downloads in order, each step reported
// as it ends; and how a run reads in the log.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/ip.hpp"
#include "core/checks/speed_measurements.hpp"
#include "core/checks/speed_verdict.hpp"
#include "core/model/node.hpp"
#include "core/model/options.hpp"
#include "core/routing/dns.hpp"
#include "desktop/measurements/download_sampler.hpp"
#include "desktop/measurements/tcp_tuning.hpp"
#include "desktop/net/destinations.hpp"
#include "desktop/net/dns_check.hpp"
#include "desktop/net/system_resolver.hpp"
#include "desktop/net/tunnel_probe.hpp"
#include "desktop/runtime/time_limit.hpp"
#include "platform/base/clock.hpp"
#include "platform/system/icmp.hpp"

namespace runtime {
class Runtime;
}

namespace measurements {

// The server the diagnosis measures. `udp_only`: timed with ICMP echoes, not TCP connects.
struct SpeedTarget {
  std::string name;
  std::string address;
  std::uint16_t port = 0;
  bool udp_only = false;
  bool operator==(const SpeedTarget&) const = default;
};

// Protocols and transports that carry no TCP to connect to.
bool is_udp_only(const Node& node);

// The connected location when there is one, else the selected one, else the member of the
// automatic pool with the lowest latest ping (none ranks last, the first wins ties); none for an
// empty list.
std::optional<SpeedTarget> choose_target(const std::vector<Node>& nodes, const std::optional<std::string>& connected_id,
                                         const std::optional<std::string>& selected_id,
                                         const std::map<std::string, std::optional<std::uint32_t>>& pings);

// The element at half the length of the sorted list (the upper middle for an even length).
std::optional<std::uint32_t> median_ms(std::vector<std::uint32_t> values);

// "12.3 Мбит/с" for 12,345,678 bit/s; "—" without a speed.
std::string format_mbps(std::optional<std::uint64_t> bps);

// Up to three queries one after another (the program's: net::time_dns_query with 2 s): the median
// of the successes; the first error only without one. A failure before any success ends the
// series.
boost::asio::awaitable<speedtest::DnsSample> time_direct_dns(dns::DnsServer server, std::string text,
                                                             net::DnsQuery query);

struct DirectDnsProbes {
  net::DnsQuery timed;  // one query of the series
  net::DnsQuery check;  // one query of the search for a working server (2.5 s)
  std::function<std::string(const dns::DnsServer&)> text_of;
};

// The settings' direct server timed; a text that is no direct server gives the parser's code. With
// `auto_switch` and no answer, the first working server the search finds, when it is another one,
// is timed instead under its own text.
boost::asio::awaitable<speedtest::DnsSample> measure_direct_dns(std::string direct, bool auto_switch,
                                                                DirectDnsProbes probes);

// What the diagnosis's own probes reach the network through.
struct SpeedNet {
  runtime::Runtime* rt = nullptr;                       // its blocking pool: echoes and lookups
  std::shared_ptr<const platform::IcmpEcho> icmp;       // none: every echo fails
  std::shared_ptr<const net::SystemResolver> resolver;  // none: nothing resolves
  net::Destinations destinations;                       // where connects and echoes go; tests: loopback
  std::shared_ptr<const platform::Clock> clock;         // the system lookups' times
  runtime::Sleep sleep;                                 // pauses and limits
};

inline constexpr std::chrono::milliseconds kSamplePause{200};
inline constexpr std::chrono::milliseconds kConnectLimit{1500};
inline constexpr std::chrono::milliseconds kLookupLimit{2000};
inline constexpr std::uint32_t kGatewayEchoWaitMs = 700;
inline constexpr std::uint32_t kServerEchoWaitMs = 1500;

// The first IPv4 address of the system resolver's answer, else its first; none on an error or
// after 2 s. A literal is its own answer.
boost::asio::awaitable<std::optional<ip::SocketAddress>> resolve_first_addr(std::string host, std::uint16_t port,
                                                                            SpeedNet net);

// Up to `count` samples 200 ms apart, each made by `sample`; after the third, the series stops when
// all three failed.
using MakeSample = std::function<boost::asio::awaitable<quality::Sample>()>;
boost::asio::awaitable<std::vector<quality::Sample>> sample_series(std::size_t count, MakeSample sample,
                                                                   runtime::Sleep sleep);

// Up to five TCP connects of 1.5 s each to the host's first address, padded with failures to
// five; five failures when the host does not resolve.
boost::asio::awaitable<speedtest::PingStats> tcp_ping_host(std::string host, std::uint16_t port, SpeedNet net);

// Up to `count` ICMP echoes with a wait of `wait_ms` each, on the blocking pool, as a series.
boost::asio::awaitable<std::vector<quality::Sample>> echo_series(ip::Address to, std::size_t count,
                                                                 std::uint32_t wait_ms, SpeedNet net);

// Blocking: how long the system resolver takes to find an IPv4 address of `host`, at least 1 ms;
// error: "dns_status_<status>".
std::expected<std::uint32_t, std::string> system_dns_query(const net::SystemResolver& resolver,
                                                           const platform::Clock& clock, const std::string& host);

// Three lookups one after another, each on the blocking pool and given 2 s ("timeout"): the
// median, or the first error; server "system".
boost::asio::awaitable<speedtest::DnsSample> measure_system_dns(std::string host, SpeedNet net);

// One probe through the engine (the program's: net::proxied_probe).
using TunnelProbe = std::function<boost::asio::awaitable<net::ProbeOutcome>(net::ProbeRequest)>;

inline constexpr std::int64_t kTunnelBudgetMs = 6000;
inline constexpr std::int64_t kTunnelMinLeftMs = 300;
inline constexpr std::int64_t kTunnelProbeMaxMs = 3000;

// Three GET probes of `url` one after another within 6 s, each warm (its second request over the
// first's connection counts) with half the time left, at most 3 s; under 300 ms left, a failed
// sample without a probe.
boost::asio::awaitable<speedtest::PingStats> measure_tunnel(net::LocalProxy proxy, std::string url, TunnelProbe probe,
                                                            std::shared_ptr<const platform::Clock> clock);

// ---- One run

// The fixed endpoints; the program's are public, tests send them to loopback through the
// destinations (or name their own). The test domain is the name the timed DNS queries ask for.
inline constexpr std::string_view kTestDomain = net::kDnsCheckName;
inline constexpr std::string_view kAnycastResolver = "1.1.1.1";
inline constexpr std::uint16_t kInternetPort = 443;

struct InternetTarget {
  std::string host;  // also the `host` text of its result
  std::uint16_t port = kInternetPort;
};

struct SpeedEndpoints {
  std::string test_domain{kTestDomain};
  std::vector<InternetTarget> internet{{std::string(kTestDomain), kInternetPort},
                                       {std::string(kAnycastResolver), kInternetPort}};
  std::string tunnel_url{options::kDefaultPingUrl};
  std::vector<std::string> downloads = download_sources();
};

// The event of each step; "done" counts the steps of this run.
inline constexpr std::string_view kProgressEvent = "speed-diag-progress";
inline constexpr std::uint64_t kProgressSteps = 7;

struct SpeedProgress {
  std::shared_ptr<std::atomic<std::uint64_t>> done = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Sends one payload of the event; a failure is the emitter's to ignore.
  std::function<void(std::string payload)> emit;
};

// {"step","done","total"}
std::string progress_json(std::string_view step, std::uint64_t done);

// Counts the step and emits it.
void emit_progress(const SpeedProgress& progress, std::string_view step);

// What the run starts from, fixed when the command starts.
struct SpeedRun {
  bool connected = false;
  bool tun = false;                      // connected, and the engine serves a TUN adapter
  std::optional<net::LocalProxy> proxy;  // the engine's inbound; none when not connected
  std::optional<SpeedTarget> target;
  std::string direct_dns;  // the settings' direct server text
  bool auto_switch = false;
  SpeedProgress progress;
};

// One download's measurement through `proxy` (none: direct) over the sources in order.
using SpeedDownload = std::function<boost::asio::awaitable<speedtest::DownloadSample>(std::optional<net::LocalProxy>,
                                                                                      std::vector<std::string>)>;

struct SpeedEnv {
  SpeedNet net;
  DirectDnsProbes dns;
  TunnelProbe tunnel;
  // Blocking: the default IPv4 gateway; none without one.
  std::function<std::optional<ip::Address>()> gateway;
  // None when the state of TCP auto-tuning is not known.
  std::function<boost::asio::awaitable<std::optional<tcp_tuning::TcpAutotuning>>()> autotuning;
  SpeedDownload download;
  SpeedEndpoints endpoints;
};

std::optional<speedtest::TcpWindow> tcp_window_of(std::optional<tcp_tuning::TcpAutotuning> state);

// The six measurements at once, each step reported as it ends ("local", "internet", "server",
// "dns", "tunnel"; the auto-tuning query reports none). The downloads stay as they were.
boost::asio::awaitable<speedtest::SpeedMeasurements> run_measurements(SpeedRun run, SpeedEnv env);

// The sources of the download through the tunnel: the one that answered directly first, then the
// others in their order.
std::vector<std::string> vpn_sources(const std::optional<std::string>& answered, const std::vector<std::string>& all);

// The measurements, then the direct download and, with an inbound, the one through it; the last
// two steps are "download_direct" and "download_vpn" (reported also without an inbound).
boost::asio::awaitable<speedtest::SpeedMeasurements> measure_speed(SpeedRun run, SpeedEnv env);

// The program's download: a client built by speed_client (its failure is the sample's error),
// then download_speed.
boost::asio::awaitable<speedtest::DownloadSample> download_with(std::optional<net::LocalProxy> proxy,
                                                                std::vector<std::string> sources, SamplerEnv sampler,
                                                                net::ClientEnv client_env);

// "Почему медленно: <primary>, прямо <direct> / VPN <vpn> (<ms> мс)"
std::string speed_log_line(const speedtest::SpeedVerdict& verdict, const speedtest::SpeedMeasurements& m,
                           std::uint64_t duration_ms);

// {"measurements","verdict","durationMs"}
std::string diagnosis_json(const speedtest::SpeedMeasurements& m, const speedtest::SpeedVerdict& verdict,
                           std::uint64_t duration_ms);

}  // namespace measurements
