#pragma once
// What one speed diagnosis measured: the gateway, the internet without the tunnel, the server, the
// DNS servers, the tunnel, both downloads and the TCP window auto-tuning state. Written with the
// keys in their fixed order (absent values as null) and read back in the same form.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/fields.hpp"
#include "core/base/json/json.hpp"
#include "core/base/json/reader.hpp"
#include "core/checks/quality.hpp"

namespace speedtest {

// TCP receive-window auto-tuning as the system reports it.
enum class TcpWindow : std::uint8_t { normal, disabled, disabled_by_policy };
inline constexpr std::string_view kTcpWindowNames[] = {"normal", "disabled", "disabled_by_policy"};
constexpr std::span<const std::string_view> names_of(TcpWindow) { return kTcpWindowNames; }

// Latencies of one series; a failed sample counts as sent and not received.
using PingStats = quality::LatencySummary;

struct HostStats {
  std::string host;
  PingStats stats;
  bool operator==(const HostStats&) const = default;
};

struct DnsSample {
  std::string server;
  std::optional<std::uint32_t> ms;    // the median query time
  std::optional<std::string> error;   // the first error, only without `ms`
  bool operator==(const DnsSample&) const = default;
};

struct DownloadSample {
  std::optional<std::string> host;  // the answering source's host, lower-cased, without port
  std::optional<std::uint64_t> bps;
  std::uint64_t bytes = 0;  // everything the streams received
  std::optional<std::string> error;
  // The source that answered; kept for ordering the next download's sources, never written.
  std::optional<std::string> url;
  bool operator==(const DownloadSample&) const = default;
};

struct SpeedMeasurements {
  bool connected = false;
  bool tun = false;
  std::optional<std::string> nodeName;
  std::optional<std::string> gateway;
  std::optional<PingStats> local;
  std::vector<HostStats> internet;
  std::optional<PingStats> server;
  DnsSample dnsDirect;
  DnsSample dnsSystem;
  std::optional<PingStats> tunnel;
  DownloadSample downloadDirect;
  std::optional<DownloadSample> downloadVpn;
  std::optional<TcpWindow> tcpWindow;
  bool operator==(const SpeedMeasurements&) const = default;
};

inline constexpr auto kPingStatsFields =
    fields::table("PingStats", fields::member<&PingStats::sent>("sent", json::Presence::required),
                  fields::member<&PingStats::received>("received", json::Presence::required),
                  fields::member<&PingStats::avgMs>("avgMs", json::Presence::required),
                  fields::member<&PingStats::minMs>("minMs", json::Presence::required),
                  fields::member<&PingStats::jitterMs>("jitterMs", json::Presence::required));

inline constexpr auto kHostStatsFields =
    fields::table("HostStats", fields::member<&HostStats::host>("host", json::Presence::required),
                  fields::record<&HostStats::stats, kPingStatsFields>("stats", json::Presence::required));

inline constexpr auto kDnsSampleFields =
    fields::table("DnsSample", fields::member<&DnsSample::server>("server", json::Presence::required),
                  fields::member<&DnsSample::ms>("ms", json::Presence::required),
                  fields::member<&DnsSample::error>("error", json::Presence::required));

inline constexpr auto kDownloadSampleFields =
    fields::table("DownloadSample", fields::member<&DownloadSample::host>("host", json::Presence::required),
                  fields::member<&DownloadSample::bps>("bps", json::Presence::required),
                  fields::member<&DownloadSample::bytes>("bytes", json::Presence::required),
                  fields::member<&DownloadSample::error>("error", json::Presence::required));

// {"connected",…,"tcpWindow"} in that order.
void write_measurements(json::Writer& w, const SpeedMeasurements& m);
std::string measurements_json(const SpeedMeasurements& m);

// The written form; every key must be there (null for an absent value). Errors are the reader's.
json::Result<SpeedMeasurements> read_measurements(json::Reader in);

}  // namespace speedtest
