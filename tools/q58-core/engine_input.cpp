/*
 * Turns the parsed JSON of a node verb into the core library's node and option types. The readers
 * look keys up through member, so a missing key and a null both fall back to a default, while a
 * value of the wrong type throws. run_node_verb parses the stream, builds the node and passes it
 * with the raw options to the verb's callback. Exceptions from either step end there as one line
 * on standard error and status 1.
 */
#include "tools/q58-core/engine_input.hpp"

#include <iostream>

#include "core/base/json/reader.hpp"
#include "core/model/node_json.hpp"
#include "tools/q58-core/verb_table.hpp"

namespace q58_core_tool {

// The pointer leads into v, so v must outlive its use. A v that is not an object gives nullptr
// too: a node given as 5 reads as an empty node.
const json::Value* member(const json::Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() || it->is_null() ? nullptr : &*it;
}

std::vector<json::Value> value_list(const json::Value& v, const char* key) {
  const json::Value* m = member(v, key);
  if (m == nullptr) return {};
  // Absence or null means an empty list, but a single object under the key is refused, not taken
  // as a list of one.
  if (!m->is_array()) throw InputError{std::string(key) + ": expected an array"};
  return {m->begin(), m->end()};
}

Node read_node(const json::Value& v) {
  Node n;
  n.address = get_or<std::string>(v, "address", "");
  if (const json::Value* o = member(v, "outbound")) n.outbound = json::Compact(*o);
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
  if (const json::Value* p = member(v, "panel")) {
    auto panel = json::read_tree(*p, model::read_panel_config);
    if (!panel) throw InputError{"panel: " + panel.error().text()};
    n.panel = std::move(*panel);
  }
  return n;
}

dns::DnsServer read_dns(const json::Value& v, const char* key, const char* fallback) {
  // The fallback goes through the same parser as the user's text, so it must itself be a valid
  // server text.
  const auto parsed = dns::parse_dns_server(get_or<std::string>(v, key, fallback));
  if (!parsed) throw InputError{std::string(key) + ": " + std::string(error_codes::code_name(parsed.error()))};
  return *parsed;
}

std::optional<options::LocalAuth> read_auth(const json::Value& v, const char* key) {
  const json::Value* m = member(v, key);
  if (m == nullptr) return std::nullopt;
  // An empty object gives a login with two empty strings; nullopt needs the key to be missing or
  // null.
  return options::LocalAuth{get_or<std::string>(*m, "user", ""), get_or<std::string>(*m, "pass", "")};
}

std::optional<std::uint16_t> read_port(const json::Value& v, const char* key) {
  const json::Value* m = member(v, key);
  if (m == nullptr) return std::nullopt;
  // The range is checked on the 64-bit value, before the cast narrows it: 70000 would otherwise
  // wrap to 4464. Strings, negative numbers and fractions fail the first test.
  if (!m->is_number_unsigned() || m->get<std::uint64_t>() > 65535)
    throw InputError{std::string(key) + ": expected a port"};
  return static_cast<std::uint16_t>(m->get<std::uint64_t>());
}

options::RouteOptions read_route(const json::Value& v) {
  const json::Value* r = member(v, "route");
  if (r == nullptr) return {};
  auto route = json::read_tree(*r, options::read_route_options);
  if (!route) throw InputError{"route: " + route.error().text()};
  return std::move(*route);
}

options::IpMode read_ip_mode(const json::Value& v) {
  const std::string ip_mode = get_or<std::string>(v, "ipMode", "ipv4");
  const auto mode = options::ip_mode_from_name(ip_mode);
  if (!mode) throw InputError{"ipMode: unknown \"" + ip_mode + "\""};
  return *mode;
}

options::PinMap read_pins(const json::Value& v) {
  const json::Value* pins = member(v, "pins");
  if (pins != nullptr && !pins->is_object()) throw InputError{"pins: expected an object"};
  return pins == nullptr ? options::PinMap{} : pins->get<options::PinMap>();
}

int run_node_verb(std::string_view verb, std::istream& in, std::ostream& out, const NodeVerbFn& answer) {
  const auto input = json::parse_value(read_all(in));
  if (!input) {
    std::cerr << "q58-core " << verb << ": " << input.error().text() << "\n";
    return 1;
  }
  try {
    const Node node = read_node(member(*input, "node") ? (*input)["node"] : json::Value::object());
    // The callback reads its options inside this try, so a bad port among them is caught below
    // just like a bad node.
    answer(node, member(*input, "options") ? (*input)["options"] : json::Value::object(), out);
    return 0;
  } catch (const InputError& e) {
    std::cerr << "q58-core " << verb << ": " << e.message << "\n";
  } catch (const json::Value::exception& e) {
    std::cerr << "q58-core " << verb << ": " << e.what() << "\n";
  }
  return 1;
}

}  // namespace q58_core_tool
