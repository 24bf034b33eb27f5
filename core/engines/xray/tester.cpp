/*
 * Builds a throwaway xray document in which position i of the server list ties together an inbound
 * "in" + i, an outbound "t" + i and one rule joining them. build_test_config copies the node's
 * outbound, normalizes it, tags it, and then prefixes the references between chained outbounds, so
 * two servers whose chains use the same tag cannot reach into each other. The IPv4 steps come
 * after normalization, because they write into a sockopt object that normalization may first have
 * to clear of a wrong type.
 */
#include "core/engines/xray/tester.hpp"

#include <string>

#include "core/base/ip.hpp"
#include "core/base/json/access.hpp"
#include "core/base/lists.hpp"
#include "core/engines/xray/xray.hpp"
#include "core/engines/xray/xray_normalize.hpp"
#include "core/engines/xray/xray_parts.hpp"
#include "core/model/outbound.hpp"

namespace tester {
namespace {

json::Value* sockopt_of(json::Value& outbound) {
  json::Value* stream = json::member(outbound, "streamSettings");
  json::Value* sockopt = stream == nullptr ? nullptr : json::member(*stream, "sockopt");
  return sockopt != nullptr && sockopt->is_object() ? sockopt : nullptr;
}

// Any value but null counts as a chain, including a non-string one that prefix_dialer_proxy leaves
// as it is.
bool has_dialer_proxy(json::Value& outbound) {
  json::Value* sockopt = sockopt_of(outbound);
  if (sockopt == nullptr) return false;
  const json::Value* dialer = json::member(*sockopt, "dialerProxy");
  return dialer != nullptr && !dialer->is_null();
}

// A server named by host goes out over IPv4: the probes measure one family.
void force_ipv4_for_name(json::Value& outbound) {
  const auto address = outbound::outbound_server_address(outbound);
  if (!address || ip::is_literal(*address) || has_dialer_proxy(outbound)) return;
  // Forced, so a domainStrategy brought by the node is replaced and the results of different
  // servers stay comparable.
  xray::set_domain_strategy(outbound, "UseIPv4", true);
}

bool is_proxy(const json::Value& outbound) {
  const auto it = outbound.find("protocol");
  return it != outbound.end() && it->is_string() &&
         lists::contains(lists::PROXY_PROTOCOLS, it->get_ref<const std::string&>());
}

// The index is the decimal position: "7" joins "in7" to "t7", so it must match the tags made in
// test_inbound and build_test_config.
json::Value entrance_rule(const std::string& index) {
  return {{"inboundTag", {"in" + index}}, {"outboundTag", "t" + index}};
}

}  // namespace

json::Value test_inbound(std::size_t i, std::uint16_t port, const options::LocalAuth& credentials) {
  json::Value settings = {
      {"auth", "password"}, {"accounts", {{{"user", credentials.user}, {"pass", credentials.pass}}}}, {"udp", false}};
  return {{"tag", "in" + std::to_string(i)},
          {"listen", "127.0.0.1"},
          {"port", port},
          {"protocol", "socks"},
          {"settings", std::move(settings)}};
}

// With prefix "t3-", a dialerProxy of "hop" becomes "t3-hop". Call it once per copy: a second call
// would prefix the name again and break the link.
void prefix_dialer_proxy(json::Value& outbound, std::string_view prefix) {
  json::Value* sockopt = sockopt_of(outbound);
  if (sockopt == nullptr) return;
  const auto it = sockopt->find("dialerProxy");
  if (it == sockopt->end() || !it->is_string()) return;
  *it = std::string(prefix) + it->get_ref<const std::string&>();
}

json::Value build_test_config(const std::vector<TestServer>& servers, const dns::DnsServer& dns,
                              const options::LocalAuth& credentials, const options::PinMap& pins) {
  json::Value outbounds = json::Value::array({{{"tag", "direct"}, {"protocol", "freedom"}}});
  json::Value inbounds = json::Value::array();
  json::Value rules = json::Value::array();
  // This rule goes ahead of the entrance rules because xray takes the first match. A resolver
  // given by host name does not parse and gets no rule.
  if (dns.kind == dns::DnsKind::udp)
    if (const auto address = ip::parse_address(dns.host))
      rules.push_back(
          {{"ip", {ip::to_string(*address)}}, {"port", std::to_string(dns.port)}, {"outboundTag", "direct"}});

  for (std::size_t i = 0; i < servers.size(); ++i) {
    const Node& node = *servers[i].first;
    const std::string index = std::to_string(i);
    const std::string tag = "t" + index;
    const std::string prefix = tag + "-";
    json::Value outbound = node.outbound.tree();
    // The blackhole takes the server's usual tag, so its entrance rule still has a target and the
    // probe fails there. The node's extra outbounds are left out as well.
    if (outbound::outbound_plaintext_to_public(outbound)) {
      outbounds.push_back({{"tag", tag}, {"protocol", "blackhole"}});
    } else {
      // An edited file can hold a non-object outbound; it still gets its tag and fails its probe.
      if (!outbound.is_object()) outbound = json::Value::object();
      xray::normalize_xray_outbound(outbound, pins);
      outbound["tag"] = tag;
      prefix_dialer_proxy(outbound, prefix);
      force_ipv4_for_name(outbound);
      xray::apply_download_strategy(outbound, "UseIPv4");
      outbounds.push_back(std::move(outbound));
      for (const json::Value& source : node.extraOutbounds) {
        if (!source.is_object()) continue;
        json::Value extra = source;
        xray::normalize_xray_outbound(extra, pins);
        // Server 3 with an extra tagged "hop" gets "t3-hop", the same text prefix_dialer_proxy
        // writes into the references.
        extra["tag"] = prefix + outbound::outbound_tag(extra).value_or("");
        prefix_dialer_proxy(extra, prefix);
        if (is_proxy(extra)) force_ipv4_for_name(extra);
        outbounds.push_back(std::move(extra));
      }
    }
    inbounds.push_back(test_inbound(i, servers[i].second, credentials));
    rules.push_back(entrance_rule(index));
  }

  return {
      {"log", {{"loglevel", "warning"}, {"access", "none"}, {"dnsLog", false}}},
      {"dns", {{"servers", {dns::xray_dns_server(dns, true)}}, {"queryStrategy", "UseIPv4"}}},
      {"inbounds", std::move(inbounds)},
      {"outbounds", std::move(outbounds)},
      {"routing", {{"domainStrategy", "AsIs"}, {"rules", std::move(rules)}}},
  };
}

}  // namespace tester
