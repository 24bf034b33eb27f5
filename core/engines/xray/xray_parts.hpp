#pragma once
// The pieces of an xray document that the main builder and the merge of a provider's
// configuration share: inbounds, the DNS section, auxiliary outbounds and rule makers.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json/json.hpp"
#include "core/engines/common/route_plan.hpp"
#include "core/model/node.hpp"
#include "core/model/options.hpp"
#include "core/routing/dns.hpp"

namespace xray {

// An object from alternating keys and values, each value moved in. nlohmann's initializer lists
// make every member a two-element array first and copy nested values out of it; the document's
// fixed parts are built this way instead.
inline void add_members(json::Value::object_t&) {}
template <class V, class... Rest>
void add_members(json::Value::object_t& object, std::string_view key, V&& value, Rest&&... rest) {
  object.emplace(key, json::Value(std::forward<V>(value)));
  add_members(object, std::forward<Rest>(rest)...);
}
template <class... Members>
json::Value object_of(Members&&... members) {
  json::Value object = json::Value::object();
  add_members(object.get_ref<json::Value::object_t&>(), std::forward<Members>(members)...);
  return object;
}

// Every local port of the document listens here.
inline constexpr std::string_view kLoopback = "127.0.0.1";

// Where a rule sends its traffic: "outboundTag" or "balancerTag".
struct RuleTarget {
  enum class Kind { outbound, balancer };
  Kind kind = Kind::outbound;
  std::string tag;
};

// socks-in, http-in, probe-in, then games-in and dns-in when their ports are set. Without a
// sniffing value the default one is used.
json::Value build_inbounds(const options::XrayOptions& options, const json::Value* sniffing = nullptr);
// `user`: the options' custom lists, split; their domain lists move into the document.
json::Value build_dns(const Node& node, const options::XrayOptions& options, route_plan::UserRules user);
// Removes plaintext-to-public members when some proxy member is not one; a member tagged
// `keep_tag` always stays.
void drop_plaintext_members(std::vector<json::Value>& outbounds,
                            std::optional<std::string_view> keep_tag = std::nullopt);

json::Value fragment_outbound(const options::FragmentRule& fragment);
// The DNS outbound tagged `tag` and the loopback it sends through.
std::vector<json::Value> dns_outbounds(std::string_view tag);
json::Value socks_settings(const std::optional<options::LocalAuth>& auth);
// dns::xray_dns_server, with "domains" and "skipFallback" when a list is given.
json::Value dns_server_entry(const dns::DnsServer& server, bool local,
                             std::optional<std::vector<std::string>> domains = std::nullopt);

void set_rule_target(json::Value& rule, const RuleTarget& target);
// {"ip": [host]} or {"domain": ["full:" host]}, with the port as text.
json::Value dns_endpoint_rule(const dns::DnsServer& server, const RuleTarget& target);
json::Value dns_tunnel_rule(const RuleTarget& target);
// A JSON array of the texts, moved in.
json::Value string_array(std::vector<std::string> texts);
// {key: list} sent to the target.
json::Value proxy_rule(std::string_view key, std::vector<std::string> list, const RuleTarget& target);
json::Value outbound_rule(std::string_view tag, std::string_view key, std::vector<std::string> list);
json::Value fragment_rule(const std::vector<std::string>& domains);
// The built-in service codes as "geosite:" rule texts.
std::vector<std::string> service_sites();
template <class Array>
std::vector<std::string> texts_to_list(const Array& texts) {
  return {texts.begin(), texts.end()};
}

}  // namespace xray
