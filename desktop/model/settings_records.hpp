#pragma once
// The settings records: one plain record with its sub-records, enumerations and defaults. Apart
// from their JSON forms (desktop/model/settings.hpp) so the field tables can describe them.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/enums.hpp"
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

}  // namespace settings
