#include "core/model/options.hpp"

#include <algorithm>

#include <array>

namespace options {
namespace {

constexpr std::array<std::string_view, 6> kRoutingModes = {"panel", "global", "smart", "blocked_only", "games",
                                                           "games_media"};
constexpr std::array<std::string_view, 3> kSplitModes = {"off", "bypass", "only"};
constexpr std::array<std::string_view, 3> kIpModes = {"ipv4", "ipv6", "dual"};

template <typename E, std::size_t N>
std::optional<E> from_name(const std::array<std::string_view, N>& names, std::string_view text) {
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
  return v ? json::Value(to_json(*v)) : json::Value();
}

}  // namespace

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

namespace {

template <typename E, std::size_t N>
auto enum_reader(const std::array<std::string_view, N>& names) {
  return [&names](json::Reader in) -> json::Result<E> {
    auto index = in.read_variant(std::span<const std::string_view>(names));
    if (!index) return std::unexpected(std::move(index).error());
    return static_cast<E>(*index);
  };
}

json::Result<LocalAuth> read_local_auth(json::Reader in) {
  LocalAuth a;
  auto done = in.read_struct("LocalAuth", {json::required("user", a.user), json::required("pass", a.pass)});
  return json::finish(std::move(done), std::move(a));
}

json::Result<ClashApi> read_clash_api(json::Reader in) {
  ClashApi c;
  auto done = in.read_struct("ClashApi", {json::required("port", c.port), json::required("secret", c.secret)});
  return json::finish(std::move(done), std::move(c));
}

json::Result<FragmentRule> read_fragment_rule(json::Reader in) {
  FragmentRule f;
  auto done = in.read_struct("FragmentRule", {json::required("domains", f.domains),
                                              json::required("packets", f.packets),
                                              json::required("length", f.length),
                                              json::required("interval", f.interval)});
  return json::finish(std::move(done), std::move(f));
}

template <typename T, typename F>
auto optional_record(F read) {
  return [read](json::Reader in) { return in.read_optional(read); };
}

}  // namespace

json::Result<RouteOptions> read_route_options(json::Reader in) {
  RouteOptions r;
  auto done = in.read_struct("RouteOptions", {
                                                 json::with_default("mode", r.mode, enum_reader<RoutingMode>(kRoutingModes)),
                                                 json::with_default("blockAds", r.blockAds),
                                                 json::with_default("customDirect", r.customDirect),
                                                 json::with_default("customProxy", r.customProxy),
                                                 json::with_default("callsViaVpn", r.callsViaVpn),
                                             });
  return json::finish(std::move(done), std::move(r));
}

json::Result<TunPart> read_tun_part(json::Reader in) {
  TunPart t;
  auto done = in.read_struct("TunPart", {
                                            json::required("interfaceName", t.interfaceName),
                                            json::required("mtu", t.mtu),
                                            json::required("split", t.split, enum_reader<SplitMode>(kSplitModes)),
                                            json::required("apps", t.apps),
                                            json::required("corePaths", t.corePaths),
                                            json::required("bypassIps", t.bypassIps),
                                            json::with_default("games", t.games),
                                            json::with_default("ipv6", t.ipv6),
                                        });
  return json::finish(std::move(done), std::move(t));
}

json::Result<SingboxOptions> read_singbox_options(json::Reader in) {
  SingboxOptions s;
  auto done = in.read_struct(
      "SingboxOptions", {
                            json::required("listen", s.listen),
                            json::required("socksPort", s.socksPort),
                            json::required("httpPort", s.httpPort),
                            json::required("probePort", s.probePort),
                            json::optional("tun", s.tun, optional_record<TunPart>(read_tun_part)),
                            json::required("route", s.route, read_route_options),
                            json::required("remoteDns", s.remoteDns),
                            json::required("directDns", s.directDns),
                            json::required("ipMode", s.ipMode, enum_reader<IpMode>(kIpModes)),
                            json::required("clashApiPort", s.clashApiPort),
                            json::required("clashSecret", s.clashSecret),
                            json::required("rulesDir", s.rulesDir),
                            json::required("logLevel", s.logLevel),
                            json::optional("inboundAuth", s.inboundAuth, optional_record<LocalAuth>(read_local_auth)),
                            json::optional("probeAuth", s.probeAuth, optional_record<LocalAuth>(read_local_auth)),
                            json::optional("fragment", s.fragment, optional_record<FragmentRule>(read_fragment_rule)),
                        });
  return json::finish(std::move(done), std::move(s));
}

json::Result<TunOptions> read_tun_options(json::Reader in) {
  TunOptions t;
  auto done = in.read_struct(
      "TunOptions", {
                        json::required("socksPort", t.socksPort),
                        json::required("dnsPort", t.dnsPort),
                        json::required("interfaceName", t.interfaceName),
                        json::required("mtu", t.mtu),
                        json::required("split", t.split, enum_reader<SplitMode>(kSplitModes)),
                        json::required("apps", t.apps),
                        json::required("corePaths", t.corePaths),
                        json::required("bypassIps", t.bypassIps),
                        json::with_default("ipMode", t.ipMode, enum_reader<IpMode>(kIpModes)),
                        json::required("logLevel", t.logLevel),
                        json::optional("socksAuth", t.socksAuth, optional_record<LocalAuth>(read_local_auth)),
                        json::with_default("proxyCidrs", t.proxyCidrs),
                        json::optional("clashApi", t.clashApi, optional_record<ClashApi>(read_clash_api)),
                        json::optional("gamesPort", t.gamesPort),
                        json::with_default("ipv6", t.ipv6),
                        json::optional("directDns", t.directDns),
                        json::optional("directDnsNames", t.directDnsNames),
                    });
  return json::finish(std::move(done), std::move(t));
}

bool is_controller_secret(std::string_view secret) {
  if (secret.size() < 32 || secret.size() > 128) return false;
  return std::all_of(secret.begin(), secret.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace options
