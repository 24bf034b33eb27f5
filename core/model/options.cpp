/*
 * Carries option records across JSON, gives enumerations their words and checks controller
 * secrets. A record is turned into a JSON tree by to_json and rebuilt by a reader that fills a
 * local record through a table of required, optional and defaulted keys. Keys are spelled
 * separately in the two directions, except for route options, which use one table for both, so a
 * renamed key must change on each side. The six adapter members common to TunPart and TunOptions
 * have one field table and one writing function, used by both records.
 */
#include "core/model/options.hpp"

#include <algorithm>

#include <array>

namespace options {
namespace {

json::Value to_json(const LocalAuth& a) { return {{"user", a.user}, {"pass", a.pass}}; }
json::Value to_json(const ClashApi& c) { return {{"port", c.port}, {"secret", c.secret}}; }
json::Value to_json(const FragmentRule& f) {
  return {{"domains", f.domains}, {"packets", f.packets}, {"length", f.length}, {"interval", f.interval}};
}

// The to_json overloads in this unnamed namespace must stay above this template:
// argument-dependent lookup does not reach them, so they are found only if already declared here.
// TunPart's overload belongs to the options namespace itself and is found through its argument.
template <typename T>
json::Value or_null(const std::optional<T>& v) {
  return v ? json::Value(to_json(*v)) : json::Value();
}

// The members TunPart and TunOptions share: the same keys, all required, in the order both
// records hold them.
template <typename T>
std::array<json::Field, 6> tun_adapter_fields(T& t) {
  // The fields are bound to the members of `t`, so the record must outlive the array and whatever
  // table it is copied into. A seventh shared member means a new array size, a line here and one
  // in put_tun_adapter.
  return {json::required("interfaceName", t.interfaceName),
          json::required("mtu", t.mtu),
          json::required("split", t.split, enums::read<SplitMode>),
          json::required("apps", t.apps),
          json::required("corePaths", t.corePaths),
          json::required("bypassIps", t.bypassIps)};
}

// Adds the six keys to an object that may already hold others. They must match tun_adapter_fields,
// which requires each of them on reading; the split mode goes out as its word because it is read
// back as one.
template <typename T>
void put_tun_adapter(json::Value& v, const T& t) {
  v["interfaceName"] = t.interfaceName;
  v["mtu"] = t.mtu;
  v["split"] = name(t.split);
  v["apps"] = t.apps;
  v["corePaths"] = t.corePaths;
  v["bypassIps"] = t.bypassIps;
}

}  // namespace

std::string_view name(RoutingMode mode) { return enums::name(mode); }
std::string_view name(SplitMode mode) { return enums::name(mode); }
std::string_view name(IpMode mode) { return enums::name(mode); }

std::optional<RoutingMode> routing_mode_from_name(std::string_view text) { return enums::from_name<RoutingMode>(text); }
std::optional<SplitMode> split_mode_from_name(std::string_view text) { return enums::from_name<SplitMode>(text); }
std::optional<IpMode> ip_mode_from_name(std::string_view text) { return enums::from_name<IpMode>(text); }

// Indexed by IpMode: ipv4, ipv6, dual.
constexpr std::array<std::string_view, 3> kQueryStrategies = {"UseIPv4", "UseIPv6", "UseIP"};
// Differs from the query table only at dual: IpMode::dual is 2, which gives "UseIP" there and
// "UseIPv4v6" here.
constexpr std::array<std::string_view, 3> kDomainStrategies = {"UseIPv4", "UseIPv6", "UseIPv4v6"};

// The mode's number is the index, so a reordered IpMode would silently change the answers. A value
// outside the table makes at() throw std::out_of_range instead of reading past the end.
std::string_view xray_query_strategy(IpMode mode) { return kQueryStrategies.at(static_cast<std::size_t>(mode)); }
std::string_view xray_domain_strategy(IpMode mode) { return kDomainStrategies.at(static_cast<std::size_t>(mode)); }

// Uses the same field table as read_route_options, so a member added to kRouteFields is both
// written and read without a change here.
json::Value to_json(const RouteOptions& r) { return fields::to_value(kRouteFields, r); }

json::Value to_json(const TunPart& t) {
  json::Value v = json::Value::object();
  put_tun_adapter(v, t);
  v["games"] = t.games;
  v["ipv6"] = t.ipv6;
  return v;
}

// Optional records are written as null, so without a TUN part the result has "tun": null. The keys
// must match the table in read_singbox_options; a required one missing here would make the other
// end refuse the whole record.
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

// Plain optional values such as gamesPort have no to_json overload, so they choose between value
// and null in place instead of through or_null. The shared adapter keys are added last, which does
// no harm since the reader takes keys in any order.
json::Value to_json(const TunOptions& t) {
  json::Value v = {{"socksPort", t.socksPort},
                   {"dnsPort", t.dnsPort},
                   {"ipMode", name(t.ipMode)},
                   {"logLevel", t.logLevel},
                   {"socksAuth", or_null(t.socksAuth)},
                   {"proxyCidrs", t.proxyCidrs},
                   {"clashApi", or_null(t.clashApi)},
                   {"gamesPort", t.gamesPort ? json::Value(*t.gamesPort) : json::Value()},
                   {"ipv6", t.ipv6},
                   {"directDns", t.directDns ? json::Value(*t.directDns) : json::Value()},
                   {"directDnsNames", t.directDnsNames ? json::Value(*t.directDnsNames) : json::Value()}};
  put_tun_adapter(v, t);
  return v;
}

namespace {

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
  auto done =
      in.read_struct("FragmentRule", {json::required("domains", f.domains), json::required("packets", f.packets),
                                      json::required("length", f.length), json::required("interval", f.interval)});
  return json::finish(std::move(done), std::move(f));
}

// Turns a reader of a record into one that also accepts null, giving an empty optional. The reader
// is captured by value, so the returned function can be kept in a field table after this call
// ends.
template <typename T, typename F>
auto optional_record(F read) {
  return [read](json::Reader in) { return in.read_optional(read); };
}

}  // namespace

json::Result<RouteOptions> read_route_options(json::Reader in) { return fields::read(in, kRouteFields); }

json::Result<TunPart> read_tun_part(json::Reader in) {
  TunPart t;
  // The fields point into `t`, so it is declared first and moved out only after read_struct has
  // filled it.
  const auto shared = tun_adapter_fields(t);
  // The shared fields come as a fixed array, so they are copied into a vector that can take the
  // record's own two. "games" and "ipv6" have defaults and may be missing, unlike the six before
  // them.
  std::vector<json::Field> table(shared.begin(), shared.end());
  table.push_back(json::with_default("games", t.games));
  table.push_back(json::with_default("ipv6", t.ipv6));
  auto done = in.read_struct("TunPart", table);
  return json::finish(std::move(done), std::move(t));
}

// Twelve keys are required and four optional: "tun", "inboundAuth", "probeAuth" and "fragment",
// the same four that to_json may write as null. "ipMode" must be present here, while
// read_tun_options lets it default.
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
                            json::required("ipMode", s.ipMode, enums::read<IpMode>),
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

// The table is put together from two ports, the six shared adapter fields and nine more, seventeen
// in all, one for each member of TunOptions. A new member needs an entry here and a key in
// to_json.
json::Result<TunOptions> read_tun_options(json::Reader in) {
  TunOptions t;
  const auto shared = tun_adapter_fields(t);
  std::vector<json::Field> table = {json::required("socksPort", t.socksPort), json::required("dnsPort", t.dnsPort)};
  table.insert(table.end(), shared.begin(), shared.end());
  // Of these nine only "logLevel" must be present. The optional ones are those that to_json writes
  // as null when empty.
  table.insert(table.end(), {
                                json::with_default("ipMode", t.ipMode, enums::read<IpMode>),
                                json::required("logLevel", t.logLevel),
                                json::optional("socksAuth", t.socksAuth, optional_record<LocalAuth>(read_local_auth)),
                                json::with_default("proxyCidrs", t.proxyCidrs),
                                json::optional("clashApi", t.clashApi, optional_record<ClashApi>(read_clash_api)),
                                json::optional("gamesPort", t.gamesPort),
                                json::with_default("ipv6", t.ipv6),
                                json::optional("directDns", t.directDns),
                                json::optional("directDnsNames", t.directDnsNames),
                            });
  auto done = in.read_struct("TunOptions", table);
  return json::finish(std::move(done), std::move(t));
}

bool is_controller_secret(std::string_view secret) {
  // Both ends are allowed: 32 and 128 characters pass, 31 and 129 do not. The length test also
  // turns away an empty text, for which all_of below would answer true.
  if (secret.size() < 32 || secret.size() > 128) return false;
  // Plain range comparisons keep the result independent of the locale, and one character outside
  // the three ranges, such as a dash or a space, rejects the whole secret.
  return std::all_of(secret.begin(), secret.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

}  // namespace options
