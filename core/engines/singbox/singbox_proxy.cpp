/*
 * Turns a server node written for Xray into a complete sing-box proxy document, or into a refusal
 * when sing-box cannot carry it. build_singbox_proxy_config converts the outbounds first, then
 * gathers the server host names, and assemble_singbox_proxy_config joins both with DNS, inbounds
 * and routing. The route and DNS builders write the rule sets they use into one shared collection,
 * so the "rule_set" list can be made only after both have run. Refusals travel up as
 * std::expected, and inside a balancer a refused member is skipped as long as another one
 * converts. The fragment functions at the end bring a rule to its normal form and check it against
 * that form.
 */
#include "core/engines/singbox/singbox_proxy.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/base/codec.hpp"
#include "core/base/ip.hpp"
#include "core/base/json/access.hpp"
#include "core/base/lists.hpp"
#include "core/base/text.hpp"
#include "core/engines/common/proxy_fields.hpp"
#include "core/engines/common/route_plan.hpp"
#include "core/engines/common/server_hosts.hpp"
#include "core/engines/singbox/singbox.hpp"
#include "core/routing/dns.hpp"
#include "core/routing/rules.hpp"

namespace singbox_proxy {
namespace {

// The lower-cased string at `key`, or `fallback` when the member is not a string.
std::string lowered_string_or(const json::Value& object, std::string_view key, std::string_view fallback) {
  const json::Value& v = json::member_or_null(object, key);
  return text::ascii_lower(v.is_string() ? std::string_view(v.get_ref<const std::string&>()) : fallback);
}

// These networks open with an HTTP/1.1 upgrade request, which is why tls_from_stream fixes their
// ALPN.
bool is_websocket_like(std::string_view network) {
  return network == "ws" || network == "websocket" || network == "httpupgrade";
}

// Handles the outbounds whose Xray protocol is "hysteria". A missing version counts as 2, and any
// other number is refused. Transport and TLS are built here in full, without transport_from_stream
// or tls_from_stream.
std::expected<json::Value, Refusal> hysteria2(const json::Value& outbound, const std::string& server,
                                              std::uint16_t port, std::string_view tag) {
  const json::Value& settings = json::member_or_null(outbound, "settings");
  const json::Value& stream = json::member_or_null(outbound, "streamSettings");
  if (const auto version = json::non_negative_integer(json::member_or_null(settings, "version"));
      version && *version != 2)
    return std::unexpected("Hysteria первой версии не поддерживается");
  const json::Value& hysteria = json::member_or_null(stream, "hysteriaSettings");
  // The transport's "auth" wins over "password" in the settings; with neither, the password is
  // written as an empty text.
  std::string password =
      proxy_fields::json_text(hysteria, "auth").value_or(proxy_fields::json_text(settings, "password").value_or(""));
  const json::Value& tls_settings = json::member_or_null(stream, "tlsSettings");
  if (auto refusal = refuse_cert_pin(tls_settings)) return std::unexpected(std::move(*refusal));

  json::Value tls = {{"enabled", true},
                     {"server_name", proxy_fields::json_text(tls_settings, "serverName").value_or(server)}};
  if (const json::Value& alpn = json::member_or_null(tls_settings, "alpn"); alpn.is_array() && !alpn.empty())
    tls["alpn"] = alpn;
  json::Value out = {{"type", "hysteria2"}, {"tag", tag},           {"server", server},
                     {"server_port", port}, {"password", password}, {"tls", std::move(tls)}};

  // Only "quicParams" and "udp" have a counterpart below. Any other mask that is set refuses the
  // node, because dropping it quietly would change what goes over the wire and the server would
  // not understand the client.
  const json::Value& finalmask = json::member_or_null(stream, "finalmask");
  if (finalmask.is_object()) {
    for (const auto& [name, value] : finalmask.items()) {
      if (name != "quicParams" && name != "udp" && proxy_fields::json_is_set(value))
        return std::unexpected(fmt::format("finalmask.{} есть только в Xray", name));
    }
  }
  if (const json::Value& udp = json::member_or_null(finalmask, "udp"); udp.is_array() && !udp.empty()) {
    const json::Value& mask = udp.front();
    const json::Value& type = json::member_or_null(mask, "type");
    if (udp.size() != 1 || !type.is_string() || type.get_ref<const std::string&>() != "salamander")
      return std::unexpected("маски UDP, кроме одной salamander, есть только в Xray");
    out["obfs"] = {
        {"type", "salamander"},
        {"password", proxy_fields::json_text(json::member_or_null(mask, "settings"), "password").value_or("")}};
  }

  const json::Value& quic = json::member_or_null(finalmask, "quicParams");
  // Ties the two Xray names of one rate to its sing-box key. A rate that yields no number of
  // megabits leaves its key out instead of writing zero.
  struct Pair {
    std::string_view brutal, plain, key;
  };
  for (const Pair& p : {Pair{"brutalUp", "up", "up_mbps"}, Pair{"brutalDown", "down", "down_mbps"}}) {
    if (const auto mbps =
            proxy_fields::bandwidth_mbps(proxy_fields::hysteria_bandwidth(quic, p.brutal, hysteria, p.plain)))
      out[std::string(p.key)] = *mbps;
  }
  return out;
}

// Path, host and headers shared by WebSocket and HTTP upgrade.
Transport websocket_like(const json::Value& settings, bool websocket) {
  auto [early, host, headers] = proxy_fields::websocket_request(settings);
  json::Value transport = {{"type", websocket ? "ws" : "httpupgrade"}, {"path", early.path}};
  if (websocket) {
    // The WebSocket transport of sing-box has no host key, so the host travels as a header and
    // replaces a "Host" already there. HTTP upgrade has its own "host" key, used in the other
    // branch.
    if (host) headers["Host"] = *host;
    // Early data is sent in this header because that is where Xray servers look for it; without a
    // header name sing-box would put it into the path.
    if (early.size != 0) {
      transport["max_early_data"] = early.size;
      transport["early_data_header_name"] = "Sec-WebSocket-Protocol";
    }
  } else if (host) {
    transport["host"] = *host;
  }
  if (!headers.empty()) transport["headers"] = std::move(headers);
  // The host is returned beside the object because singbox_outbound_from_server needs it as the
  // default TLS server name.
  return {std::move(transport), std::move(host)};
}

}  // namespace

// There are three outcomes: a refusal, an empty optional for plain TCP, which needs no "transport"
// key, or a transport object. The names are compared as they stand, so the caller has to pass
// `network` in lower case.
std::expected<std::optional<Transport>, Refusal> transport_from_stream(const json::Value& stream,
                                                                       std::string_view network) {
  if (network.empty() || network == "raw" || network == "tcp") {
    // The header type comes from "rawSettings", and "tcpSettings" is read only when the first
    // gives no text. Either way, anything but "none" asks for an HTTP disguise and is refused.
    const json::Value* type =
        &json::member_or_null(json::member_or_null(json::member_or_null(stream, "rawSettings"), "header"), "type");
    if (!type->is_string())
      type = &json::member_or_null(json::member_or_null(json::member_or_null(stream, "tcpSettings"), "header"), "type");
    if (type->is_string() && type->get_ref<const std::string&>() != "none")
      return std::unexpected("маскировка TCP под HTTP есть только в Xray");
    return std::nullopt;
  }
  if (network == "grpc" || network == "gun") {
    const json::Value& grpc = json::member_or_null(stream, "grpcSettings");
    json::Value transport = {{"type", "grpc"}};
    if (auto name = proxy_fields::json_text(grpc, "serviceName")) transport["service_name"] = *name;
    // The gRPC authority is not written into the transport. It goes back only as the host, so it
    // can serve as the TLS server name when the settings give none.
    return Transport{std::move(transport), proxy_fields::json_text(grpc, "authority")};
  }
  if (network == "kcp" || network == "mkcp") return std::unexpected("транспорт mKCP есть только в Xray");
  if (network == "xhttp" || network == "splithttp") return std::unexpected("транспорт XHTTP есть только в Xray");
  if (network == "ws" || network == "websocket")
    return websocket_like(json::member_or_null(stream, "wsSettings"), true);
  if (network == "httpupgrade") return websocket_like(json::member_or_null(stream, "httpupgradeSettings"), false);
  return std::unexpected(fmt::format("транспорт {} не поддерживается в sing-box", network));
}

// Either field asks for a check of the server certificate that the sing-box document would not
// contain. Leaving it out silently would change how the server is verified, so the node is refused
// instead.
std::optional<Refusal> refuse_cert_pin(const json::Value& tls_settings) {
  if (proxy_fields::json_text(tls_settings, "pinnedPeerCertSha256") ||
      proxy_fields::json_text(tls_settings, "verifyPeerCertByName"))
    return "закреплённый сертификат сервера есть только в Xray";
  return std::nullopt;
}

// An empty optional means a connection without TLS, which is also the result of a missing or empty
// "security". The fallback name is used only for plain TLS; REALITY ignores it.
std::expected<std::optional<json::Value>, Refusal> tls_from_stream(const json::Value& stream, std::string_view network,
                                                                   std::string_view fallback_server_name) {
  const std::string security = lowered_string_or(stream, "security", "none");
  if (security.empty() || security == "none") return std::nullopt;
  if (security == "tls") {
    const json::Value& t = json::member_or_null(stream, "tlsSettings");
    if (auto refusal = refuse_cert_pin(t)) return std::unexpected(std::move(*refusal));
    json::Value tls = {
        {"enabled", true},
        {"server_name", proxy_fields::json_text(t, "serverName").value_or(std::string(fallback_server_name))}};
    // The ALPN list of the settings is passed over for these networks. If the server picked
    // HTTP/2, the HTTP/1.1 upgrade request that follows the handshake would fail.
    if (is_websocket_like(network)) {
      tls["alpn"] = {"http/1.1"};
    } else if (const json::Value& alpn = json::member_or_null(t, "alpn"); alpn.is_array() && !alpn.empty()) {
      tls["alpn"] = alpn;
    }
    // Without a usable fingerprint the "utls" object is left out and the ordinary TLS client is
    // used. REALITY below differs: it needs uTLS, so it falls back to "chrome".
    if (auto fp = proxy_fields::utls_fingerprint(proxy_fields::json_text(t, "fingerprint")))
      tls["utls"] = {{"enabled", true}, {"fingerprint", *fp}};
    return tls;
  }
  if (security == "reality") {
    const json::Value& r = json::member_or_null(stream, "realitySettings");
    if (proxy_fields::json_text(r, "mldsa65Verify"))
      return std::unexpected("REALITY с mldsa65Verify есть только в Xray");
    // The public key is the one REALITY field that must be present. A missing server name or short
    // id is written as an empty text, and the server address is not put in its place.
    auto key = proxy_fields::json_text(r, "publicKey");
    if (!key) return std::unexpected("reality: нет публичного ключа");
    return json::Value{
        {"enabled", true},
        {"server_name", proxy_fields::json_text(r, "serverName").value_or("")},
        {"utls",
         {{"enabled", true},
          {"fingerprint",
           proxy_fields::utls_fingerprint(proxy_fields::json_text(r, "fingerprint")).value_or("chrome")}}},
        {"reality",
         {{"enabled", true}, {"public_key", *key}, {"short_id", proxy_fields::json_text(r, "shortId").value_or("")}}}};
  }
  return std::unexpected(fmt::format("тип защиты {} не поддерживается в sing-box", security));
}

// The checks run from the general to the particular: protocol, chained dialer, address and port,
// then the fields of each protocol, then transport and TLS. The first failure is returned, so the
// order also decides which message the user sees.
std::expected<json::Value, Refusal> singbox_outbound_from_server(const json::Value& outbound, std::string_view tag) {
  const json::Value& protocol_value = json::member_or_null(outbound, "protocol");
  const std::string protocol = protocol_value.is_string() ? protocol_value.get<std::string>() : "";
  if (protocol == "wireguard") return std::unexpected("WireGuard поднимает только Xray");
  const json::Value& stream = json::member_or_null(outbound, "streamSettings");
  if (proxy_fields::json_text(json::member_or_null(stream, "sockopt"), "dialerProxy"))
    return std::unexpected("цепочки dialerProxy (fragment) есть только в Xray");

  const json::Value& entry = json::or_null(json::outbound_server_entry(outbound));
  const auto server = proxy_fields::json_text(entry, "address");
  if (!server) return std::unexpected("нет адреса сервера");
  const json::Value& port_value = json::member_or_null(entry, "port");
  const auto port = json::non_negative_integer(port_value);
  // The port must be stored as an integer from 1 to 65535: 443 passes, while 0, 65536 and the text
  // "443" are refused. The range has to be checked before the cast below, which would turn 65536
  // into 0.
  if (!port_value.is_number_integer() || !port || *port < 1 || *port > 65535) return std::unexpected("нет порта");
  const auto server_port = static_cast<std::uint16_t>(*port);

  // Hysteria has to branch off before the "finalmask" test, because hysteria2 can translate part
  // of that object while the other protocols refuse it outright.
  if (protocol == "hysteria") return hysteria2(outbound, *server, server_port, tag);
  if (proxy_fields::json_is_set(json::member_or_null(stream, "finalmask")))
    return std::unexpected("finalmask есть только в Xray");

  json::Value out = {{"tag", tag}, {"server", *server}, {"server_port", server_port}};
  if (protocol == "shadowsocks") {
    auto method = proxy_fields::json_text(entry, "method");
    if (!method) return std::unexpected("shadowsocks: нет метода");
    out["type"] = "shadowsocks";
    out["method"] = proxy_fields::shadowsocks_method(*method);
    auto password = proxy_fields::json_text(entry, "password");
    if (!password) return std::unexpected("shadowsocks: нет пароля");
    out["password"] = *password;
    // Shadowsocks returns from this branch and never reaches the transport and TLS code below, so
    // both must be plain here. An empty, "raw" or "tcp" network passes, as does an empty or "none"
    // security.
    const std::string network = lowered_string_or(stream, "network", "raw");
    const std::string security = lowered_string_or(stream, "security", "none");
    if ((!network.empty() && network != "raw" && network != "tcp") || (!security.empty() && security != "none"))
      return std::unexpected("shadowsocks поверх транспорта или TLS есть только в Xray");
    return out;
  }
  if (protocol == "trojan") {
    out["type"] = "trojan";
    auto password = proxy_fields::json_text(entry, "password");
    if (!password) return std::unexpected("trojan: нет пароля");
    out["password"] = *password;
  } else if (protocol == "vmess") {
    const json::Value& user = proxy_fields::first_user(entry);
    out["type"] = "vmess";
    auto id = proxy_fields::json_text(user, "id");
    if (!id) return std::unexpected("vmess: нет id");
    out["uuid"] = *id;
    // VMess gets defaults for what the user entry leaves out: the cipher "auto" and an alter id of
    // 0.
    out["security"] = proxy_fields::json_text(user, "security").value_or("auto");
    out["alter_id"] = json::non_negative_integer(json::member_or_null(user, "alterId")).value_or(0);
  } else if (protocol == "vless") {
    const json::Value& user = proxy_fields::first_user(entry);
    auto id = proxy_fields::json_text(user, "id");
    if (!id) return std::unexpected("vless: нет id");
    // An absent or "none" encryption is the normal case. For anything else the message quotes only
    // the part before the first dot, which keeps the rest of a long value out of it.
    if (auto encryption = proxy_fields::not_none(proxy_fields::json_text(user, "encryption")))
      return std::unexpected(
          fmt::format("VLESS Encryption ({}) есть только в Xray", text::text_before_first_dot(*encryption)));
    out["type"] = "vless";
    out["uuid"] = *id;
    if (auto flow = proxy_fields::json_text(user, "flow")) {
      if (*flow != "xtls-rprx-vision" && *flow != "xtls-rprx-vision-udp443")
        return std::unexpected(fmt::format("flow {} не поддерживается в sing-box", *flow));
      // Both accepted Xray names become the one flow that sing-box knows, so
      // "xtls-rprx-vision-udp443" loses its suffix here.
      out["flow"] = "xtls-rprx-vision";
    }
  } else {
    return std::unexpected(fmt::format("протокол {} не поддерживается в sing-box", protocol));
  }

  const std::string network = lowered_string_or(stream, "network", "raw");
  auto transport = transport_from_stream(stream, network);
  if (!transport) return std::unexpected(std::move(transport.error()));
  // The TLS server name is chosen in three steps: the name in the TLS settings, then the host the
  // transport sends, then the server address. The transport must therefore be converted before
  // TLS.
  std::string fallback = *server;
  if (*transport && (*transport)->host) fallback = *(*transport)->host;
  auto tls = tls_from_stream(stream, network, fallback);
  if (!tls) return std::unexpected(std::move(tls.error()));
  // `*transport` and `*tls` are optionals that may be empty, and an empty one leaves its key out.
  if (*transport) out["transport"] = std::move((*transport)->transport);
  if (*tls) out["tls"] = std::move(**tls);
  return out;
}

// Kind "geosite" and code "ru-blocked" give the tag "geosite-ru-blocked". A tag used by several
// rules is stored once, at its first use, and the same tag later names the file on disk.
std::string record_rule_set(RuleSetCollection& collection, std::string_view kind, std::string_view code) {
  std::string tag = fmt::format("{}-{}", kind, code);
  if (std::find(collection.begin(), collection.end(), tag) == collection.end()) collection.push_back(tag);
  return tag;
}

// Sorts prefixed texts into one group per kind. "domain:" covers a name with its subdomains and
// "full:" only the name itself. Texts without a colon, with an unknown prefix or with an unusable
// geosite code are skipped.
json::Value domain_rule_items(const std::vector<std::string>& texts, RuleSetCollection& collection) {
  std::vector<std::string> suffixes, exact, keywords, regexes, sets;
  for (const std::string& t : texts) {
    // Only the first colon splits, so a regular expression may contain colons of its own.
    const std::size_t colon = t.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view prefix = std::string_view(t).substr(0, colon);
    const std::string value = t.substr(colon + 1);
    if (prefix == "domain") {
      suffixes.push_back(value);
    } else if (prefix == "full") {
      exact.push_back(value);
    } else if (prefix == "keyword") {
      keywords.push_back(value);
    } else if (prefix == "regexp") {
      regexes.push_back(value);
    } else if (prefix == "geosite") {
      if (rules::geosite_code(value)) sets.push_back(record_rule_set(collection, "geosite", value));
    }
  }
  // Each kind becomes a rule of its own, so a match in one of them is enough. An empty group adds
  // no rule, and no usable text at all gives an empty array.
  json::Value items = json::Value::array();
  for (auto [key, group] :
       {std::pair{"domain_suffix", &suffixes}, std::pair{"domain", &exact}, std::pair{"domain_keyword", &keywords},
        std::pair{"domain_regex", &regexes}, std::pair{"rule_set", &sets}})
    if (!group->empty()) items.push_back({{key, *group}});
  return items;
}

// Entries without the "geoip:" prefix are read as addresses or blocks, and those that cannot be
// read are dropped. Plain codes share one rule, while each negated code needs its own.
json::Value ip_rule_items(const std::vector<std::string>& texts, RuleSetCollection& collection) {
  std::vector<std::string> blocks, sets, negated;
  for (const std::string& t : texts) {
    if (!t.starts_with("geoip:")) {
      if (auto block = rules::ip_to_cidr_text(t)) blocks.push_back(std::move(*block));
      continue;
    }
    const std::string_view code = std::string_view(t).substr(6);
    if (code.starts_with('!') && rules::geoip_code(code.substr(1))) {
      negated.push_back(record_rule_set(collection, "geoip", code.substr(1)));
    } else if (rules::geoip_code(code)) {
      sets.push_back(record_rule_set(collection, "geoip", code));
    }
  }
  json::Value items = json::Value::array();
  if (!blocks.empty()) items.push_back({{"ip_cidr", blocks}});
  if (!sets.empty()) items.push_back({{"rule_set", sets}});
  // For "geoip:!ru" the rule reads: the destination is an IP address and is not in "geoip-ru".
  // Inversion alone would also match a destination known only by its domain name, which is what
  // the all-addresses part prevents.
  for (const std::string& tag : negated) {
    items.push_back({{"type", "logical"},
                     {"mode", "and"},
                     {"rules", {{{"ip_cidr", {"0.0.0.0/0", "::/0"}}}, {{"rule_set", {tag}}, {"invert", true}}}}});
  }
  return items;
}

// Meant for the built-in code lists, so the codes are recorded as they are, without the
// geosite_code check that user entries go through.
std::vector<std::string> geosite_tags(std::span<const std::string_view> codes, RuleSetCollection& collection) {
  std::vector<std::string> tags;
  tags.reserve(codes.size());
  for (std::string_view code : codes) tags.push_back(record_rule_set(collection, "geosite", code));
  return tags;
}

// Route rules use the key "outbound" and DNS rules "server". The items are taken by value, so a
// caller can keep its own copy, and for a logical rule the target lands on the outer object, where
// sing-box expects it.
json::Value with_target(json::Value items, std::string_view key, std::string_view value) {
  for (json::Value& item : items) item[std::string(key)] = value;
  return items;
}

namespace {

using options::RoutingMode;
using options::SplitMode;

constexpr std::string_view kConnectivityCheckUrl = "https://www.gstatic.com/generate_204";

json::Value rule_set_rule(std::vector<std::string> tags, std::string_view key, std::string_view target) {
  return {{"rule_set", std::move(tags)}, {std::string(key), target}};
}

json::Value one_rule_set(RuleSetCollection& c, std::string_view kind, std::string_view code, std::string_view key,
                         std::string_view target) {
  return rule_set_rule({record_rule_set(c, kind, code)}, key, target);
}

template <std::size_t N>
std::vector<std::string> geoip_tags(const std::array<std::string_view, N>& codes, RuleSetCollection& c) {
  std::vector<std::string> tags;
  for (std::string_view code : codes) tags.push_back(record_rule_set(c, "geoip", code));
  return tags;
}

json::Value ru_suffix_rule(std::string_view key, std::string_view target) {
  return {{"domain_suffix", lists::RU_TLDS}, {std::string(key), target}};
}

// Moves the elements over one by one; pushing the array itself would nest it as a single rule.
void append(json::Value& list, json::Value items) {
  for (json::Value& item : items) list.push_back(std::move(item));
}

// The fragment rule's destinations as normalised domain rules.
std::vector<std::string> fragment_domains(const options::SingboxOptions& o) {
  if (!o.fragment) return {};
  // Only the domain half of the split is used, so address entries have no effect on fragmentation.
  return rules::split_user_rules(o.fragment->domains).domains;
}

// Returns one of the literals and not the local lower-cased copy, whose text would be gone after
// the return. Unknown names become "warn", which also covers Xray's "warning". For "none" the flag
// is set and the returned level is not used.
std::string_view log_level(std::string_view raw, bool& disabled) {
  const std::string level = text::ascii_lower(raw);
  disabled = level == "none";
  for (std::string_view known : {"trace", "debug", "info", "warn", "error", "fatal", "panic"})
    if (level == known) return known;
  return "warn";
}

// Windows path join: no second separator after a trailing one or a bare drive. A folder of this
// machine's own form (a local sing-box's) is joined with its own separator.
std::string join_windows_path(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  const char last = dir.back();
  if (last == '\\' || last == '/' || (dir.size() == 2 && last == ':')) return std::string(dir) + std::string(name);
  // "C:\rules" is joined with a backslash and "/opt/rules" with a slash, because only the first
  // character decides. The empty folder has already been dealt with above, so front() has
  // something to read.
  const char separator = dir.front() == '/' ? '/' : '\\';
  return std::string(dir) + separator + std::string(name);
}

json::Value local_inbound(std::string_view type, std::string_view tag, std::string_view listen, std::uint16_t port,
                          const std::optional<options::LocalAuth>& auth) {
  json::Value inbound = {{"type", type}, {"tag", tag}, {"listen", listen}, {"listen_port", port}};
  // Without credentials the "users" key is left out, and the inbound then asks for none.
  if (auth) inbound["users"] = {{{"username", auth->user}, {"password", auth->pass}}};
  return inbound;
}

}  // namespace

// On success the list contains an outbound tagged "proxy", the name that route rules and the
// remote DNS server refer to. For a single server it is the server itself; for a balancer it is a
// group placed after its members.
std::expected<std::vector<json::Value>, Refusal> singbox_outbounds(const Node& node) {
  if (!node.balancer) {
    // Extra outbounds of a single server mean a dialer chain, which cannot be expressed here.
    if (!node.extraOutbounds.empty()) return std::unexpected("цепочки dialerProxy (fragment) есть только в Xray");
    auto out = singbox_outbound_from_server(node.outbound.tree(), "proxy");
    if (!out) return std::unexpected(std::move(out.error()));
    return std::vector<json::Value>{std::move(*out)};
  }
  std::vector<json::Value> result;
  std::vector<std::string> used;
  std::optional<Refusal> first_failure;
  const std::vector<json::Value>& members = node.balancer->outbounds;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const json::Value& tag_value = json::member_or_null(members[i], "tag");
    std::string tag = tag_value.is_string() ? tag_value.get<std::string>() : "";
    const auto taken = [&used](const std::string& t) { return std::find(used.begin(), used.end(), t) != used.end(); };
    // An earlier member may carry "b-i" as its own tag: two outbounds with one tag would leave one
    // server out of the group, so the number moves on.
    if (tag.empty() || tag == "direct" || tag == "proxy" || taken(tag)) {
      tag = fmt::format("b-{}", i);
      // If the first member is tagged "b-1" and the second has no tag, the second starts at "b-1"
      // as well, finds it taken and becomes "b-2".
      for (std::size_t n = i + 1; taken(tag); ++n) tag = fmt::format("b-{}", n);
    }
    auto out = singbox_outbound_from_server(members[i], tag);
    if (!out) {
      // Only the first refusal is kept, and it is reported only when no member converts. The tag
      // of a refused member is not added to `used`, so the group never points at an outbound that
      // does not exist.
      if (!first_failure) first_failure = std::move(out.error());
      continue;
    }
    result.push_back(std::move(*out));
    used.push_back(std::move(tag));
  }
  if (result.empty()) return std::unexpected(first_failure.value_or("в балансировщике нет серверов"));
  // The group measures its members through the check address every three minutes and sends traffic
  // through the fastest one.
  result.push_back(
      {{"type", "urltest"}, {"tag", "proxy"}, {"outbounds", used}, {"url", kConnectivityCheckUrl}, {"interval", "3m"}});
  return result;
}

RouteRules singbox_route_rules(const options::SingboxOptions& o, RuleSetCollection& c) {
  // For callers that need only the route rules. When DNS rules are built too, the other overload
  // lets both work from one split of the user's rules.
  return singbox_route_rules(o, c, route_plan::split_user_rules(o.route));
}

// Builds the rules in order of priority: probe, adapter rules, the user's own rules,
// fragmentation, advertising, private networks and last the lists of the routing mode. What
// matches none of them goes to the returned final outbound. Each rule set named on the way is
// recorded in `c`.
RouteRules singbox_route_rules(const options::SingboxOptions& o, RuleSetCollection& c,
                               const route_plan::UserRules& user) {
  json::Value rules = json::Value::array();
  // The probe inbound stands before everything else, so a check through it always goes by way of
  // the server, even if the user's rules would send the destination direct.
  rules.push_back({{"inbound", {"probe-in"}}, {"outbound", "proxy"}});
  rules.push_back({{"action", "sniff"}});
  if (o.tun) {
    const options::TunPart& tun = *o.tun;
    // As in the TUN front, the engine's own traffic must leave directly before DNS is hijacked, or
    // it would come back into the tunnel.
    if (!tun.corePaths.empty())
      rules.push_back({{"process_path_regex", singbox::engine_path_regex(tun.corePaths)}, {"outbound", "direct"}});
    std::vector<std::string> bypass;
    for (const std::string& entry : tun.bypassIps)  // exactly as written: no trimming, no prefix
      if (const auto address = ip::parse_address(entry))
        bypass.push_back(ip::to_string(*address) + (address->v6 ? "/128" : "/32"));
    if (!bypass.empty()) rules.push_back({{"ip_cidr", bypass}, {"outbound", "direct"}});
    rules.push_back({{"protocol", "dns"}, {"action", "hijack-dns"}});
    const std::vector<std::string> apps = singbox::app_path_regex(tun.apps);
    if (!apps.empty() && tun.split == SplitMode::bypass) {
      rules.push_back({{"process_path_regex", apps}, {"outbound", "direct"}});
    } else if (!apps.empty() && tun.split == SplitMode::only) {
      // Sends traffic from the adapter direct when its program is not on the list. Listed programs
      // go on to the rules below, and connections to the local proxy ports are left alone because
      // they do not come in through "tun-in".
      rules.push_back({{"type", "logical"},
                       {"mode", "and"},
                       {"rules", {{{"inbound", {"tun-in"}}}, {{"process_path_regex", apps}, {"invert", true}}}},
                       {"outbound", "direct"}});
    }
  }

  // Proxy entries stand before direct ones, so a destination named in both lists goes through the
  // server.
  const rules::UserRules& proxy = user.proxy;
  const rules::UserRules& direct = user.direct;
  append(rules, with_target(domain_rule_items(proxy.domains, c), "outbound", "proxy"));
  append(rules, with_target(ip_rule_items(proxy.ips, c), "outbound", "proxy"));
  append(rules, with_target(domain_rule_items(direct.domains, c), "outbound", "direct"));
  append(rules, with_target(ip_rule_items(direct.ips, c), "outbound", "direct"));

  if (o.fragment) {
    // The same destinations are listed twice. The first set only switches on TLS fragmentation,
    // and matching continues after "route-options"; the second set then sends them direct.
    // Swapping the two would end matching before fragmentation is set.
    const json::Value items = domain_rule_items(fragment_domains(o), c);
    json::Value fragmented = items;
    for (json::Value& item : fragmented) {
      item["action"] = "route-options";
      item["tls_fragment"] = true;
    }
    append(rules, std::move(fragmented));
    append(rules, with_target(items, "outbound", "direct"));
  }
  // Standing after the user's rules, the advertising block does not touch a domain the user has
  // routed by hand.
  if (o.route.blockAds)
    rules.push_back({{"rule_set", {record_rule_set(c, "geosite", "category-ads-all")}}, {"action", "reject"}});
  rules.push_back({{"ip_is_private", true}, {"outbound", "direct"}});
  rules.push_back(one_rule_set(c, "geosite", "private", "outbound", "direct"));

  std::string final_outbound = "direct";
  switch (o.route.mode) {
    // Both modes share one set of rules. The blocked lists and the service sites come before the
    // Russian lists, so a site found in both still goes through the server. Everything unlisted is
    // proxied as well.
    case RoutingMode::panel:
    case RoutingMode::smart:
      rules.push_back(one_rule_set(c, "geosite", "ru-blocked", "outbound", "proxy"));
      rules.push_back(one_rule_set(c, "geoip", "ru-blocked", "outbound", "proxy"));
      rules.push_back(rule_set_rule(geosite_tags(lists::SERVICE_SITES, c), "outbound", "proxy"));
      rules.push_back(one_rule_set(c, "geosite", "category-ru", "outbound", "direct"));
      rules.push_back(ru_suffix_rule("outbound", "direct"));
      rules.push_back(one_rule_set(c, "geoip", "ru", "outbound", "direct"));
      final_outbound = "proxy";
      break;
    case RoutingMode::global: final_outbound = "proxy"; break;
    case RoutingMode::blocked_only:
      rules.push_back(one_rule_set(c, "geosite", "ru-blocked", "outbound", "proxy"));
      rules.push_back(one_rule_set(c, "geoip", "ru-blocked", "outbound", "proxy"));
      rules.push_back(rule_set_rule(geosite_tags(lists::SERVICE_SITES, c), "outbound", "proxy"));
      // Calls add the messengers' sites and addresses, and also all UDP to ports 50000 to 65535
      // whatever the destination, because media streams often go to addresses that no list holds.
      if (o.route.callsViaVpn) {
        rules.push_back(rule_set_rule(geosite_tags(lists::MESSENGER_SITES, c), "outbound", "proxy"));
        rules.push_back(rule_set_rule(geoip_tags(lists::MESSENGER_IPS, c), "outbound", "proxy"));
        rules.push_back({{"network", {"udp"}}, {"port_range", {"50000:65535"}}, {"outbound", "proxy"}});
      }
      break;
    case RoutingMode::games:
    case RoutingMode::games_media: {
      const bool media = o.route.mode == RoutingMode::games_media;
      rules.push_back(rule_set_rule(geosite_tags(lists::SERVICE_SITES, c), "outbound", "proxy"));
      rules.push_back(one_rule_set(c, "geosite", "category-ru", "outbound", "direct"));
      rules.push_back(ru_suffix_rule("outbound", "direct"));
      rules.push_back(one_rule_set(c, "geoip", "ru", "outbound", "direct"));
      // Games can be recognised by program only when the adapter is in use. The rule follows the
      // Russian lists, so a game's connection to a Russian address stays direct.
      if (o.tun && o.tun->games)
        rules.push_back({{"process_path_regex", {singbox::game_process_regex()}}, {"outbound", "proxy"}});
      rules.push_back(rule_set_rule(
          media ? geosite_tags(lists::GAME_MEDIA_SITES, c) : geosite_tags(lists::GAME_SITES, c), "outbound", "proxy"));
      if (media) rules.push_back(rule_set_rule(geoip_tags(lists::GAME_MEDIA_IPS, c), "outbound", "proxy"));
      break;
    }
  }
  return {std::move(rules), std::move(final_outbound)};
}

DnsRules singbox_dns_rules(const std::vector<std::string>& server_names, const options::SingboxOptions& o,
                           RuleSetCollection& c) {
  return singbox_dns_rules(server_names, o, c, route_plan::split_user_rules(o.route));
}

// Mirrors the domain part of singbox_route_rules, so a name is looked up on the side its traffic
// will take. Address, process and advertising rules have no counterpart here. A change to the site
// lists of one function usually needs the same change in the other.
DnsRules singbox_dns_rules(const std::vector<std::string>& server_names, const options::SingboxOptions& o,
                           RuleSetCollection& c, const route_plan::UserRules& user) {
  json::Value rules = json::Value::array();
  // The servers' own names are resolved directly and before all else. The remote DNS server is
  // reached through the proxy, and the proxy cannot connect until these names are known.
  if (!server_names.empty()) rules.push_back({{"domain", server_names}, {"server", "dns-direct"}});
  append(rules, with_target(domain_rule_items(user.proxy.domains, c), "server", "dns-remote"));
  append(rules, with_target(domain_rule_items(user.direct.domains, c), "server", "dns-direct"));
  if (o.fragment) append(rules, with_target(domain_rule_items(fragment_domains(o), c), "server", "dns-direct"));

  std::string final_server = "dns-direct";
  switch (o.route.mode) {
    case RoutingMode::panel:
    case RoutingMode::smart:
      rules.push_back(one_rule_set(c, "geosite", "ru-blocked", "server", "dns-remote"));
      rules.push_back(rule_set_rule(geosite_tags(lists::SERVICE_SITES, c), "server", "dns-remote"));
      rules.push_back(one_rule_set(c, "geosite", "category-ru", "server", "dns-direct"));
      rules.push_back(ru_suffix_rule("server", "dns-direct"));
      final_server = "dns-remote";
      break;
    case RoutingMode::global: final_server = "dns-remote"; break;
    case RoutingMode::blocked_only:
      rules.push_back(one_rule_set(c, "geosite", "ru-blocked", "server", "dns-remote"));
      rules.push_back(rule_set_rule(geosite_tags(lists::SERVICE_SITES, c), "server", "dns-remote"));
      if (o.route.callsViaVpn)
        rules.push_back(rule_set_rule(geosite_tags(lists::MESSENGER_SITES, c), "server", "dns-remote"));
      break;
    case RoutingMode::games:
    case RoutingMode::games_media: {
      const bool media = o.route.mode == RoutingMode::games_media;
      rules.push_back(rule_set_rule(geosite_tags(lists::SERVICE_SITES, c), "server", "dns-remote"));
      rules.push_back(one_rule_set(c, "geosite", "category-ru", "server", "dns-direct"));
      rules.push_back(ru_suffix_rule("server", "dns-direct"));
      rules.push_back(
          rule_set_rule(media ? geosite_tags(lists::GAME_MEDIA_SITES, c) : geosite_tags(lists::GAME_SITES, c), "server",
                        "dns-remote"));
      break;
    }
  }
  return {std::move(rules), std::move(final_server)};
}

// Runs both builders only for the tags they record and throws their rules away, so the list cannot
// drift from what the document will ask for. The server names are left empty because they add no
// rule set. The tag "geosite-private" becomes "geosite-private.srs".
std::vector<std::string> required_rule_set_files(const options::SingboxOptions& o) {
  RuleSetCollection c;
  const route_plan::UserRules user = route_plan::split_user_rules(o.route);
  (void)singbox_route_rules(o, c, user);
  (void)singbox_dns_rules({}, o, c, user);
  for (std::string& tag : c) tag += ".srs";
  return c;
}

// Expects `server_outbounds` to hold an outbound tagged "proxy", as singbox_outbounds returns it,
// and adds "direct" itself. The only refusals made here concern the two DNS server texts, and they
// carry an error code name, not a sentence.
std::expected<json::Value, Refusal> assemble_singbox_proxy_config(std::vector<json::Value> server_outbounds,
                                                                  const std::vector<std::string>& server_names,
                                                                  const options::SingboxOptions& o) {
  const auto remote = dns::parse_dns_server(o.remoteDns);
  if (!remote) return std::unexpected(std::string(error_codes::code_name(remote.error())));
  const auto direct = dns::parse_direct_dns_server(o.directDns);
  if (!direct) return std::unexpected(std::string(error_codes::code_name(direct.error())));

  // One collection and one split of the user's rules serve both builders, so a set used by routing
  // and DNS is declared once.
  RuleSetCollection collection;
  const route_plan::UserRules user = route_plan::split_user_rules(o.route);
  RouteRules route_rules = singbox_route_rules(o, collection, user);
  DnsRules dns_rules = singbox_dns_rules(server_names, o, collection, user);

  json::Value outbounds(std::move(server_outbounds));
  outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});

  json::Value remote_server = singbox::singbox_dns_server(*remote, "dns-remote");
  // Remote lookups travel through the proxy. The direct server gets no detour, since it must work
  // before the proxy is up.
  remote_server["detour"] = "proxy";
  json::Value dns = {{"servers", {std::move(remote_server), singbox::singbox_dns_server(*direct, "dns-direct")}},
                     {"rules", std::move(dns_rules.rules)},
                     {"final", dns_rules.final_server},
                     {"strategy", singbox::dns_strategy(o.ipMode)}};

  // The mixed and HTTP inbounds follow the chosen listen address, while the probe inbound is fixed
  // to the loopback address and has credentials of its own.
  json::Value inbounds = {local_inbound("mixed", "mixed-in", o.listen, o.socksPort, o.inboundAuth),
                          local_inbound("http", "http-in", o.listen, o.httpPort, o.inboundAuth),
                          local_inbound("socks", "probe-in", "127.0.0.1", o.probePort, o.probeAuth)};
  if (o.tun) inbounds.push_back(singbox::tun_inbound(o.tun->interfaceName, o.tun->mtu, o.tun->ipv6, o.tun->bypassIps));

  json::Value route = {{"rules", std::move(route_rules.rules)},
                       {"final", route_rules.final_outbound},
                       {"default_domain_resolver", "dns-direct"}};
  if (!collection.empty()) {
    json::Value sets = json::Value::array();
    // Every tag the rules mention has to be declared here, or sing-box refuses the document. The
    // files are read from `rulesDir` under the names that required_rule_set_files reports.
    for (const std::string& tag : collection)
      sets.push_back({{"type", "local"},
                      {"tag", tag},
                      {"format", "binary"},
                      {"path", join_windows_path(o.rulesDir, tag + ".srs")}});
    route["rule_set"] = std::move(sets);
  }
  // With the adapter holding the default route, outgoing connections must be bound to the real
  // network interface, or they would return into the tunnel.
  if (o.tun) route["auto_detect_interface"] = true;

  bool disabled = false;
  const std::string_view level = log_level(o.logLevel, disabled);
  json::Value log = disabled ? json::Value{{"disabled", true}} : json::Value{{"level", level}, {"timestamp", true}};

  json::Value config = {{"log", std::move(log)},
                        {"dns", std::move(dns)},
                        {"inbounds", std::move(inbounds)},
                        {"outbounds", std::move(outbounds)},
                        {"route", std::move(route)}};
  // The controller can close connections and list every destination; a weak secret would open it
  // to any local process, so such a secret leaves it out, as in the TUN front.
  if (options::is_controller_secret(o.clashSecret))
    config["experimental"] = {
        {"clash_api",
         {{"external_controller", fmt::format("127.0.0.1:{}", o.clashApiPort)}, {"secret", o.clashSecret}}}};
  return config;
}

std::expected<json::Value, Refusal> build_singbox_proxy_config(const Node& node, const options::SingboxOptions& o) {
  auto outbounds = singbox_outbounds(node);
  if (!outbounds) return std::unexpected(std::move(outbounds.error()));
  std::vector<std::string> names;
  for (std::string& host : server_hosts::list_server_hosts(node))
    if (!ip::is_literal(host)) names.push_back(std::move(host));
  return assemble_singbox_proxy_config(std::move(*outbounds), names, o);
}

// Runs the full conversion and drops its result, then applies a rule that the conversion itself
// does not have: REALITY is refused although it can be translated. One REALITY member is enough to
// refuse a whole balancer.
std::optional<Refusal> check_node_for_singbox(const Node& node) {
  if (auto outbounds = singbox_outbounds(node); !outbounds) return std::move(outbounds.error());
  bool reality = server_hosts::uses_reality_security(node.outbound.tree());
  if (node.balancer)
    for (const json::Value& m : node.balancer->outbounds) reality = reality || server_hosts::uses_reality_security(m);
  if (reality) return "REALITY с серверами Xray 26.9.8+ в sing-box не работает — его поднимает Xray";
  return std::nullopt;
}

// Builds the form in which a fragment rule is used: unreadable domains are dropped, the rest
// rewritten by the parser, and each unusable parameter replaced by its default.
options::FragmentRule normal_fragment_rule(const options::FragmentRule& rule) {
  options::FragmentRule normal;
  for (const std::string& domain : rule.domains) {
    // The limit counts accepted domains, so unreadable ones do not use up places.
    if (normal.domains.size() >= kMaxFragmentDomains) break;
    if (auto parsed = rules::parse_fragment_domain_rule(domain)) normal.domains.push_back(std::move(*parsed));
  }
  // The three parameters travel as one "packets;length;interval" text, as the provider sends
  // them, so a separator inside one of them shifts the rest.
  const std::string joined = rule.packets + ";" + rule.length + ";" + rule.interval;
  codec::SplitByChars split{.rest = joined, .first = ';', .second = ','};
  std::array<std::string_view, 3> pieces{};
  for (std::string_view& piece : pieces) {
    const auto next = codec::next_split_by_chars_piece(split);
    // When the text runs out early, the remaining pieces stay empty; pieces after the third are
    // not read.
    if (!next) break;
    piece = *next;
  }
  const auto kept_or = [](std::string_view piece, bool usable, std::string_view fallback) {
    return std::string(usable ? piece : fallback);
  };
  normal.packets =
      kept_or(pieces[0], pieces[0] == "tlshello" || codec::range_within_bounds(pieces[0], 1, 10), "tlshello");
  normal.length = kept_or(pieces[1], codec::range_within_bounds(pieces[1], 1, 1000), "100-200");
  normal.interval = kept_or(pieces[2], codec::range_within_bounds(pieces[2], 0, 200), "10-20");
  return normal;
}

// A rule passes only if normalising changes nothing in it. A dropped domain, a different spelling,
// a replaced parameter or a domain beyond the limit therefore each make it fail.
bool check_fragment_rule(const options::FragmentRule& rule) { return normal_fragment_rule(rule) == rule; }

}  // namespace singbox_proxy
