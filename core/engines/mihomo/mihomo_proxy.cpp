#include "core/engines/mihomo/mihomo_proxy.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/base/json/access.hpp"
#include "core/base/text.hpp"
#include "core/engines/common/proxy_fields.hpp"

namespace mihomo {
namespace {

using json::member_or_null;
using json::non_negative_integer;
using proxy_fields::json_is_set;
using proxy_fields::json_text;

bool is_string_equal(const json::Value& v, std::string_view expected) {
  return v.is_string() && v.get_ref<const std::string&>() == expected;
}

// The string member as it is, or `fallback` when it is not a string.
std::string string_or(const json::Value& object, std::string_view key, std::string_view fallback) {
  const json::Value& v = member_or_null(object, key);
  return v.is_string() ? v.get<std::string>() : std::string(fallback);
}

std::optional<std::uint16_t> port_number(const json::Value& v) {
  const auto n = non_negative_integer(v);
  if (!n || *n < 1 || *n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

bool is_hex64(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The first of the pinned digests, comma-separated, that is a SHA-256 in hex once colons go.
std::optional<std::string> pinned_fingerprint(std::string_view list) {
  for (std::size_t start = 0; start <= list.size();) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    std::string piece = text::ascii_lower(text::trim(list.substr(start, comma - start)));
    std::erase(piece, ':');
    if (is_hex64(piece)) return piece;
    start = comma + 1;
  }
  return std::nullopt;
}

// --- Transports ---

std::expected<std::optional<std::string>, Refusal> raw_tcp(json::Value& proxy, const json::Value& stream,
                                                           std::string_view protocol) {
  const json::Value& raw = member_or_null(stream, "rawSettings");
  const json::Value& settings = raw.is_object() ? raw : member_or_null(stream, "tcpSettings");
  const std::string type = string_or(member_or_null(settings, "header"), "type", "none");
  if (type == "none") return std::nullopt;
  if (type != "http" || protocol == "trojan")
    return std::unexpected(fmt::format("маскировка TCP «{}» в Mihomo не поддерживается", type));

  const json::Value& request = member_or_null(member_or_null(settings, "header"), "request");
  const json::Value& raw_path = member_or_null(request, "path");
  std::vector<std::string> path = string_list(raw_path);
  if (raw_path.is_string()) path = {raw_path.get<std::string>()};
  if (path.empty()) path = {"/"};

  json::Value headers = json::Value::object();
  if (const json::Value& raw_headers = member_or_null(request, "headers"); raw_headers.is_object()) {
    for (const auto& [name, value] : raw_headers.items()) {
      if (value.is_string()) {
        headers[name] = json::Value::array({value});  // braces alone copy under clang
      } else if (auto values = string_list(value); !values.empty()) {
        headers[name] = std::move(values);
      }
    }
  }
  std::optional<std::string> host;
  if (const json::Value& h = member_or_null(headers, "Host"); h.is_array() && !h.empty())
    host = h.front().get<std::string>();

  json::Value opts = {{"path", std::move(path)}, {"headers", std::move(headers)}};
  if (auto method = json_text(request, "method")) opts["method"] = *method;
  proxy["network"] = "http";
  proxy["http-opts"] = std::move(opts);
  return host;
}

std::optional<std::string> websocket_like(json::Value& proxy, const json::Value& settings, bool upgrade) {
  auto [early, host, headers] = proxy_fields::websocket_request(settings);
  if (host) headers["Host"] = *host;

  json::Value opts = {{"path", early.path}};
  if (!headers.empty()) opts["headers"] = std::move(headers);
  if (upgrade) {
    opts["v2ray-http-upgrade"] = true;
    if (early.size != 0) opts["v2ray-http-upgrade-fast-open"] = true;
  } else if (early.size != 0) {
    opts["max-early-data"] = early.size;
    opts["early-data-header-name"] = "Sec-WebSocket-Protocol";
  }
  proxy["network"] = "ws";
  proxy["ws-opts"] = std::move(opts);
  return host;
}

// xray's XHTTP members written as texts under mihomo's names.
struct Rename {
  std::string_view from, to;
};
constexpr Rename kXhttpTexts[] = {
    {"xPaddingKey", "x-padding-key"},
    {"xPaddingHeader", "x-padding-header"},
    {"xPaddingPlacement", "x-padding-placement"},
    {"xPaddingMethod", "x-padding-method"},
    {"uplinkHTTPMethod", "uplink-http-method"},
    {"seqPlacement", "seq-placement"},
    {"seqKey", "seq-key"},
    {"uplinkDataPlacement", "uplink-data-placement"},
    {"uplinkDataKey", "uplink-data-key"},
};
constexpr Rename kXhttpRanges[] = {
    {"uplinkChunkSize", "uplink-chunk-size"},
    {"scMaxEachPostBytes", "sc-max-each-post-bytes"},
    {"scMinPostsIntervalMs", "sc-min-posts-interval-ms"},
};
constexpr Rename kXmuxRanges[] = {
    {"maxConcurrency", "max-concurrency"},       {"maxConnections", "max-connections"},
    {"cMaxReuseTimes", "c-max-reuse-times"},     {"hMaxRequestTimes", "h-max-request-times"},
    {"hMaxReusableSecs", "h-max-reusable-secs"},
};
struct SessionKey {
  std::string_view key, first, second;
};
constexpr SessionKey kSessionTexts[] = {
    {"session-placement", "sessionPlacement", "sessionIDPlacement"},
    {"session-key", "sessionKey", "sessionIDKey"},
    {"session-table", "sessionTable", "sessionIDTable"},
};

std::expected<json::Value, Refusal> download_settings(const json::Value& download, const json::Value& effective) {
  if (json_text(effective, "mode") == "stream-one")
    return std::unexpected("XHTTP stream-one с downloadSettings в Mihomo не поддерживается");
  if (json_text(member_or_null(download, "sockopt"), "dialerProxy"))
    return std::unexpected("цепочки dialerProxy (fragment) есть только в Xray");

  json::Value out = json::Value::object();
  if (auto address = json_text(download, "address")) out["server"] = *address;
  if (auto port = port_number(member_or_null(download, "port"))) out["port"] = *port;
  // Defaults the security below may overwrite: mihomo reads the download block on its own.
  out["tls"] = false;
  out["servername"] = "";
  out["client-fingerprint"] = "";
  out["fingerprint"] = "";
  out["name-cert-verify"] = "";
  out["alpn"] = json::Value::array();
  out["skip-cert-verify"] = false;
  out["reality-opts"] = {{"public-key", ""}};
  out["ech-opts"] = {{"enable", false}};

  const std::string security = text::ascii_lower(string_or(download, "security", "none"));
  if (security == "tls") {
    apply_tls(out, member_or_null(download, "tlsSettings"), "servername");
  } else if (security == "reality") {
    if (auto refusal = apply_reality(out, member_or_null(download, "realitySettings"), "servername"))
      return std::unexpected(std::move(*refusal));
  } else if (!security.empty() && security != "none") {
    return std::unexpected(fmt::format("тип защиты {} не поддерживается в Mihomo", security));
  }

  const json::Value& xhttp = member_or_null(download, "xhttpSettings");
  out["path"] = json_text(xhttp, "path").value_or("/");
  out["host"] = json_text(xhttp, "host").value_or("");
  out["headers"] = string_headers(member_or_null(xhttp, "headers")).value_or(json::Value::object());
  const json::Value& extra_xmux = member_or_null(member_or_null(xhttp, "extra"), "xmux");
  if (auto reuse = reuse_settings(extra_xmux.is_object() ? extra_xmux : member_or_null(xhttp, "xmux")))
    out["reuse-settings"] = std::move(*reuse);
  return out;
}

// --- Protocols ---

std::optional<Refusal> hysteria2(json::Value& proxy, const json::Value& settings, const json::Value& stream) {
  if (const auto version = non_negative_integer(member_or_null(settings, "version")); version && *version != 2)
    return "Hysteria первой версии не поддерживается";
  const json::Value& hysteria = member_or_null(stream, "hysteriaSettings");
  proxy["type"] = "hysteria2";
  proxy["password"] = json_text(hysteria, "auth").value_or(json_text(settings, "password").value_or(""));
  apply_tls(proxy, member_or_null(stream, "tlsSettings"), "sni");
  proxy.erase("tls");
  proxy.erase("client-fingerprint");

  const json::Value& finalmask = member_or_null(stream, "finalmask");
  if (finalmask.is_object()) {
    for (const auto& [name, value] : finalmask.items())
      if (name != "quicParams" && name != "udp" && json_is_set(value))
        return fmt::format("finalmask.{} есть только в Xray", name);
  }
  if (const json::Value& udp = member_or_null(finalmask, "udp"); udp.is_array() && !udp.empty()) {
    if (udp.size() != 1 || !is_string_equal(member_or_null(udp.front(), "type"), "salamander"))
      return "маски UDP, кроме одной salamander, есть только в Xray";
    proxy["obfs"] = "salamander";
    proxy["obfs-password"] = json_text(member_or_null(udp.front(), "settings"), "password").value_or("");
  }

  const json::Value& quic = member_or_null(finalmask, "quicParams");
  for (auto [brutal, plain] : {std::pair{"brutalUp", "up"}, std::pair{"brutalDown", "down"}}) {
    if (const auto mbps = proxy_fields::bandwidth_mbps(proxy_fields::hysteria_bandwidth(quic, brutal, hysteria, plain)))
      proxy[plain] = fmt::format("{} Mbps", *mbps);
  }
  return std::nullopt;
}

std::optional<Refusal> shadowsocks(json::Value& proxy, const json::Value& settings, const json::Value& entry,
                                   const json::Value& stream) {
  const auto method = json_text(entry, "method");
  if (!method) return "shadowsocks: нет метода";
  proxy["type"] = "ss";
  proxy["cipher"] = proxy_fields::shadowsocks_method(*method);
  const auto password = json_text(entry, "password");
  if (!password) return "shadowsocks: нет пароля";
  proxy["password"] = *password;
  if (member_or_null(settings, "uot") == true || member_or_null(entry, "uot") == true) {
    proxy["udp-over-tcp"] = true;
    proxy["udp-over-tcp-version"] = uot_version(settings, entry).value_or(2);
  }
  const std::string network = string_or(stream, "network", "raw");
  const std::string security = string_or(stream, "security", "none");
  if ((!network.empty() && network != "raw" && network != "tcp") || (!security.empty() && security != "none"))
    return "Shadowsocks поверх транспорта Xray в Mihomo не поддерживается";
  return std::nullopt;
}

std::optional<Refusal> vmess(json::Value& proxy, const json::Value& user) {
  const auto id = json_text(user, "id");
  if (!id) return "vmess: нет id";
  proxy["type"] = "vmess";
  proxy["uuid"] = *id;
  proxy["alterId"] = non_negative_integer(member_or_null(user, "alterId")).value_or(0);
  std::string cipher = text::ascii_lower(json_text(user, "security").value_or("auto"));
  if (cipher != "auto" && cipher != "none" && cipher != "zero" && cipher != "aes-128-gcm" &&
      cipher != "chacha20-poly1305")
    cipher = "auto";
  proxy["cipher"] = cipher;
  proxy["packet-encoding"] = "xudp";
  return std::nullopt;
}

std::optional<Refusal> vless(json::Value& proxy, const json::Value& user) {
  const auto id = json_text(user, "id");
  if (!id) return "vless: нет id";
  proxy["type"] = "vless";
  proxy["uuid"] = *id;
  if (const auto flow = json_text(user, "flow")) {
    if (*flow != "xtls-rprx-vision" && *flow != "xtls-rprx-vision-udp443")
      return fmt::format("flow {} не поддерживается в Mihomo", *flow);
    proxy["flow"] = "xtls-rprx-vision";
  }
  if (auto encryption = proxy_fields::not_none(json_text(user, "encryption"))) proxy["encryption"] = *encryption;
  proxy["packet-encoding"] = "xudp";
  return std::nullopt;
}

}  // namespace

std::string_view ip_version(options::IpMode mode) {
  switch (mode) {
    case options::IpMode::ipv4: return "ipv4";
    case options::IpMode::ipv6: return "ipv6";
    case options::IpMode::dual: break;
  }
  return "ipv4-prefer";
}

std::expected<json::Value, Refusal> mihomo_proxy_from_server(const json::Value& outbound, std::string_view name,
                                                             options::IpMode ip_mode) {
  const std::string protocol = string_or(outbound, "protocol", "");
  if (protocol == "wireguard") return std::unexpected("WireGuard поднимает только Xray");
  const json::Value& settings = member_or_null(outbound, "settings");
  const json::Value& stream = member_or_null(outbound, "streamSettings");
  if (json_text(member_or_null(stream, "sockopt"), "dialerProxy"))
    return std::unexpected("цепочки dialerProxy (fragment) есть только в Xray");
  const json::Value& entry = json::or_null(json::server_entry(settings));
  const auto server = json_text(entry, "address");
  if (!server) return std::unexpected("нет адреса сервера");
  const auto port = port_number(member_or_null(entry, "port"));
  if (!port) return std::unexpected("нет порта");

  json::Value proxy = {{"name", name}, {"server", *server}, {"port", *port}, {"ip-version", ip_version(ip_mode)}};
  if (protocol == "hysteria") {
    if (auto refusal = hysteria2(proxy, settings, stream)) return std::unexpected(std::move(*refusal));
    return proxy;
  }
  if (json_is_set(member_or_null(stream, "finalmask"))) return std::unexpected("finalmask есть только в Xray");
  proxy["udp"] = true;

  std::optional<Refusal> refusal;
  if (protocol == "shadowsocks") {
    if (auto r = shadowsocks(proxy, settings, entry, stream)) return std::unexpected(std::move(*r));
    return proxy;
  }
  if (protocol == "trojan") {
    const auto password = json_text(entry, "password");
    if (!password) return std::unexpected("trojan: нет пароля");
    proxy["type"] = "trojan";
    proxy["password"] = *password;
  } else if (protocol == "vmess") {
    refusal = vmess(proxy, proxy_fields::first_user(entry));
  } else if (protocol == "vless") {
    refusal = vless(proxy, proxy_fields::first_user(entry));
  } else {
    refusal = fmt::format("протокол {} не поддерживается в Mihomo", protocol);
  }
  if (refusal) return std::unexpected(std::move(*refusal));

  const std::string network = text::ascii_lower(string_or(stream, "network", "raw"));
  auto host = apply_transport(proxy, stream, network, protocol);
  if (!host) return std::unexpected(std::move(host.error()));
  if (auto r = apply_security(proxy, stream, network, protocol, host->value_or(*server)))
    return std::unexpected(std::move(*r));
  return proxy;
}

std::optional<Refusal> apply_security(json::Value& proxy, const json::Value& stream, std::string_view network,
                                      std::string_view protocol, std::string_view default_server_name) {
  const bool trojan = protocol == "trojan";
  const std::string key = trojan ? "sni" : "servername";
  const std::string security = text::ascii_lower(string_or(stream, "security", "none"));
  if (security == "tls") {
    apply_tls(proxy, member_or_null(stream, "tlsSettings"), key);
    if (!proxy.contains(key)) proxy[key] = default_server_name;
    // mihomo's WebSocket dialer speaks HTTP/1.1 only
    if (network == "ws" || network == "websocket" || network == "httpupgrade") proxy["alpn"] = {"http/1.1"};
  } else if (security == "none" || security.empty()) {
    if (trojan) return "Trojan без TLS в Mihomo не поддерживается";
    return std::nullopt;
  } else if (security == "reality") {
    if (auto refusal = apply_reality(proxy, member_or_null(stream, "realitySettings"), key)) return refusal;
  } else {
    return fmt::format("тип защиты {} не поддерживается в Mihomo", security);
  }
  if (trojan) proxy.erase("tls");
  return std::nullopt;
}

void apply_tls(json::Value& proxy, const json::Value& tls_settings, std::string_view server_name_key) {
  proxy["tls"] = true;
  if (auto name = json_text(tls_settings, "serverName")) proxy[std::string(server_name_key)] = *name;
  if (const json::Value& alpn = member_or_null(tls_settings, "alpn"); alpn.is_array() && !alpn.empty())
    proxy["alpn"] = alpn;
  if (auto fp = client_fingerprint(json_text(tls_settings, "fingerprint"))) proxy["client-fingerprint"] = *fp;
  if (auto pins = json_text(tls_settings, "pinnedPeerCertSha256"))
    if (auto fp = pinned_fingerprint(*pins)) proxy["fingerprint"] = *fp;
  if (auto names = json_text(tls_settings, "verifyPeerCertByName")) {
    const std::string_view first = std::string_view(*names).substr(0, names->find(','));
    proxy["name-cert-verify"] = std::string(text::trim(first));
  }
  if (auto ech = json_text(tls_settings, "echConfigList")) {
    if (ech->find("://") != std::string::npos) {
      proxy["ech-opts"] = {{"enable", true}};
    } else {
      proxy["ech-opts"] = {{"config", *ech}, {"enable", true}};
    }
  }
}

std::optional<Refusal> apply_reality(json::Value& proxy, const json::Value& reality_settings,
                                     std::string_view server_name_key) {
  if (json_text(reality_settings, "mldsa65Verify")) return "REALITY с mldsa65Verify есть только в Xray";
  auto key = json_text(reality_settings, "publicKey");
  if (!key) key = json_text(reality_settings, "password");
  if (!key) return "reality: нет публичного ключа";
  proxy["tls"] = true;
  proxy[std::string(server_name_key)] = json_text(reality_settings, "serverName").value_or("");
  // REALITY in mihomo imitates only these three browsers
  const std::string fp = client_fingerprint(json_text(reality_settings, "fingerprint")).value_or("");
  proxy["client-fingerprint"] = fp == "ios" || fp == "safari" ? "safari" : fp == "firefox" ? "firefox" : "chrome";
  proxy["reality-opts"] = {{"public-key", *key},
                           {"short-id", json_text(reality_settings, "shortId").value_or("")},
                           {"support-x25519mlkem768", true}};
  return std::nullopt;
}

std::optional<std::string> client_fingerprint(const std::optional<std::string>& fingerprint) {
  return proxy_fields::utls_fingerprint(fingerprint);
}

std::optional<std::uint64_t> uot_version(const json::Value& settings, const json::Value& entry) {
  if (auto v = non_negative_integer(member_or_null(settings, "UoTVersion"))) return v;
  return non_negative_integer(member_or_null(entry, "UoTVersion"));
}

std::expected<std::optional<std::string>, Refusal> apply_transport(json::Value& proxy, const json::Value& stream,
                                                                   std::string_view network,
                                                                   std::string_view protocol) {
  if (network.empty() || network == "raw" || network == "tcp") return raw_tcp(proxy, stream, protocol);
  if (network == "ws" || network == "websocket")
    return websocket_like(proxy, member_or_null(stream, "wsSettings"), false);
  if (network == "httpupgrade") return websocket_like(proxy, member_or_null(stream, "httpupgradeSettings"), true);
  if (network == "grpc" || network == "gun") {
    const json::Value& grpc = member_or_null(stream, "grpcSettings");
    proxy["network"] = "grpc";
    proxy["grpc-opts"] = {{"grpc-service-name", json_text(grpc, "serviceName").value_or("")}};
    return json_text(grpc, "authority");
  }
  if (network == "kcp" || network == "mkcp") return std::unexpected("транспорт mKCP есть только в Xray");
  if (network == "xhttp" || network == "splithttp") {
    if (protocol != "vless")
      return std::unexpected(fmt::format("XHTTP для {} в Mihomo не поддерживается (только VLESS)", protocol));
    auto opts = mihomo_xhttp_opts(member_or_null(stream, "xhttpSettings"));
    if (!opts) return std::unexpected(std::move(opts.error()));
    std::optional<std::string> host;
    if (const json::Value& h = member_or_null(*opts, "host"); h.is_string()) host = h.get<std::string>();
    proxy["network"] = "xhttp";
    proxy["xhttp-opts"] = std::move(*opts);
    return host;
  }
  return std::unexpected(fmt::format("транспорт {} не поддерживается в Mihomo", network));
}

std::expected<json::Value, Refusal> mihomo_xhttp_opts(const json::Value& xhttp_settings) {
  json::Value m = xhttp_settings.is_object() ? xhttp_settings : json::Value::object();
  if (const json::Value& extra = member_or_null(xhttp_settings, "extra"); extra.is_object())
    for (const auto& [name, value] : extra.items()) m[name] = value;

  json::Value opts = {{"path", json_text(m, "path").value_or("/")}};
  if (auto host = json_text(m, "host")) opts["host"] = *host;
  if (auto mode = json_text(m, "mode")) opts["mode"] = *mode;
  if (auto headers = string_headers(member_or_null(m, "headers"))) opts["headers"] = std::move(*headers);
  if (member_or_null(m, "noGRPCHeader") == true) opts["no-grpc-header"] = true;
  if (auto padding = range_text(member_or_null(m, "xPaddingBytes"))) opts["x-padding-bytes"] = *padding;
  if (const json::Value& obfs = member_or_null(m, "xPaddingObfsMode"); obfs.is_boolean())
    opts["x-padding-obfs-mode"] = obfs;
  for (const Rename& r : kXhttpTexts)
    if (auto v = json_text(m, r.from)) opts[std::string(r.to)] = *v;
  for (const SessionKey& s : kSessionTexts) {
    auto v = json_text(m, s.first);
    if (!v) v = json_text(m, s.second);
    if (v) opts[std::string(s.key)] = *v;
  }
  const json::Value& length = member_or_null(m, "sessionLength");
  if (auto v = range_text(length.is_null() ? member_or_null(m, "sessionIDLength") : length))
    opts["session-length"] = *v;
  for (const Rename& r : kXhttpRanges)
    if (auto v = range_text(member_or_null(m, r.from))) opts[std::string(r.to)] = *v;
  if (auto reuse = reuse_settings(member_or_null(m, "xmux"))) opts["reuse-settings"] = std::move(*reuse);

  if (const json::Value& download = member_or_null(m, "downloadSettings"); download.is_object()) {
    auto settings = download_settings(download, m);
    if (!settings) return std::unexpected(std::move(settings.error()));
    opts["download-settings"] = std::move(*settings);
  }
  return opts;
}

std::vector<std::string> string_list(const json::Value& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const json::Value& v : array)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

std::optional<json::Value> string_headers(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  json::Value out = json::Value::object();
  for (const auto& [name, v] : value.items())
    if (v.is_string()) out[name] = v;
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> range_text(const json::Value& value) {
  if (auto n = non_negative_integer(value)) return std::to_string(*n);
  if (value.is_string()) {
    const std::string_view trimmed = text::trim(value.get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  const auto from = non_negative_integer(member_or_null(value, "from"));
  const auto to = non_negative_integer(member_or_null(value, "to"));
  if (!from || !to) return std::nullopt;
  if (*from == *to) return std::to_string(*from);
  return fmt::format("{}-{}", *from, *to);
}

std::optional<json::Value> reuse_settings(const json::Value& xmux) {
  if (!xmux.is_object()) return std::nullopt;
  json::Value out = json::Value::object();
  for (const Rename& r : kXmuxRanges)
    if (auto v = range_text(member_or_null(xmux, r.from))) out[std::string(r.to)] = *v;
  if (auto period = non_negative_integer(member_or_null(xmux, "hKeepAlivePeriod")))
    out["h-keep-alive-period"] = *period;
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace mihomo
