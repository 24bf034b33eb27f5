#pragma once
// The user's settings: one plain record with its sub-records, enumerations and defaults, and
// its two JSON forms (the compact text for the interface, the value tree for the file).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/enums.hpp"
#include "core/base/json/json.hpp"
#include "core/base/json/reader.hpp"
#include "core/model/options.hpp"

namespace settings {

// Each enumeration is stored as its position in its name list; JSON always carries the name.
// A trailing underscore marks a name that is a C++ keyword.
enum class ConnectionMode : std::uint8_t { system_proxy, tun };
// Shared with the engine option records, names included.
using options::IpMode;
using options::RoutingMode;
using options::SplitMode;
enum class EngineKind : std::uint8_t { xray, sing_box, mihomo };
enum class PingType : std::uint8_t { tcp, icmp, proxy_get, proxy_head };
enum class PingMode : std::uint8_t { default_, double_, keepalive };
enum class TlsVersion : std::uint8_t { auto_, tls12, tls13 };
enum class HttpVersion : std::uint8_t { auto_, http1, http2 };
enum class LanVpnKind : std::uint8_t { radmin, hamachi, zerotier, tailscale };
enum class GraphicsBackend : std::uint8_t { default_, d3d11, d3d9, opengl, vulkan, cpu };

inline constexpr std::string_view kConnectionModeNames[] = {"system_proxy", "tun"};
inline constexpr std::string_view kEngineKindNames[] = {"xray", "sing_box", "mihomo"};
inline constexpr std::string_view kPingTypeNames[] = {"tcp", "icmp", "proxy_get", "proxy_head"};
inline constexpr std::string_view kPingModeNames[] = {"default", "double", "keepalive"};
inline constexpr std::string_view kTlsVersionNames[] = {"auto", "tls12", "tls13"};
inline constexpr std::string_view kHttpVersionNames[] = {"auto", "http1", "http2"};
inline constexpr std::string_view kLanVpnKindNames[] = {"radmin", "hamachi", "zerotier", "tailscale"};
inline constexpr std::string_view kGraphicsBackendNames[] = {"default", "d3d11", "d3d9", "opengl", "vulkan", "cpu"};
constexpr std::span<const std::string_view> names_of(ConnectionMode) { return kConnectionModeNames; }
constexpr std::span<const std::string_view> names_of(EngineKind) { return kEngineKindNames; }
constexpr std::span<const std::string_view> names_of(PingType) { return kPingTypeNames; }
constexpr std::span<const std::string_view> names_of(PingMode) { return kPingModeNames; }
constexpr std::span<const std::string_view> names_of(TlsVersion) { return kTlsVersionNames; }
constexpr std::span<const std::string_view> names_of(HttpVersion) { return kHttpVersionNames; }
constexpr std::span<const std::string_view> names_of(LanVpnKind) { return kLanVpnKindNames; }
constexpr std::span<const std::string_view> names_of(GraphicsBackend) { return kGraphicsBackendNames; }

template <class E>
constexpr std::string_view enum_name(E value) {
  return enums::name(value);
}
template <class E>
constexpr std::span<const std::string_view> enum_names() {
  return enums::names<E>();
}
// A name of the enumeration as a string or as {"name": null}; anything else fails with the
// reader's message (unknown variant, invalid type).
template <class E>
json::Result<E> read_enum(json::Reader in) {
  return enums::read<E>(in);
}

// The routing choice, the same record the builders and the service take.
using options::RouteOptions;

struct DnsSettings {
  std::string remote = "https://1.1.1.1/dns-query";
  std::string direct = "77.88.8.8";
  bool autoSwitch = true;
  std::vector<std::string> custom;
  bool operator==(const DnsSettings&) const = default;
};

// Fetched through the engine by the proxy ping kinds; shared with the probes that need the host.
using options::kDefaultPingUrl;

struct PingSettings {
  PingType kind = PingType::tcp;
  PingMode proxyMode = PingMode::default_;
  std::string url = std::string(kDefaultPingUrl);
  std::uint32_t timeoutMs = 5000;
  bool operator==(const PingSettings&) const = default;
};

struct SubscriptionSettings {
  bool autoUpdate = true;
  std::optional<std::uint32_t> intervalHours;
  std::uint32_t timeoutSecs = 30;
  bool updateOnStart = false;
  bool pingOnStart = true;
  TlsVersion tlsVersion = TlsVersion::auto_;
  HttpVersion httpVersion = HttpVersion::auto_;
  bool operator==(const SubscriptionSettings&) const = default;
};

struct NotifySettings {
  bool connected = false;
  bool disconnected = false;
  bool dropped = true;
  bool subscription = false;
  bool expiry = true;
  bool update = true;
  bool operator==(const NotifySettings&) const = default;
};

struct LocationView {
  std::string sort = "default";
  bool groupByCountry = false;
  bool hideUnavailable = false;
  bool hideMultiplied = false;
  std::vector<std::string> transports;
  bool operator==(const LocationView&) const = default;
};

struct FragmentSettings {
  bool fromSubscription = true;
  std::vector<std::string> custom;
  bool operator==(const FragmentSettings&) const = default;
};

// Members in declaration order, which is the order of the compact form.
struct Settings {
  std::optional<std::string> subscriptionUrl;
  std::optional<std::string> selected;
  std::vector<std::string> favorites;
  ConnectionMode mode = ConnectionMode::tun;
  RouteOptions route;
  SplitMode split = SplitMode::off;
  std::vector<std::string> splitApps;
  std::uint16_t socksPort = 10808;
  std::uint16_t httpPort = 10809;
  bool allowLan = false;
  std::optional<std::string> lanPassword;
  bool autoConnect = false;
  bool startMinimized = false;
  bool closeToTray = true;
  std::string language;
  std::string theme = "night";
  std::string accent = "q58";
  std::optional<std::string> accentColor;
  bool sidebarCompact = false;
  std::uint16_t sidebarWidth = 340;
  DnsSettings dns;
  PingSettings ping;
  SubscriptionSettings subscription;
  EngineKind core = EngineKind::xray;
  IpMode ipMode = IpMode::ipv4;
  NotifySettings notifications;
  bool useService = true;
  std::optional<std::uint16_t> tunMtu;
  bool killSwitch = false;
  bool strictKillSwitch = false;
  std::vector<LanVpnKind> killSwitchExceptions;
  GraphicsBackend graphics = GraphicsBackend::default_;
  LocationView locations;
  bool advanced = false;
  FragmentSettings fragment;
  bool soundEffects = true;
  bool gameMode = true;
  bool hideIp = false;
  bool operator==(const Settings&) const = default;
};

Settings default_settings();
// A deep copy: the record owns all its texts and lists, so a plain copy is one.
Settings clone_settings(const Settings& s);

// The compact form for the interface: members in declaration order, no white space, absent
// values as null, the secrets in plain (it goes only to the same user's interface).
void write_settings_json(const Settings& s, std::string& out);
// The same object as one value of a writer, for answers that carry the settings as a member.
void write_settings_value(json::Writer& w, const Settings& s);
// Member writers shared with other answers: "route", "mode" (routing), "split", and an
// optional MTU under the caller's key.
void write_route_options(json::Writer& w, const RouteOptions& route);
void write_routing_mode(json::Writer& w, RoutingMode mode);
void write_split_mode(json::Writer& w, SplitMode split);
void write_tun_mtu(json::Writer& w, std::string_view key, std::optional<std::uint16_t> mtu);

// Reading a tree: a missing key keeps its default at every depth, an unknown key is skipped,
// a value of the wrong kind fails the whole read with the reader's message.
json::Result<Settings> read_settings(json::Reader in);
// The `settings` argument of save_settings; the value is only read.
json::Result<Settings> settings_from_command_arg(const json::Value& arg);
// The prepared value of settings.json; taken over and released.
json::Result<Settings> settings_from_json_value(json::Value value);
// Keeps the known LAN-VPN names in order, repetitions included, and drops every other element;
// only a value that is not an array fails.
json::Result<std::vector<LanVpnKind>> read_kill_switch_exceptions(json::Reader in);

// The value form: an object of the 38 members (the tree keeps keys in byte order); the secrets
// are in plain, callers replace or mask them.
json::Value settings_to_json_value(const Settings& s);

// Member inserters into an object under construction, shared with the service requests.
void route_to_json_value(json::Value& object, const RouteOptions& route);
void split_mode_to_json_value(json::Value& object, SplitMode split);
void ip_mode_to_json_value(json::Value& object, IpMode ip_mode);
void json_map_insert_u16(json::Value& object, std::string_view key, std::uint16_t value);
void json_map_insert_u32(json::Value& object, std::string_view key, std::uint32_t value);
void json_map_insert_opt_u16(json::Value& object, std::string_view key, std::optional<std::uint16_t> value);
void lan_vpn_kinds_to_json(json::Value& array, LanVpnKind kind);

}  // namespace settings
