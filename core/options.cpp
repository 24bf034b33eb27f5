/*
 * Converts the option enums to text names and back, and the option records to JSON objects. Each
 * enum has one name table whose positions follow the enum's values, so both directions read the
 * same list. The record converters build on these names and on each other: the sing-box options
 * nest the TUN part, the route, the logins and the fragment rule, and an absent nested record
 * becomes null. Nothing here keeps state or checks the values it writes.
 */
#include "core/options.hpp"

#include <array>

namespace options {
namespace {

// The position is the enum's numeric value: "smart" is at index 2, so it names the RoutingMode
// whose value is 2. Inserting or moving a name needs the same change in the enum.
constexpr std::array<std::string_view, 6> kRoutingModes = {"panel", "global", "smart", "blocked_only", "games",
                                                           "games_media"};
constexpr std::array<std::string_view, 3> kSplitModes = {"off", "bypass", "only"};
constexpr std::array<std::string_view, 3> kIpModes = {"ipv4", "ipv6", "dual"};

template <typename E, std::size_t N>
std::optional<E> from_name(const std::array<std::string_view, N>& names, std::string_view text) {
  // The comparison is exact, case included, so "Global" finds nothing. The index becomes the enum
  // value by a cast, which is right only while the table follows the enum.
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

json::Value to_json(const LocalAuth& a) { return {{"user", a.user}, {"pass", a.pass}}; }
json::Value to_json(const ClashApi& c) { return {{"port", c.port}, {"secret", c.secret}}; }
json::Value to_json(const FragmentRule& f) {
  return {{"domains", f.domains}, {"packets", f.packets}, {"length", f.length}, {"interval", f.interval}};
}

template <typename T>
json::Value or_null(const std::optional<T>& v) {
  // The type held picks the to_json overload, so this serves optional records; optional plain
  // values are wrapped where they are used.
  return v ? json::Value(to_json(*v)) : json::Value();
}

}  // namespace

// at() throws std::out_of_range for a value outside the table, where plain indexing would read
// past its end.
std::string_view name(RoutingMode mode) { return kRoutingModes.at(static_cast<std::size_t>(mode)); }
std::string_view name(SplitMode mode) { return kSplitModes.at(static_cast<std::size_t>(mode)); }
std::string_view name(IpMode mode) { return kIpModes.at(static_cast<std::size_t>(mode)); }

std::optional<RoutingMode> routing_mode_from_name(std::string_view text) {
  return from_name<RoutingMode>(kRoutingModes, text);
}
std::optional<SplitMode> split_mode_from_name(std::string_view text) { return from_name<SplitMode>(kSplitModes, text); }
std::optional<IpMode> ip_mode_from_name(std::string_view text) { return from_name<IpMode>(kIpModes, text); }

// Indexed by IpMode: ipv4, ipv6, dual.
constexpr std::array<std::string_view, 3> kQueryStrategies = {"UseIPv4", "UseIPv6", "UseIP"};
// Indexed by IpMode as well. It differs from the query table only for dual, so the two cannot be
// merged.
constexpr std::array<std::string_view, 3> kDomainStrategies = {"UseIPv4", "UseIPv6", "UseIPv4v6"};

std::string_view xray_query_strategy(IpMode mode) { return kQueryStrategies.at(static_cast<std::size_t>(mode)); }
std::string_view xray_domain_strategy(IpMode mode) { return kDomainStrategies.at(static_cast<std::size_t>(mode)); }

json::Value to_json(const RouteOptions& r) {
  return {{"mode", name(r.mode)},
          {"blockAds", r.blockAds},
          {"customDirect", r.customDirect},
          {"customProxy", r.customProxy},
          {"callsViaVpn", r.callsViaVpn}};
}

json::Value to_json(const TunPart& t) {
  return {{"interfaceName", t.interfaceName}, {"mtu", t.mtu},     {"split", name(t.split)},
          {"apps", t.apps},                   {"corePaths", t.corePaths}, {"bypassIps", t.bypassIps},
          {"games", t.games},                 {"ipv6", t.ipv6}};
}

json::Value to_json(const SingboxOptions& s) {
  return {{"listen", s.listen},
          {"socksPort", s.socksPort},
          {"httpPort", s.httpPort},
          {"probePort", s.probePort},
          {"tun", or_null(s.tun)},
          {"route", to_json(s.route)},
          {"remoteDns", s.remoteDns},
          {"directDns", s.directDns},
          {"ipMode", name(s.ipMode)},
          {"clashApiPort", s.clashApiPort},
          {"clashSecret", s.clashSecret},
          {"rulesDir", s.rulesDir},
          {"logLevel", s.logLevel},
          {"inboundAuth", or_null(s.inboundAuth)},
          {"probeAuth", or_null(s.probeAuth)},
          {"fragment", or_null(s.fragment)}};
}

json::Value to_json(const TunOptions& t) {
  // Absent optionals keep their key with a null value, directDnsNames included, so the set of keys
  // does not depend on the input.
  return {{"socksPort", t.socksPort},
          {"dnsPort", t.dnsPort},
          {"interfaceName", t.interfaceName},
          {"mtu", t.mtu},
          {"split", name(t.split)},
          {"apps", t.apps},
          {"corePaths", t.corePaths},
          {"bypassIps", t.bypassIps},
          {"ipMode", name(t.ipMode)},
          {"logLevel", t.logLevel},
          {"socksAuth", or_null(t.socksAuth)},
          {"proxyCidrs", t.proxyCidrs},
          {"clashApi", or_null(t.clashApi)},
          {"gamesPort", t.gamesPort ? json::Value(*t.gamesPort) : json::Value()},
          {"ipv6", t.ipv6},
          {"directDns", t.directDns ? json::Value(*t.directDns) : json::Value()},
          {"directDnsNames", t.directDnsNames ? json::Value(*t.directDnsNames) : json::Value()}};
}

}  // namespace options
