/*
 * Turns a hysteria2 share link into a node whose outbound JSON is written straight as text. A list
 * or range of ports is first cut down to one port, because the rebuilt link must pass url::parse;
 * then the query is checked, and only after the last possible refusal does writing begin. The
 * writing calls must keep their order, as each one appends to the same buffer.
 */
#include "core/import/hysteria2_link.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/base/url.hpp"
#include "core/import/link_parts.hpp"
#include "core/import/link_query.hpp"
#include "core/import/outbound_text.hpp"
#include "core/import/stream_settings.hpp"

namespace links {

LinkResult parse_hysteria2(std::string_view link) {
  link = text::trim(link);
  const std::size_t sep = link.find("://");
  if (sep == std::string_view::npos) return refuse(link_display_name(link), unknown_format());
  const std::string_view rest = link.substr(sep + 3);
  const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, authority_end);
  const std::string_view remainder = rest.substr(authority_end);
  // The last "@" separates the credentials, so a password with an unescaped "@" stays whole.
  const std::size_t at = authority.rfind('@');
  std::string_view server = at == std::string_view::npos ? authority : authority.substr(at + 1);
  // Other clients list extra ports ("443,8443") or a range ("20000-30000"); the first port serves.
  server = server.substr(0, server.find(','));
  std::string rebuilt(link.substr(0, sep + 3));
  if (at != std::string_view::npos) rebuilt.append(authority.substr(0, at + 1));
  // The dash is looked for only after the last colon: "my-host:20000-30000" becomes
  // "my-host:20000", while the dash in the host name is left alone.
  const std::size_t colon = server.rfind(':');
  if (colon != std::string_view::npos && server.substr(colon + 1).find('-') != std::string_view::npos) {
    const std::string_view ports = server.substr(colon + 1);
    rebuilt.append(server.substr(0, colon + 1)).append(ports.substr(0, ports.find('-')));
  } else {
    rebuilt.append(server);
  }
  rebuilt.append(remainder);

  const auto u = url::parse(rebuilt);
  if (!u)
    return refuse(link_display_name(link), RefusalCode::invalid_link,
                  fmt::format("некорректная ссылка: {}", url::describe(u.error())));
  const std::string auth = url_credential(*u);
  std::optional<std::string> host = link_host(*u);
  if (!host) return refuse(link_display_name(link), RefusalCode::incomplete, "нет адреса сервера");
  const std::uint16_t port = u->port.value_or(443);
  const QueryMap query = parse_query(query_text(*u));

  const auto obfs = query_value(query, "obfs");
  if (obfs && *obfs != "salamander")
    return refuse(link_display_name(link), RefusalCode::unsupported_option,
                  fmt::format("hysteria2: обфускация {} не поддерживается", *obfs));
  const auto obfs_password = query_value(query, "obfs-password");
  if (obfs && !obfs_password)
    return refuse(link_display_name(link), RefusalCode::incomplete, "hysteria2: нет obfs-password");

  TextOut out = outbound_head("hysteria", 2 * link.size() + 256);
  str(out, "address", *host);
  num(out, "port", port);
  num(out, "version", 2);
  settings_done(out);
  // Braces are balanced by hand from here on, so a new nested object needs its own closing text.
  // Members are written in alphabetical order at each level.
  out += '{';
  if (obfs) {
    open(out, "finalmask", '{');
    open(out, "udp", '[');
    open_element(out);
    open(out, "settings", '{');
    str(out, "password", *obfs_password);
    out += '}';
    str(out, "type", "salamander");
    out += "}]}";
  }
  open(out, "hysteriaSettings", '{');
  str(out, "auth", auth);
  num(out, "version", 2);
  out += '}';
  word(out, "network", "hysteria");
  word(out, "security", "tls");
  open(out, "tlsSettings", '{');
  if (auto alpn = query_value(query, "alpn")) {
    string_list(out, "alpn", *alpn, ',');
  } else {
    // Hysteria2 runs over QUIC and presents itself as HTTP/3, hence "h3" when the link names no
    // protocol.
    open(out, "alpn", '[');
    out += "\"h3\"]";
  }
  // sni wins over peer, and the host serves when neither is given: with only "peer=a" the server
  // name is "a".
  const std::string_view server_name = query_value(query, "sni").value_or(query_value(query, "peer").value_or(*host));
  tls_tail(out, query, server_name);
  out += "}}}";
  // Taken before the host moves: the name may be a view of it.
  StreamSummary summary{.network = "hysteria", .security = "tls", .server_name = std::string(server_name)};
  return build_node(fragment_text(*u), "hysteria", std::move(*host), port, auth,
                    json::Compact::from_text(std::move(out).take()), std::move(summary));
}

}  // namespace links
