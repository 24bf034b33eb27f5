/*
 * Turns an Xray outbound into a sing-box outbound, and normalised rule texts into sing-box route
 * rule items. singbox_outbound_from_server drives the first half: it reads address and port, fills
 * in the protocol's own fields, then adds what transport_from_stream and tls_from_stream return,
 * while Hysteria branches off to its own builder. Features recognised as having no sing-box
 * counterpart end the conversion with a refusal text meant for display. In the second half the
 * rule builders share a RuleSetCollection, where record_rule_set notes each geodata tag once.
 */
#include "core/singbox_proxy.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/mihomo.hpp"
#include "core/outbound.hpp"
#include "core/rules.hpp"
#include "core/text.hpp"

namespace singbox_proxy {
namespace {

// member() returns references, so a missing key needs an object that outlives the call. Null is no
// object either, so lookups can be chained without a check at each step.
const json::Value kNull;

// The member, or null when the value is not an object or lacks it.
const json::Value& member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

std::optional<std::uint64_t> non_negative_integer(const json::Value& v) {
  // is_number_integer also holds for unsigned values, so these are taken first: one above the
  // signed range would turn negative as int64. Floats such as 443.0 and numeric strings give
  // nothing.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// The lower-cased string at `key`, or `fallback` when the member is not a string.
std::string lowered_string_or(const json::Value& object, std::string_view key, std::string_view fallback) {
  // An empty string member stays empty and does not become the fallback, so callers test for the
  // empty name as well as the default one.
  const json::Value& v = member(object, key);
  return text::ascii_lower(v.is_string() ? std::string_view(v.get_ref<const std::string&>()) : fallback);
}

bool is_websocket_like(std::string_view network) {
  return network == "ws" || network == "websocket" || network == "httpupgrade";
}

std::expected<json::Value, Refusal> hysteria2(const json::Value& outbound, const std::string& server,
                                              std::uint16_t port, std::string_view tag) {
  const json::Value& settings = member(outbound, "settings");
  const json::Value& stream = member(outbound, "streamSettings");
  // A missing version passes as 2; an integer other than 2 is refused.
  if (const auto version = non_negative_integer(member(settings, "version")); version && *version != 2)
    return std::unexpected("Hysteria первой версии не поддерживается");
  const json::Value& hysteria = member(stream, "hysteriaSettings");
  // The auth of the stream settings wins over the password of the outbound settings. With neither,
  // the password is sent empty and the conversion goes on.
  std::string password = json_text(hysteria, "auth").value_or(json_text(settings, "password").value_or(""));
  const json::Value& tls_settings = member(stream, "tlsSettings");
  if (auto refusal = refuse_cert_pin(tls_settings)) return std::unexpected(std::move(*refusal));

  json::Value tls = {{"enabled", true}, {"server_name", json_text(tls_settings, "serverName").value_or(server)}};
  if (const json::Value& alpn = member(tls_settings, "alpn"); alpn.is_array() && !alpn.empty()) tls["alpn"] = alpn;
  json::Value out = {{"type", "hysteria2"}, {"tag", tag},           {"server", server},
                     {"server_port", port}, {"password", password}, {"tls", std::move(tls)}};

  const json::Value& finalmask = member(stream, "finalmask");
  // Refuses members with real content that are not handled below: a non-empty "tcp" list ends the
  // conversion, while an empty one passes because json_is_set does not count it.
  if (finalmask.is_object()) {
    for (const auto& [name, value] : finalmask.items()) {
      if (name != "quicParams" && name != "udp" && json_is_set(value))
        return std::unexpected(fmt::format("finalmask.{} есть только в Xray", name));
    }
  }
  if (const json::Value& udp = member(finalmask, "udp"); udp.is_array() && !udp.empty()) {
    const json::Value& mask = udp.front();
    const json::Value& type = member(mask, "type");
    if (udp.size() != 1 || !type.is_string() || type.get_ref<const std::string&>() != "salamander")
      return std::unexpected("маски UDP, кроме одной salamander, есть только в Xray");
    out["obfs"] = {{"type", "salamander"},
                   {"password", json_text(member(mask, "settings"), "password").value_or("")}};
  }

  const json::Value& quic = member(finalmask, "quicParams");
  struct Pair {
    std::string_view brutal, plain, key;
  };
  for (const Pair& p : {Pair{"brutalUp", "up", "up_mbps"}, Pair{"brutalDown", "down", "down_mbps"}}) {
    // A string or a non-negative integer in quicParams takes precedence over the plain field in
    // hysteriaSettings.
    const json::Value& brutal = member(quic, p.brutal);
    std::optional<std::string> text;
    if (brutal.is_string()) {
      text = brutal.get<std::string>();
    } else if (const auto n = non_negative_integer(brutal)) {
      // A number has no unit, so bandwidth_mbps reads it as bits per second: 100000000 gives 100.
      text = std::to_string(*n);
    } else {
      text = json_text(hysteria, p.plain);
    }
    // A rate that is absent, zero or unreadable leaves the key out instead of writing a zero.
    if (const auto mbps = bandwidth_mbps(text)) out[std::string(p.key)] = *mbps;
  }
  return out;
}

// Path, host and headers shared by WebSocket and HTTP upgrade.
Transport websocket_like(const json::Value& settings, bool websocket) {
  const EarlyData early = split_early_data(json_text(settings, "path").value_or("/"));
  const json::Value& raw_headers = member(settings, "headers");
  // The separate host setting wins over a Host header. The chosen value is also returned beside
  // the transport, because the caller uses it as the fallback TLS server name.
  std::optional<std::string> host = json_text(settings, "host");
  if (!host) host = json_text(raw_headers, "Host");
  json::Value headers = json::Value::object();
  if (raw_headers.is_object()) {
    // The Host header is left out in any letter case and put back below from the chosen value, so
    // it cannot appear twice.
    for (const auto& [name, value] : raw_headers.items())
      if (value.is_string() && !text::iequals_ascii(name, "host")) headers[name] = value;
  }
  json::Value transport = {{"type", websocket ? "ws" : "httpupgrade"}, {"path", early.path}};
  if (websocket) {
    // For WebSocket the host travels as a header, while the HTTP upgrade transport has a field of
    // its own for it.
    if (host) headers["Host"] = *host;
    if (early.size != 0) {
      transport["max_early_data"] = early.size;
      // Xray carries WebSocket early data in this header, so the client has to name the same one.
      transport["early_data_header_name"] = "Sec-WebSocket-Protocol";
    }
  } else if (host) {
    transport["host"] = *host;
  }
  if (!headers.empty()) transport["headers"] = std::move(headers);
  return {std::move(transport), std::move(host)};
}

}  // namespace

std::optional<std::string> json_text(const json::Value& object, std::string_view key) {
  const json::Value& v = member(object, key);
  // A blank string counts as absent, so the value_or fallbacks of the callers apply to "" too.
  // Numbers are not converted to text.
  if (!v.is_string()) return std::nullopt;
  const std::string_view trimmed = text::trim(v.get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool json_is_set(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::null:
    case json::Value::value_t::discarded:
      return false;
    case json::Value::value_t::boolean:
      return value.get<bool>();
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float:
      // A number counts as set even when it is 0, unlike false, an empty string or an empty
      // container.
      return true;
    case json::Value::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case json::Value::value_t::binary:
    case json::Value::value_t::array:
    case json::Value::value_t::object:
      return !value.empty();
  }
  return false;
}

// Takes the first server of a "vnext" or "servers" list, or the settings object itself when it
// holds the fields directly. An empty list gives null and not the settings, so the caller ends
// with its missing-address refusal. The result refers into `settings` and must not outlive it.
const json::Value& server_entry(const json::Value& settings) {
  for (std::string_view key : {"vnext", "servers"}) {
    const json::Value& list = member(settings, key);
    if (list.is_array()) return list.empty() ? kNull : list.front();
  }
  return settings;
}

// Works like server_entry: the first user of the list, null for an empty list, or the entry itself
// where the user's fields stand directly in it.
const json::Value& first_user(const json::Value& entry) {
  const json::Value& users = member(entry, "users");
  if (users.is_array()) return users.empty() ? kNull : users.front();
  return entry;
}

// Makes an explicit "none" look like a missing value, so a caller has one case to test. The
// comparison is case-sensitive.
std::optional<std::string> not_none(std::optional<std::string> text) {
  if (text && *text == "none") return std::nullopt;
  return text;
}

// Reads a rate with an optional unit and gives whole megabits per second. "100 Mbps" becomes
// "100mbps", splits into 100 and "mbps", loses the "ps", and "mb" has factor 1, so the result is
// 100.
std::optional<std::uint64_t> bandwidth_mbps(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  std::string s = text::ascii_lower(text::trim(*raw));
  std::erase(s, ' ');
  const std::size_t number_end = s.find_first_not_of("0123456789.");
  const std::string_view number_text = std::string_view(s).substr(0, number_end);
  double number = 0;
  const auto [ptr, ec] = std::from_chars(number_text.data(), number_text.data() + number_text.size(), number);
  // The number must use up the whole run of digits and dots: in "1.2.3" parsing stops after 1.2,
  // and the text is refused.
  if (number_text.empty() || ec != std::errc() || ptr != number_text.data() + number_text.size())
    return std::nullopt;

  std::string_view unit = std::string_view(s).substr(number_text.size());
  while (unit.ends_with("ps")) unit.remove_suffix(2);
  while (unit.ends_with('/')) unit.remove_suffix(1);
  while (unit.ends_with('s')) unit.remove_suffix(1);
  // Factors are decimal and count bits: "mb" means megabits here, not megabytes, and no unit means
  // bits per second.
  double factor = 0;
  if (unit.empty() || unit == "b" || unit == "bit") {
    factor = 0.000001;
  } else if (unit == "k" || unit == "kb" || unit == "kbit") {
    factor = 0.001;
  } else if (unit == "m" || unit == "mb" || unit == "mbit") {
    factor = 1;
  } else if (unit == "g" || unit == "gb" || unit == "gbit") {
    factor = 1000;
  } else if (unit == "t" || unit == "tb" || unit == "tbit") {
    factor = 1000000;
  } else {
    return std::nullopt;
  }
  // Written as a negation so that a NaN would fail as well; zero gives nothing.
  if (!(number > 0)) return std::nullopt;
  const double mbps = std::round(number * factor);
  constexpr double kMax = 18446744073709551615.0;
  // As a double kMax is 2^64, one more than the largest uint64. Converting a value that large is
  // undefined, so the clamp has to come before the cast.
  if (mbps >= kMax) return std::numeric_limits<std::uint64_t>::max();
  // A small rate must not round down to zero: "100k" is 0.1, rounds to 0 and is raised to 1.
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(mbps));
}

// Separates the early-data size from the query of a path and joins the other parts again in their
// order. A size of 0 stands for no early data.
EarlyData split_early_data(std::string_view path) {
  const std::size_t q = path.find('?');
  if (q == std::string_view::npos) return {std::string(path), 0};
  std::vector<std::string_view> pieces;
  const std::string_view query = path.substr(q + 1);
  for (std::size_t start = 0;;) {
    const std::size_t amp = query.find('&', start);
    // The pieces are views into `path`; the last one, with no '&' behind it, is pushed before the
    // loop ends.
    pieces.push_back(query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  std::optional<std::uint32_t> size;
  std::vector<std::string> kept;
  std::size_t pos = 0;
  while (auto piece = singbox::next_non_early_data_part(pieces, pos, size)) kept.push_back(std::move(*piece));
  // `size` is filled in while the loop above runs, so it can be read only once the loop is done.
  EarlyData out{std::string(path.substr(0, q)), size.value_or(0)};
  // A path that begins with its query has nothing before the '?' and becomes the root.
  if (out.path.empty()) out.path = "/";
  if (!kept.empty()) out.path += "?" + fmt::format("{}", fmt::join(kept, "&"));
  return out;
}

// Has three outcomes: a refusal, an empty optional for plain TCP, which needs no transport object,
// or a transport with the host it uses. `network` is compared in lower case, so the caller has to
// lower it first.
std::expected<std::optional<Transport>, Refusal> transport_from_stream(const json::Value& stream,
                                                                       std::string_view network) {
  if (network.empty() || network == "raw" || network == "tcp") {
    const json::Value* type = &member(member(member(stream, "rawSettings"), "header"), "type");
    // tcpSettings is consulted when rawSettings holds no header type. A pointer is used because a
    // reference could not be pointed at the second place.
    if (!type->is_string()) type = &member(member(member(stream, "tcpSettings"), "header"), "type");
    if (type->is_string() && type->get_ref<const std::string&>() != "none")
      return std::unexpected("маскировка TCP под HTTP есть только в Xray");
    return std::nullopt;
  }
  if (network == "grpc" || network == "gun") {
    const json::Value& grpc = member(stream, "grpcSettings");
    json::Value transport = {{"type", "grpc"}};
    if (auto name = json_text(grpc, "serviceName")) transport["service_name"] = *name;
    // The authority is not written into the transport; it is handed back as the host, and so can
    // become the fallback TLS server name.
    return Transport{std::move(transport), json_text(grpc, "authority")};
  }
  if (network == "kcp" || network == "mkcp") return std::unexpected("транспорт mKCP есть только в Xray");
  if (network == "xhttp" || network == "splithttp") return std::unexpected("транспорт XHTTP есть только в Xray");
  if (network == "ws" || network == "websocket") return websocket_like(member(stream, "wsSettings"), true);
  if (network == "httpupgrade") return websocket_like(member(stream, "httpupgradeSettings"), false);
  return std::unexpected(fmt::format("транспорт {} не поддерживается в sing-box", network));
}

// An empty result means that no uTLS block is wanted, which takes an explicit "unsafe" or "none".
// A missing or unknown name gives chrome, so "Firefox" becomes "firefox" and "opera" becomes
// "chrome".
std::optional<std::string> utls_fingerprint(const std::optional<std::string>& fingerprint) {
  const std::string name = text::ascii_lower(fingerprint.value_or("chrome"));
  if (name == "unsafe" || name == "none") return std::nullopt;
  for (std::string_view known :
       {"chrome", "firefox", "edge", "safari", "360", "qq", "ios", "android", "random", "randomized"})
    if (name == known) return name;
  return "chrome";
}

// Leaving a pin out would let the connection accept certificates that the source settings rule
// out, so its presence ends the conversion. An empty result means there is nothing to refuse.
std::optional<Refusal> refuse_cert_pin(const json::Value& tls_settings) {
  if (json_text(tls_settings, "pinnedPeerCertSha256") || json_text(tls_settings, "verifyPeerCertByName"))
    return "закреплённый сертификат сервера есть только в Xray";
  return std::nullopt;
}

std::expected<std::optional<json::Value>, Refusal> tls_from_stream(const json::Value& stream, std::string_view network,
                                                                   std::string_view fallback_server_name) {
  const std::string security = lowered_string_or(stream, "security", "none");
  // An empty optional means a connection without TLS and is no error; the caller then writes no
  // "tls" member.
  if (security.empty() || security == "none") return std::nullopt;
  if (security == "tls") {
    const json::Value& t = member(stream, "tlsSettings");
    if (auto refusal = refuse_cert_pin(t)) return std::unexpected(std::move(*refusal));
    json::Value tls = {{"enabled", true},
                       {"server_name", json_text(t, "serverName").value_or(std::string(fallback_server_name))}};
    if (is_websocket_like(network)) {
      // The upgrade handshake is an HTTP/1.1 request, so the ALPN is fixed here and a configured
      // list is ignored; a server that picked h2 would not accept the upgrade.
      tls["alpn"] = {"http/1.1"};
    } else if (const json::Value& alpn = member(t, "alpn"); alpn.is_array() && !alpn.empty()) {
      tls["alpn"] = alpn;
    }
    if (auto fp = utls_fingerprint(json_text(t, "fingerprint"))) tls["utls"] = {{"enabled", true}, {"fingerprint", *fp}};
    return tls;
  }
  if (security == "reality") {
    const json::Value& r = member(stream, "realitySettings");
    if (json_text(r, "mldsa65Verify")) return std::unexpected("REALITY с mldsa65Verify есть только в Xray");
    auto key = json_text(r, "publicKey");
    if (!key) return std::unexpected("reality: нет публичного ключа");
    // sing-box requires uTLS for REALITY, so the block is present even for "none" or "unsafe",
    // with chrome in their place. The server name has no fallback as in the TLS branch: an absent
    // one stays empty.
    return json::Value{
        {"enabled", true},
        {"server_name", json_text(r, "serverName").value_or("")},
        {"utls", {{"enabled", true}, {"fingerprint", utls_fingerprint(json_text(r, "fingerprint")).value_or("chrome")}}},
        {"reality", {{"enabled", true}, {"public_key", *key}, {"short_id", json_text(r, "shortId").value_or("")}}}};
  }
  return std::unexpected(fmt::format("тип защиты {} не поддерживается в sing-box", security));
}

// The order of the steps matters: address and port come first because all the protocols handled
// need them, and Hysteria and Shadowsocks return before the common transport and TLS part at the
// end.
std::expected<json::Value, Refusal> singbox_outbound_from_server(const json::Value& outbound, std::string_view tag) {
  const json::Value& protocol_value = member(outbound, "protocol");
  const std::string protocol = protocol_value.is_string() ? protocol_value.get<std::string>() : "";
  if (protocol == "wireguard") return std::unexpected("WireGuard поднимает только Xray");
  const json::Value& stream = member(outbound, "streamSettings");
  if (json_text(member(stream, "sockopt"), "dialerProxy"))
    return std::unexpected("цепочки dialerProxy (fragment) есть только в Xray");

  const json::Value& entry = server_entry(member(outbound, "settings"));
  const auto server = json_text(entry, "address");
  if (!server) return std::unexpected("нет адреса сервера");
  const json::Value& port_value = member(entry, "port");
  const auto port = non_negative_integer(port_value);
  // The range is tested before the cast to 16 bits, where 65979 would wrap to 443. A port written
  // as a string is refused.
  if (!port_value.is_number_integer() || !port || *port < 1 || *port > 65535) return std::unexpected("нет порта");
  const auto server_port = static_cast<std::uint16_t>(*port);

  // Has to stand before the finalmask test, because the Hysteria builder translates some of its
  // members itself.
  if (protocol == "hysteria") return hysteria2(outbound, *server, server_port, tag);
  if (json_is_set(member(stream, "finalmask"))) return std::unexpected("finalmask есть только в Xray");

  json::Value out = {{"tag", tag}, {"server", *server}, {"server_port", server_port}};
  if (protocol == "shadowsocks") {
    auto method = json_text(entry, "method");
    if (!method) return std::unexpected("shadowsocks: нет метода");
    // The short names are replaced by those sing-box uses; other methods go through lower-cased
    // and unchecked.
    std::string m = text::ascii_lower(*method);
    if (m == "plain") {
      m = "none";
    } else if (m == "xchacha20-poly1305") {
      m = "xchacha20-ietf-poly1305";
    } else if (m == "chacha20-poly1305") {
      m = "chacha20-ietf-poly1305";
    }
    out["type"] = "shadowsocks";
    out["method"] = m;
    auto password = json_text(entry, "password");
    if (!password) return std::unexpected("shadowsocks: нет пароля");
    out["password"] = *password;
    const std::string network = lowered_string_or(stream, "network", "raw");
    const std::string security = lowered_string_or(stream, "security", "none");
    // This branch returns before the transport and TLS steps below, so settings for them would be
    // lost without notice if they were not refused here.
    if ((!network.empty() && network != "raw" && network != "tcp") || (!security.empty() && security != "none"))
      return std::unexpected("shadowsocks поверх транспорта или TLS есть только в Xray");
    return out;
  }
  if (protocol == "trojan") {
    out["type"] = "trojan";
    auto password = json_text(entry, "password");
    if (!password) return std::unexpected("trojan: нет пароля");
    out["password"] = *password;
  } else if (protocol == "vmess") {
    const json::Value& user = first_user(entry);
    out["type"] = "vmess";
    auto id = json_text(user, "id");
    if (!id) return std::unexpected("vmess: нет id");
    out["uuid"] = *id;
    out["security"] = json_text(user, "security").value_or("auto");
    // A missing alterId becomes 0, which selects the AEAD form of VMess.
    out["alter_id"] = non_negative_integer(member(user, "alterId")).value_or(0);
  } else if (protocol == "vless") {
    const json::Value& user = first_user(entry);
    auto id = json_text(user, "id");
    if (!id) return std::unexpected("vless: нет id");
    // Both a missing encryption and "none" pass; another value is refused, and the message quotes
    // the text up to its first dot.
    if (auto encryption = not_none(json_text(user, "encryption")))
      return std::unexpected(
          fmt::format("VLESS Encryption ({}) есть только в Xray", manifest::text_before_first_dot(*encryption)));
    out["type"] = "vless";
    out["uuid"] = *id;
    if (auto flow = json_text(user, "flow")) {
      if (*flow != "xtls-rprx-vision" && *flow != "xtls-rprx-vision-udp443")
        return std::unexpected(fmt::format("flow {} не поддерживается в sing-box", *flow));
      // Both accepted spellings become the plain name, the one sing-box knows.
      out["flow"] = "xtls-rprx-vision";
    }
  } else {
    return std::unexpected(fmt::format("протокол {} не поддерживается в sing-box", protocol));
  }

  const std::string network = lowered_string_or(stream, "network", "raw");
  auto transport = transport_from_stream(stream, network);
  // The outer value tells refusal from success; inside a success, an empty optional still means
  // plain TCP.
  if (!transport) return std::unexpected(std::move(transport.error()));
  std::string fallback = *server;
  // The server name falls back to the transport's host before the server address, since the
  // address may be that of a front such as a CDN, whose certificate is chosen by host name.
  if (*transport && (*transport)->host) fallback = *(*transport)->host;
  auto tls = tls_from_stream(stream, network, fallback);
  if (!tls) return std::unexpected(std::move(tls.error()));
  if (*transport) out["transport"] = std::move((*transport)->transport);
  if (*tls) out["tls"] = std::move(**tls);
  return out;
}

}  // namespace singbox_proxy

namespace singbox_proxy {

// The kind "geosite" and the code "ru" give the tag "geosite-ru". The tag is returned whether or
// not it was already recorded, so rules can refer to it again.
std::string record_rule_set(RuleSetCollection& collection, std::string_view kind, std::string_view code) {
  std::string tag = fmt::format("{}-{}", kind, code);
  if (std::find(collection.begin(), collection.end(), tag) == collection.end()) collection.push_back(tag);
  return tag;
}

// Expects texts as normalised by the rule parser, with their prefix in lower case. Those without a
// colon or with another prefix, such as ext:, are passed over.
json::Value domain_rule_items(const std::vector<std::string>& texts, RuleSetCollection& collection) {
  std::vector<std::string> suffixes, exact, keywords, regexes, sets;
  for (const std::string& t : texts) {
    // The first colon ends the prefix, so "regexp:a:b" keeps "a:b" as its value.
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
      // A code that fails the check is left out of both the items and the collection.
      if (mihomo::geosite_code(value)) sets.push_back(record_rule_set(collection, "geosite", value));
    }
  }
  json::Value items = json::Value::array();
  for (auto [key, group] : {std::pair{"domain_suffix", &suffixes}, std::pair{"domain", &exact},
                            std::pair{"domain_keyword", &keywords}, std::pair{"domain_regex", &regexes},
                            std::pair{"rule_set", &sets}})
    if (!group->empty()) items.push_back({{key, *group}});
  return items;
}

json::Value ip_rule_items(const std::vector<std::string>& texts, RuleSetCollection& collection) {
  std::vector<std::string> blocks, sets, negated;
  for (const std::string& t : texts) {
    if (!t.starts_with("geoip:")) {
      // A bare address gets its full prefix length; a text that is neither an address nor holds a
      // slash is dropped.
      if (auto block = rules::ip_to_cidr_text(t)) blocks.push_back(std::move(*block));
      continue;
    }
    const std::string_view code = std::string_view(t).substr(6);
    // "geoip:!ru" has the code "!ru"; the tag is recorded as "geoip-ru", and the negation lives in
    // the rule item built below.
    if (code.starts_with('!') && mihomo::geoip_code(code.substr(1))) {
      negated.push_back(record_rule_set(collection, "geoip", code.substr(1)));
    } else if (mihomo::geoip_code(code)) {
      sets.push_back(record_rule_set(collection, "geoip", code));
    }
  }
  json::Value items = json::Value::array();
  if (!blocks.empty()) items.push_back({{"ip_cidr", blocks}});
  if (!sets.empty()) items.push_back({{"rule_set", sets}});
  // Each negated code needs its own item: with !ru and !cn an address has to match when it is
  // outside either country, while one inverted rule holding both sets would ask for it to be
  // outside both. The all-addresses half limits the match to destinations that have an address, as
  // an inverted set alone would also hold for one known just by name.
  for (const std::string& tag : negated) {
    items.push_back({{"type", "logical"},
                     {"mode", "and"},
                     {"rules", {{{"ip_cidr", {"0.0.0.0/0", "::/0"}}}, {{"rule_set", {tag}}, {"invert", true}}}}});
  }
  return items;
}

// The tags follow the order of the codes, and a repeated code gives its tag twice here though once
// in the collection. The codes are not checked, so they must be valid already.
std::vector<std::string> geosite_tags(std::span<const std::string_view> codes, RuleSetCollection& collection) {
  std::vector<std::string> tags;
  tags.reserve(codes.size());
  for (std::string_view code : codes) tags.push_back(record_rule_set(collection, "geosite", code));
  return tags;
}

json::Value with_target(json::Value items, std::string_view key, std::string_view value) {
  // Sets the key on the top level of each item, so a logical rule gets it beside "type" and not in
  // its inner rules; a value already there is replaced. The array is taken by value, so a caller
  // that passes a copy keeps its own unchanged.
  for (json::Value& item : items) item[std::string(key)] = value;
  return items;
}

}  // namespace singbox_proxy
