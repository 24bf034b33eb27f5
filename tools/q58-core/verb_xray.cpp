// q58-core xray: {"node":…,"options":…} in, the xray document as the program writes it out.
//
// The node holds the members the builder reads: "address", "outbound", "extraOutbounds" and
// "balancer" ({"outbounds","selector","strategy","fallbackTag","observatory","burstObservatory"}).
// The options are this tool's own form (see kXrayInput); every member may be left out.
#include <iostream>
#include <optional>
#include <string>

#include "core/dns.hpp"
#include "core/json.hpp"
#include "core/json_reader.hpp"
#include "core/options.hpp"
#include "core/xray.hpp"
#include "tools/q58-core/verbs.hpp"

namespace q58_core_tool {
namespace {

// Unusable tool input: the message goes to standard error.
struct InputError {
  std::string message;
};

const json::Value* member(const json::Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() || it->is_null() ? nullptr : &*it;
}

template <class T>
T get_or(const json::Value& v, const char* key, T fallback) {
  const json::Value* m = member(v, key);
  return m == nullptr ? fallback : m->get<T>();
}

std::vector<json::Value> value_list(const json::Value& v, const char* key) {
  const json::Value* m = member(v, key);
  if (m == nullptr) return {};
  if (!m->is_array()) throw InputError{std::string(key) + ": expected an array"};
  return {m->begin(), m->end()};
}

Node read_node(const json::Value& v) {
  Node n;
  n.address = get_or<std::string>(v, "address", "");
  if (const json::Value* o = member(v, "outbound")) n.outbound = *o;
  n.extraOutbounds = value_list(v, "extraOutbounds");
  if (const json::Value* b = member(v, "balancer")) {
    Balancer balancer;
    balancer.outbounds = value_list(*b, "outbounds");
    balancer.selector = get_or<std::vector<std::string>>(*b, "selector", {});
    if (const json::Value* s = member(*b, "strategy")) balancer.strategy = *s;
    if (const json::Value* f = member(*b, "fallbackTag")) balancer.fallbackTag = f->get<std::string>();
    if (const json::Value* o = member(*b, "observatory")) balancer.observatory = *o;
    if (const json::Value* o = member(*b, "burstObservatory")) balancer.burstObservatory = *o;
    n.balancer = std::move(balancer);
  }
  return n;
}

dns::DnsServer read_dns(const json::Value& v, const char* key, const char* fallback) {
  const auto parsed = dns::parse_dns_server(get_or<std::string>(v, key, fallback));
  if (!parsed) throw InputError{std::string(key) + ": " + std::string(parsed.error())};
  return *parsed;
}

std::optional<options::LocalAuth> read_auth(const json::Value& v, const char* key) {
  const json::Value* m = member(v, key);
  if (m == nullptr) return std::nullopt;
  return options::LocalAuth{get_or<std::string>(*m, "user", ""), get_or<std::string>(*m, "pass", "")};
}

std::optional<std::uint16_t> read_port(const json::Value& v, const char* key) {
  const json::Value* m = member(v, key);
  if (m == nullptr) return std::nullopt;
  if (!m->is_number_unsigned() || m->get<std::uint64_t>() > 65535) throw InputError{std::string(key) + ": expected a port"};
  return static_cast<std::uint16_t>(m->get<std::uint64_t>());
}

options::XrayOptions read_options(const json::Value& v) {
  options::XrayOptions o;
  o.listen = get_or<std::string>(v, "listen", "127.0.0.1");
  if (const json::Value* r = member(v, "route")) {
    auto route = json::read_tree(*r, options::read_route_options);
    if (!route) throw InputError{"route: " + route.error().text()};
    o.route = std::move(*route);
  }
  o.remoteDns = read_dns(v, "remoteDns", "https://1.1.1.1/dns-query");
  o.directDns = read_dns(v, "directDns", "77.88.8.8");
  o.logLevel = get_or<std::string>(v, "logLevel", "warning");
  o.inboundAuth = read_auth(v, "inboundAuth");
  o.probeAuth = read_auth(v, "probeAuth");
  if (const json::Value* f = member(v, "fragment"))
    o.fragment = options::FragmentRule{get_or<std::vector<std::string>>(*f, "domains", {}),
                                       get_or<std::string>(*f, "packets", ""), get_or<std::string>(*f, "length", ""),
                                       get_or<std::string>(*f, "interval", "")};
  o.dnsPort = read_port(v, "dnsPort");
  o.gamesPort = read_port(v, "gamesPort");
  o.socksPort = read_port(v, "socksPort").value_or(10808);
  o.httpPort = read_port(v, "httpPort").value_or(10809);
  o.probePort = read_port(v, "probePort").value_or(10810);
  o.metricsPort = read_port(v, "metricsPort").value_or(10811);
  const std::string ip_mode = get_or<std::string>(v, "ipMode", "ipv4");
  const auto mode = options::ip_mode_from_name(ip_mode);
  if (!mode) throw InputError{"ipMode: unknown \"" + ip_mode + "\""};
  o.ipMode = *mode;
  return o;
}

}  // namespace

int verb_xray(std::istream& in, std::ostream& out) {
  const auto input = json::parse_value(read_all(in));
  if (!input) {
    std::cerr << "q58-core xray: " << input.error().text() << "\n";
    return 1;
  }
  try {
    const Node node = read_node(member(*input, "node") ? (*input)["node"] : json::Value::object());
    const options::XrayOptions options = read_options(member(*input, "options") ? (*input)["options"] : json::Value::object());
    const auto doc = xray::build_xray_config(node, options);
    if (doc) {
      out << json::write_compact(*doc) << "\n";
    } else {
      out << json::write_compact(json::Value{{"refusal", {{"message", doc.error().message}}}}) << "\n";
    }
    return 0;
  } catch (const InputError& e) {
    std::cerr << "q58-core xray: " << e.message << "\n";
  } catch (const json::Value::exception& e) {
    std::cerr << "q58-core xray: " << e.what() << "\n";
  }
  return 1;
}

}  // namespace q58_core_tool
