/*
 * Rewrites a parsed xray config in two passes. The outbound pass puts one shared rule list in
 * front of the final rules of each freedom outbound that does not dial through another. The
 * inbound pass picks inbounds by tag and either pins http-in to loopback or adds the account to
 * it, and adds the account to socks-in.
 */
#include "desktop/model/lan_config.hpp"

#include <string>

#include "core/base/ip.hpp"
#include "core/base/json/access.hpp"

namespace lan_config {

namespace {

bool is_loopback_literal(const ip::Address& a) {
  if (!a.v6) return a.bytes[0] == 127;
  for (std::size_t i = 0; i < 15; ++i)
    if (a.bytes[i] != 0) return false;
  return a.bytes[15] == 1;
}

json::Value final_rules(const dns::DnsServer& direct_dns) {
  json::Value rules = json::Value::array();
  // The allow rule goes first so that a DNS server on loopback stays reachable in spite of the
  // block below. A host name or an address outside loopback adds no rule.
  if (const auto address = ip::parse_address(direct_dns.host); address && is_loopback_literal(*address))
    rules.push_back({{"action", "allow"},
                     {"network", "tcp,udp"},
                     {"ip", json::Value::array({ip::to_string(*address)})},
                     {"port", std::to_string(direct_dns.port)}});
  rules.push_back({{"action", "block"},
                   {"network", "tcp,udp"},
                   {"ip", json::Value::array({"127.0.0.0/8", "0.0.0.0/8", "::1/128"})}});
  return rules;
}

bool chained(const json::Value& outbound) {
  const json::Value* dialer =
      json::member(json::member(json::member(outbound, "streamSettings"), "sockopt"), "dialerProxy");
  return dialer != nullptr && !dialer->is_null();
}

// Returns a reference into the inbound; a missing or non-object value becomes an empty object
// first, so members can be written to it.
json::Value& settings_of(json::Value& inbound) {
  json::Value& settings = inbound["settings"];
  if (!settings.is_object()) settings = json::Value::object();
  return settings;
}

void append_account(json::Value& settings, const options::LocalAuth& account) {
  json::Value entry = {{"user", account.user}, {"pass", account.pass}};
  json::Value& accounts = settings["accounts"];
  // Accounts already present are kept and the new one goes last; anything but an array is replaced
  // by a list of one.
  if (accounts.is_array())
    accounts.push_back(std::move(entry));
  else
    accounts = json::Value::array({std::move(entry)});
}

}  // namespace

void build_local_xray_config(json::Value& config, const dns::DnsServer& direct_dns, bool pin_http,
                             const std::optional<options::LocalAuth>& account) {
  if (!config.is_object()) return;
  const json::Value rules = final_rules(direct_dns);

  if (json::Value* outbounds = json::member(config, "outbounds"); outbounds != nullptr && outbounds->is_array()) {
    for (json::Value& outbound : *outbounds) {
      const std::string* protocol = json::string_member(outbound, "protocol");
      if (protocol == nullptr || *protocol != "freedom" || chained(outbound)) continue;
      json::Value& settings = outbound["settings"];
      if (!settings.is_object()) settings = json::Value::object();
      // The shared rules are copied for each outbound and placed before its own, so the loopback
      // block is met before an allow rule the config brought along.
      json::Value merged = rules;
      if (const json::Value* previous = json::array_member(settings, "finalRules"))
        for (const auto& rule : *previous) merged.push_back(rule);
      settings["finalRules"] = std::move(merged);
    }
  }

  if (json::Value* inbounds = json::member(config, "inbounds"); inbounds != nullptr && inbounds->is_array()) {
    for (json::Value& inbound : *inbounds) {
      if (!inbound.is_object()) continue;
      const std::string* tag_text = json::string_member(inbound, "tag");
      const std::string tag = tag_text != nullptr ? *tag_text : "";
      if (tag == "http-in" && pin_http) {
        inbound["listen"] = "127.0.0.1";
        // Replacing the settings drops any accounts in them; pinning wins even when an account is
        // given.
        inbound["settings"] = json::Value::object();
      } else if (tag == "http-in" && account) {
        append_account(settings_of(inbound), *account);
      } else if (tag == "socks-in" && account) {
        json::Value& settings = settings_of(inbound);
        // An xray SOCKS inbound checks accounts only with password auth; the HTTP inbound needs no
        // such switch.
        settings["auth"] = "password";
        append_account(settings, *account);
      }
    }
  }
}

}  // namespace lan_config
