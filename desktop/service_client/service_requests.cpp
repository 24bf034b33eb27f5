#include "desktop/service_client/service_requests.hpp"

#include <cmath>
#include <utility>

#include "desktop/model/settings.hpp"

namespace service_client {
namespace {

json::Value text_list(const std::vector<std::string>& texts) {
  json::Value array = json::Value::array();
  for (const std::string& text : texts) array.push_back(text);
  return array;
}

json::Value value_list(const std::vector<json::Value>& values) {
  json::Value array = json::Value::array();
  for (const json::Value& value : values) array.push_back(value);
  return array;
}

template <class T>
json::Value or_null(const std::optional<T>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

// The service reads the number back as a 32-bit float, so widening loses nothing; JSON has no
// number for the others.
json::Value multiplier_value(float multiplier) {
  return std::isfinite(multiplier) ? json::Value(static_cast<double>(multiplier)) : json::Value(nullptr);
}

void put_optional_value(json::Value& object, std::string_view key, const std::optional<json::Value>& value) {
  if (value) object[std::string(key)] = *value;
}

std::string_view inbound_kind_name(InboundKind kind) {
  switch (kind) {
    case InboundKind::proxy: return "proxy";
    case InboundKind::dns: return "dns";
    case InboundKind::other: return "other";
  }
  return "other";
}

// The six members a TUN part shares with TunOptions' adapter fields.
void put_adapter(json::Value& object, const std::string& interface_name, std::uint32_t mtu, options::SplitMode split,
                 const std::vector<std::string>& apps, const std::vector<std::string>& core_paths,
                 const std::vector<std::string>& bypass_ips) {
  object["interfaceName"] = interface_name;
  object["mtu"] = mtu;
  settings::split_mode_to_json_value(object, split);
  object["apps"] = text_list(apps);
  object["corePaths"] = text_list(core_paths);
  object["bypassIps"] = text_list(bypass_ips);
}

}  // namespace

void write_tun_part(json::Value& object, const std::optional<options::TunPart>& tun) {
  if (!tun) {
    object["tun"] = nullptr;
    return;
  }
  json::Value part = json::Value::object();
  put_adapter(part, tun->interfaceName, tun->mtu, tun->split, tun->apps, tun->corePaths, tun->bypassIps);
  part["games"] = tun->games;
  part["ipv6"] = tun->ipv6;
  object["tun"] = std::move(part);
}

void write_local_auth(json::Value& object, std::string_view key, const std::optional<options::LocalAuth>& auth) {
  object[std::string(key)] = auth ? json::Value{{"user", auth->user}, {"pass", auth->pass}} : json::Value(nullptr);
}

void write_fragment_rule(json::Value& object, const std::optional<options::FragmentRule>& rule) {
  if (!rule) {
    object["fragment"] = nullptr;
    return;
  }
  object["fragment"] = {{"domains", text_list(rule->domains)},
                        {"packets", rule->packets},
                        {"length", rule->length},
                        {"interval", rule->interval}};
}

void write_clash_api(json::Value& object, const std::optional<options::ClashApi>& api) {
  object["clashApi"] = api ? json::Value{{"port", api->port}, {"secret", api->secret}} : json::Value(nullptr);
}

void write_balancer(json::Value& object, const Balancer& balancer) {
  json::Value out = json::Value::object();
  out["outbounds"] = value_list(balancer.outbounds);
  out["selector"] = text_list(balancer.selector);
  put_optional_value(out, "strategy", balancer.strategy);
  if (balancer.fallbackTag) out["fallbackTag"] = *balancer.fallbackTag;
  put_optional_value(out, "observatory", balancer.observatory);
  put_optional_value(out, "burstObservatory", balancer.burstObservatory);
  object["balancer"] = std::move(out);
}

void write_panel_config(json::Value& object, const PanelConfig& panel) {
  json::Value out = json::Value::object();
  out["outbounds"] = value_list(panel.outbounds);
  out["routing"] = panel.routing;
  put_optional_value(out, "dns", panel.dns);
  put_optional_value(out, "observatory", panel.observatory);
  put_optional_value(out, "burstObservatory", panel.burstObservatory);
  put_optional_value(out, "sniffing", panel.sniffing);
  out["inboundTags"] = text_list(panel.inboundTags);
  if (!panel.inbounds.empty()) {
    json::Value inbounds = json::Value::array();
    for (const PanelInbound& inbound : panel.inbounds)
      inbounds.push_back({{"tag", inbound.tag}, {"kind", inbound_kind_name(inbound.kind)}});
    out["inbounds"] = std::move(inbounds);
  }
  out["target"] = {{"kind", panel.target.kind == PanelTargetKind::balancer ? "balancer" : "outbound"},
                   {"tag", panel.target.tag}};
  object["panel"] = std::move(out);
}

json::Value tun_options_value(const options::TunOptions& t) {
  json::Value out = json::Value::object();
  out["socksPort"] = t.socksPort;
  out["dnsPort"] = t.dnsPort;
  put_adapter(out, t.interfaceName, t.mtu, t.split, t.apps, t.corePaths, t.bypassIps);
  settings::ip_mode_to_json_value(out, t.ipMode);
  out["logLevel"] = t.logLevel;
  write_local_auth(out, "socksAuth", t.socksAuth);
  out["proxyCidrs"] = text_list(t.proxyCidrs);
  write_clash_api(out, t.clashApi);
  out["gamesPort"] = or_null(t.gamesPort);
  out["ipv6"] = t.ipv6;
  out["directDns"] = or_null(t.directDns);
  // Only when present: the service takes a missing key as no names file.
  if (t.directDnsNames) out["directDnsNames"] = *t.directDnsNames;
  return out;
}

json::Value singbox_options_value(const options::SingboxOptions& s) {
  json::Value out = json::Value::object();
  out["listen"] = s.listen;
  out["socksPort"] = s.socksPort;
  out["httpPort"] = s.httpPort;
  out["probePort"] = s.probePort;
  write_tun_part(out, s.tun);
  settings::route_to_json_value(out, s.route);
  out["remoteDns"] = s.remoteDns;
  out["directDns"] = s.directDns;
  settings::ip_mode_to_json_value(out, s.ipMode);
  out["clashApiPort"] = s.clashApiPort;
  out["clashSecret"] = s.clashSecret;
  out["rulesDir"] = s.rulesDir;
  out["logLevel"] = s.logLevel;
  write_local_auth(out, "inboundAuth", s.inboundAuth);
  write_local_auth(out, "probeAuth", s.probeAuth);
  write_fragment_rule(out, s.fragment);
  return out;
}

json::Value node_value(const Node& n) {
  json::Value out = json::Value::object();
  out["id"] = n.id;
  out["name"] = n.name;
  out["country"] = or_null(n.country);
  out["protocol"] = n.protocol;
  out["transport"] = n.transport;
  out["security"] = n.security;
  out["address"] = n.address;
  out["port"] = n.port;
  out["outbound"] = n.outbound.tree();
  if (!n.extraOutbounds.empty()) out["extraOutbounds"] = value_list(n.extraOutbounds);
  if (n.balancer) write_balancer(out, *n.balancer);
  if (n.multiplier) out["multiplier"] = multiplier_value(*n.multiplier);
  if (n.panel) write_panel_config(out, *n.panel);
  if (n.section) out["section"] = *n.section;
  if (n.description) out["description"] = *n.description;
  if (n.local) out["local"] = true;
  return out;
}

json::Value start_tun_request(const options::TunOptions& options, std::string_view client_exe) {
  json::Value request = json::Value::object();
  request["cmd"] = "start_tun";
  request["options"] = tun_options_value(options);
  request["clientExe"] = std::string(client_exe);
  return request;
}

json::Value start_full_request(const Node& node, const options::SingboxOptions& options, std::string_view client_exe) {
  json::Value request = json::Value::object();
  request["cmd"] = "start_full";
  request["node"] = node_value(node);
  request["options"] = singbox_options_value(options);
  request["clientExe"] = std::string(client_exe);
  return request;
}

std::string request_line(const json::Value& request) {
  json::Writer out;
  out.value(request);
  std::string line = out.take();
  line += '\n';
  return line;
}

}  // namespace service_client
