/*
 * Adjusts an Xray configuration in place: direct outbounds get rules about loopback destinations,
 * and the local inbounds get an account or, for HTTP, a loopback listener. The outbound rules are
 * built once from the direct DNS server and copied into each matching outbound. Entries of an
 * unexpected JSON type are skipped, while a settings member that is no object is replaced by an
 * empty one.
 */
#include "desktop/lan_config.hpp"

#include <string>

#include "core/base/ip.hpp"

namespace engine {

namespace {

bool is_loopback_literal(const ip::Address& a) {
  if (!a.v6) return a.bytes[0] == 127;
  for (std::size_t i = 0; i < 15; ++i)
    if (a.bytes[i] != 0) return false;
  return a.bytes[15] == 1;
}

json::Value final_rules(const dns::DnsServer& direct_dns) {
  json::Value rules = json::Value::array();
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

// Any dialerProxy other than null counts, whatever its type; a missing or mistyped object on the
// way to it means not chained.
bool chained(const json::Value& outbound) {
  const auto stream = outbound.find("streamSettings");
  if (stream == outbound.end() || !stream->is_object()) return false;
  const auto sockopt = stream->find("sockopt");
  if (sockopt == stream->end() || !sockopt->is_object()) return false;
  const auto dialer = sockopt->find("dialerProxy");
  return dialer != sockopt->end() && !dialer->is_null();
}

json::Value& settings_of(json::Value& inbound) {
  // operator[] adds a null member when there is none, so missing and mistyped settings both end up
  // as an empty object.
  json::Value& settings = inbound["settings"];
  if (!settings.is_object()) settings = json::Value::object();
  return settings;
}

void append_account(json::Value& settings, const options::LocalAuth& account) {
  json::Value entry = {{"user", account.user}, {"pass", account.pass}};
  json::Value& accounts = settings["accounts"];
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

  if (auto outbounds = config.find("outbounds"); outbounds != config.end() && outbounds->is_array()) {
    for (json::Value& outbound : *outbounds) {
      if (!outbound.is_object()) continue;
      const auto protocol = outbound.find("protocol");
      if (protocol == outbound.end() || !protocol->is_string() || protocol->get_ref<const std::string&>() != "freedom")
        continue;
      // A chained outbound connects through another outbound, so its settings stay untouched.
      if (chained(outbound)) continue;
      json::Value& settings = outbound["settings"];
      if (!settings.is_object()) settings = json::Value::object();
      // Rules already present are kept but come last, so the loopback rules are matched before
      // them.
      json::Value merged = rules;
      if (const auto previous = settings.find("finalRules"); previous != settings.end() && previous->is_array())
        for (const auto& rule : *previous) merged.push_back(rule);
      settings["finalRules"] = std::move(merged);
    }
  }

  if (auto inbounds = config.find("inbounds"); inbounds != config.end() && inbounds->is_array()) {
    for (json::Value& inbound : *inbounds) {
      if (!inbound.is_object()) continue;
      const auto tag_at = inbound.find("tag");
      const std::string tag = tag_at != inbound.end() && tag_at->is_string() ? tag_at->get<std::string>() : "";
      // Pinning wins over the account: the settings are emptied, which also removes accounts set
      // earlier.
      if (tag == "http-in" && pin_http) {
        inbound["listen"] = "127.0.0.1";
        inbound["settings"] = json::Value::object();
      } else if (tag == "http-in" && account) {
        append_account(settings_of(inbound), *account);
      } else if (tag == "socks-in" && account) {
        json::Value& settings = settings_of(inbound);
        // The SOCKS inbound asks for a password only in this mode; the HTTP inbound needs no such
        // switch beside its accounts.
        settings["auth"] = "password";
        append_account(settings, *account);
      }
    }
  }
}

}  // namespace engine
