#pragma once
// The mihomo document: rules and DNS policy by routing mode, proxies and the url-test group from a
// node, the whole configuration tree and its text, whose DNS policy keeps its entry order.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json/json.hpp"
#include "core/engines/common/route_plan.hpp"
#include "core/engines/mihomo/mihomo_proxy.hpp"
#include "core/model/node.hpp"
#include "core/model/options.hpp"
#include "core/routing/dns.hpp"

namespace mihomo {

// Filled by engine control for one start of the engine.
struct MihomoOptions {
  std::string listen{};
  std::uint16_t socksPort = 0;  // "mixed-port"
  std::uint16_t httpPort = 0;   // "port"
  std::uint16_t probePort = 0;
  std::optional<std::uint16_t> gamesPort{};
  std::optional<std::uint16_t> dnsPort{};
  std::uint16_t clashApiPort = 0;
  std::string clashSecret{};
  std::string logLevel{};
  options::IpMode ipMode = options::IpMode::ipv4;
  options::RouteOptions route{};
  dns::DnsServer remoteDns{};
  dns::DnsServer directDns{};
  std::optional<options::LocalAuth> inboundAuth{};
  std::optional<options::LocalAuth> probeAuth{};
};

// --- Rules and DNS policy ---

// One converted custom rule, without its target.
struct MihomoRuleBody {
  std::string text;  // such as "DOMAIN-SUFFIX,example.org"
  bool noResolve = false;
  std::optional<std::string> policyKey;  // the nameserver-policy key for the same domains
  bool operator==(const MihomoRuleBody&) const = default;
};

struct DnsPolicyEntry {
  std::string key;
  std::vector<std::string> servers;
  bool operator==(const DnsPolicyEntry&) const = default;
};
using DnsPolicy = std::vector<DnsPolicyEntry>;

// Not empty, and no white space, control character, "(", ")" or ",": safe inside a rule text.
bool is_rule_payload(std::string_view text);
// A normalised domain rule ("domain:example.org"); absent when mihomo has no form for it.
std::optional<MihomoRuleBody> domain_rule(std::string_view text);
// A normalised IP rule ("geoip:ru", "10.0.0.1", "2001:db8::/32"); absent when it has no form.
std::optional<MihomoRuleBody> ip_rule(std::string_view text);
MihomoRuleBody geosite_rule(std::string_view code);
// body + "," + target, then ",no-resolve" when set.
std::string rule_with_target(const MihomoRuleBody& body, std::string_view target);
// "GEOSITE,<code>,proxy" for each built-in service.
std::vector<std::string> service_rules();
// The rule list of a build, ending with the MATCH rule.
std::vector<std::string> mihomo_rules(const options::RouteOptions& route, bool games_inbound);
// The same with `route`'s custom lists already split.
std::vector<std::string> mihomo_rules(const options::RouteOptions& route, bool games_inbound,
                                      const route_plan::UserRules& user);

// Appends unless the key is there already: the first entry for a key wins.
void add_dns_policy(DnsPolicy& policy, std::string_view key, const std::vector<std::string>& servers);
// The nameserver-policy entries in order: server names, custom domains, then the mode's.
DnsPolicy mihomo_dns_policy(const Node& node, const options::RouteOptions& route,
                            const std::vector<std::string>& remote, const std::vector<std::string>& direct);
// The same with `route`'s custom lists already split.
DnsPolicy mihomo_dns_policy(const Node& node, const options::RouteOptions& route,
                            const std::vector<std::string>& remote, const std::vector<std::string>& direct,
                            const route_plan::UserRules& user);
// True when the mode's default "nameserver" is the remote list.
bool uses_remote_nameserver(options::RoutingMode mode);

// --- The document ---

// "udp://h:53", "tcp://h:53", "https://[h]:443/path"; "#proxy" appended when tunnelled.
std::string nameserver_text(const dns::DnsServer& server, bool tunnelled);

struct ProxiesAndGroups {
  std::vector<json::Value> proxies;
  std::vector<json::Value> groups;
};
// The node's proxies (a url-test group "proxy" over a balancer's members), or a refusal.
std::expected<ProxiesAndGroups, Refusal> build_proxies_and_groups(const Node& node, options::IpMode ip_mode);
// Absent when mihomo can carry the node.
std::optional<Refusal> check_node_for_mihomo(const Node& node);
// The configuration tree, or the refusal of the proxy step.
std::expected<json::Value, Refusal> build_mihomo_config(const Node& node, const MihomoOptions& options);
// Compact JSON with "dns"."nameserver-policy" written as an object in entry order. Never fails.
// The text must also read as YAML: members whose key YAML cannot read are left out, and the
// characters of escape_for_yaml are escaped.
std::string render_mihomo_config_text(const json::Value& config);
// JSON text with U+007F to U+009F, U+2028, U+2029, U+FFFE and U+FFFF written as \u escapes: YAML
// refuses them raw or reads them as line breaks. Every other byte is kept.
std::string escape_for_yaml(std::string_view json_text);

}  // namespace mihomo
