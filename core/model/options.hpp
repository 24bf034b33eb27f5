#pragma once
// Option records the builders take instead of the whole settings: what engine control copies out
// of the user's settings for one build. SingboxOptions and TunOptions also cross the service pipe
// in their JSON form; XrayOptions never leaves the process.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/enums.hpp"
#include "core/base/json/fields.hpp"
#include "core/base/json/json.hpp"
#include "core/base/json/reader.hpp"
#include "core/routing/dns.hpp"

namespace options {

// Their names are the JSON form everywhere: settings, the pipe, the tool.
enum class RoutingMode : std::uint8_t {
  panel = 0,
  global = 1,
  smart = 2,
  blocked_only = 3,
  games = 4,
  games_media = 5
};
enum class SplitMode : std::uint8_t { off = 0, bypass = 1, only = 2 };
enum class IpMode : std::uint8_t { ipv4 = 0, ipv6 = 1, dual = 2 };
inline constexpr std::string_view kRoutingModeNames[] = {"panel",        "global", "smart",
                                                         "blocked_only", "games",  "games_media"};
inline constexpr std::string_view kSplitModeNames[] = {"off", "bypass", "only"};
inline constexpr std::string_view kIpModeNames[] = {"ipv4", "ipv6", "dual"};
constexpr std::span<const std::string_view> names_of(RoutingMode) { return kRoutingModeNames; }
constexpr std::span<const std::string_view> names_of(SplitMode) { return kSplitModeNames; }
constexpr std::span<const std::string_view> names_of(IpMode) { return kIpModeNames; }

std::string_view name(RoutingMode mode);
std::string_view name(SplitMode mode);
std::string_view name(IpMode mode);
// Absent for any other text (case matters).
std::optional<RoutingMode> routing_mode_from_name(std::string_view text);
std::optional<SplitMode> split_mode_from_name(std::string_view text);
std::optional<IpMode> ip_mode_from_name(std::string_view text);

// The address the ping measures by default: it answers 204 with no body. The probes that need a
// public host of their own use the host of this address.
inline constexpr std::string_view kDefaultPingUrl = "http://www.gstatic.com/generate_204";

// Certificate pin key to the pinned certificate's digest (64 lower-case hex digits). Engine control
// keeps the loaded pins and hands a copy to each build.
using PinMap = std::map<std::string, std::string, std::less<>>;

struct LocalAuth {
  std::string user;
  std::string pass;
  bool operator==(const LocalAuth&) const = default;
};

struct ClashApi {
  std::uint16_t port = 0;  // on 127.0.0.1
  std::string secret;
  bool operator==(const ClashApi&) const = default;
};

struct FragmentRule {
  std::vector<std::string> domains;  // rule texts; never empty when a builder gets the record
  std::string packets;               // the three below are copied verbatim into the engine
  std::string length;
  std::string interval;
  bool operator==(const FragmentRule&) const = default;
};

struct RouteOptions {
  RoutingMode mode = RoutingMode::panel;
  bool blockAds = false;
  std::vector<std::string> customDirect{};
  std::vector<std::string> customProxy{};
  bool callsViaVpn = true;
  bool operator==(const RouteOptions&) const = default;
};

// Read, written compactly into the settings and as a tree into the settings and the pipe.
inline constexpr auto kRouteFields = fields::table("RouteOptions", fields::member<&RouteOptions::mode>("mode"),
                                                   fields::member<&RouteOptions::blockAds>("blockAds"),
                                                   fields::member<&RouteOptions::customDirect>("customDirect"),
                                                   fields::member<&RouteOptions::customProxy>("customProxy"),
                                                   fields::member<&RouteOptions::callsViaVpn>("callsViaVpn"));

// The TUN inbound of a full sing-box start. Its first six members are TunOptions' third to
// eighth, with the same keys and rules (read and written once, below).
struct TunPart {
  std::string interfaceName{};
  std::uint32_t mtu = 0;
  SplitMode split = SplitMode::off;
  std::vector<std::string> apps{};
  std::vector<std::string> corePaths{};
  std::vector<std::string> bypassIps{};
  bool games = false;
  bool ipv6 = true;
  bool operator==(const TunPart&) const = default;
};

// A full sing-box proxy start.
struct SingboxOptions {
  std::string listen{};
  std::uint16_t socksPort = 0;
  std::uint16_t httpPort = 0;
  std::uint16_t probePort = 0;
  std::optional<TunPart> tun{};
  RouteOptions route{};
  std::string remoteDns{};
  std::string directDns{};
  IpMode ipMode = IpMode::ipv4;
  std::uint16_t clashApiPort = 0;
  std::string clashSecret{};
  std::string rulesDir{};
  std::string logLevel{};
  std::optional<LocalAuth> inboundAuth{};
  std::optional<LocalAuth> probeAuth{};
  std::optional<FragmentRule> fragment{};
  bool operator==(const SingboxOptions&) const = default;
};

// A sing-box TUN front forwarding to a local xray or mihomo.
struct TunOptions {
  std::uint16_t socksPort = 0;
  std::uint16_t dnsPort = 0;
  std::string interfaceName;
  std::uint32_t mtu = 0;
  SplitMode split = SplitMode::off;
  std::vector<std::string> apps;
  std::vector<std::string> corePaths;
  std::vector<std::string> bypassIps;
  IpMode ipMode = IpMode::ipv4;
  std::string logLevel;
  std::optional<LocalAuth> socksAuth;
  std::vector<std::string> proxyCidrs;
  std::optional<ClashApi> clashApi;
  std::optional<std::uint16_t> gamesPort;
  bool ipv6 = true;
  std::optional<std::string> directDns;
  std::optional<std::string> directDnsNames;
  bool operator==(const TunOptions&) const = default;
};

// The xray builder's input; no JSON form.
struct XrayOptions {
  std::string listen;
  RouteOptions route;
  dns::DnsServer remoteDns;
  dns::DnsServer directDns;
  std::string logLevel;
  std::optional<LocalAuth> inboundAuth;
  std::optional<LocalAuth> probeAuth;
  std::optional<FragmentRule> fragment;
  std::optional<std::uint16_t> dnsPort;  // absent: no DNS inbound and no DNS outbound
  std::optional<std::uint16_t> gamesPort;
  std::uint16_t socksPort = 0;
  std::uint16_t httpPort = 0;
  std::uint16_t metricsPort = 0;
  std::uint16_t probePort = 0;
  IpMode ipMode = IpMode::ipv4;
  PinMap pins;  // written into the insecure TLS outbounds they match
  bool operator==(const XrayOptions&) const = default;
};

// xray's DNS queryStrategy and outbound domainStrategy for an IP family policy.
std::string_view xray_query_strategy(IpMode mode);
std::string_view xray_domain_strategy(IpMode mode);

// The pipe form: every field written, absent optional values as null.
json::Value to_json(const RouteOptions& r);
json::Value to_json(const TunPart& t);
json::Value to_json(const SingboxOptions& s);
json::Value to_json(const TunOptions& t);

// The pipe form read back: keys in any order, unknown keys ignored, null or absence for optional
// fields, defaults for the fields that have one; any other missing field, a wrong type or an
// unknown enumeration name fails with the reader's message.
json::Result<RouteOptions> read_route_options(json::Reader in);
json::Result<TunPart> read_tun_part(json::Reader in);
json::Result<SingboxOptions> read_singbox_options(json::Reader in);
json::Result<TunOptions> read_tun_options(json::Reader in);

// A controller secret of 32 to 128 hexadecimal digits, either case: anything weaker leaves the
// engine controller out, since it can list and close every connection.
bool is_controller_secret(std::string_view secret);

}  // namespace options
