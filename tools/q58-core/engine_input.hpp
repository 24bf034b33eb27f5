#pragma once
// Reading the {"node":…,"options":…} input of the engine document verbs (xray, mihomo). Unusable
// input throws InputError or a JSON type error; `run_node_verb` turns both into exit status 1.
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/json.hpp"
#include "core/model/node.hpp"
#include "core/model/options.hpp"
#include "core/routing/dns.hpp"

namespace q58_core_tool {

// Unusable tool input: the message goes to standard error.
struct InputError {
  std::string message;
};

// The member, or nullptr when it is missing or null.
const json::Value* member(const json::Value& v, const char* key);

template <class T>
T get_or(const json::Value& v, const char* key, T fallback) {
  const json::Value* m = member(v, key);
  return m == nullptr ? fallback : m->get<T>();
}

std::vector<json::Value> value_list(const json::Value& v, const char* key);
// "address", "outbound", "extraOutbounds", "balancer" ({"outbounds","selector","strategy",
// "fallbackTag","observatory","burstObservatory"}) and "panel" in its stored form.
Node read_node(const json::Value& v);
dns::DnsServer read_dns(const json::Value& v, const char* key, const char* fallback);
std::optional<options::LocalAuth> read_auth(const json::Value& v, const char* key);
std::optional<std::uint16_t> read_port(const json::Value& v, const char* key);
// "route" in the RouteOptions pipe form; the defaults when absent.
options::RouteOptions read_route(const json::Value& v);
// "ipMode" by name, "ipv4" when absent.
options::IpMode read_ip_mode(const json::Value& v);
// "pins": {pin key: certificate digest}; none when absent.
options::PinMap read_pins(const json::Value& v);

using NodeVerbFn = std::function<void(const Node& node, const json::Value& options, std::ostream& out)>;
// Parses the input, reads the node and hands both to `answer`; 1 with a message on bad input.
int run_node_verb(std::string_view verb, std::istream& in, std::ostream& out, const NodeVerbFn& answer);

}  // namespace q58_core_tool
