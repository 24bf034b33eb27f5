#include "core/import/shadowsocks_link.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/base/codec.hpp"
#include "core/base/ip.hpp"
#include "core/base/text.hpp"
#include "core/base/url.hpp"
#include "core/import/link_parts.hpp"
#include "core/import/link_query.hpp"
#include "core/import/outbound_text.hpp"

namespace links {
namespace {

constexpr std::string_view kSsPlugin = "ss: плагины (obfs/v2ray-plugin) не поддерживаются";

}  // namespace

LinkResult shadowsocks_outbound(std::string_view name_text, std::string host, std::uint16_t port,
                                std::string_view method, std::string_view password) {
  TextOut out = outbound_head("shadowsocks", 160 + host.size() + method.size() + password.size());
  open(out, "servers", '[');
  open_element(out);
  // These four members are written in byte order, which the writer does not enforce; a new one has
  // to go in its sorted place.
  str(out, "address", host);
  str(out, "method", method);
  str(out, "password", password);
  num(out, "port", port);
  // Closes the server and the array. settings_done then closes the settings and leaves
  // "streamSettings" waiting for the literal below, whose last brace closes the outbound.
  out += "}]";
  settings_done(out);
  out += R"({"network":"raw","security":"none"}})";
  return build_node(name_text, "shadowsocks", std::move(host), port, password,
                    json::Compact::from_text(std::move(out).take()),
                    StreamSummary{.network = "raw", .security = "none", .server_name = {}});
}

LinkResult parse_shadowsocks(std::string_view link) {
  link = text::trim(link);
  const std::string name_text = link_fragment(link);
  const std::string_view body = link.substr(0, link.find('#'));
  const std::string_view rest = after_scheme(body);

  if (rest.find('@') != std::string_view::npos) {
    const auto u = url::parse(body);
    if (!u) return refuse(link_display_name(link), RefusalCode::other, fmt::format("ss: {}", url::describe(u.error())));
    if (query_value(parse_query(query_text(*u)), "plugin"))
      return refuse(link_display_name(link), RefusalCode::unsupported_option, std::string(kSsPlugin));
    std::optional<std::string> host = link_host(*u);
    if (!host) return refuse(link_display_name(link), RefusalCode::incomplete, "ss: нет адреса");
    if (!u->port) return refuse(link_display_name(link), RefusalCode::incomplete, "ss: нет порта");
    // Percent-decoding comes before base64 because padding may arrive as "%3D".
    const std::string user = text::percent_decode(u->username);
    std::string userinfo;
    // A separate password means the plain form, so the method is not tried as base64.
    if (!u->password.empty()) {
      return shadowsocks_outbound(name_text, std::move(*host), *u->port, user, text::percent_decode(u->password));
    } else if (auto decoded = codec::decode_base64_lenient(user)) {
      // The decoded text must bring its own colon: "YTpi" decodes to "a:b", method "a" and
      // password "b".
      userinfo = text::to_valid_utf8(*decoded);
      if (userinfo.find(':') == std::string::npos)
        return refuse(link_display_name(link), RefusalCode::incomplete, "ss: нет пароля");
    } else if (user.find(':') != std::string::npos) {
      // Not base64, but the user part holds a colon once decoded, as "a%3Ab" does.
      userinfo = user;
    } else {
      return refuse(link_display_name(link), RefusalCode::invalid_link, "ss: некорректный userinfo");
    }
    // The first colon separates, so a password may contain more: "m:p:q" gives method "m" and
    // password "p:q".
    const std::size_t colon = userinfo.find(':');
    return shadowsocks_outbound(name_text, std::move(*host), *u->port, std::string_view(userinfo).substr(0, colon),
                                std::string_view(userinfo).substr(colon + 1));
  }

  const std::size_t q = rest.find('?');
  const std::string_view payload = rest.substr(0, q);
  if (q != std::string_view::npos && query_value(parse_query(rest.substr(q + 1)), "plugin"))
    return refuse(link_display_name(link), RefusalCode::unsupported_option, std::string(kSsPlugin));
  const auto bytes = codec::decode_base64_lenient(payload);
  if (!bytes) return refuse(link_display_name(link), RefusalCode::invalid_link, "ss: некорректный base64");
  const std::string decoded = text::to_valid_utf8(*bytes);
  const std::string_view plain = text::trim(decoded);
  // The last "@" separates, since a password may contain one: "m:p@q@host:1" splits into "m:p@q"
  // and "host:1".
  const std::size_t at = plain.rfind('@');
  if (at == std::string_view::npos) return refuse(link_display_name(link), RefusalCode::incomplete, "ss: нет адреса");
  const std::string_view userinfo = plain.substr(0, at);
  std::string_view server = plain.substr(at + 1);
  const std::size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos)
    return refuse(link_display_name(link), RefusalCode::incomplete, "ss: нет пароля");
  while (server.ends_with('/')) server.remove_suffix(1);
  auto endpoint = ip::split_endpoint(server);
  if (!endpoint) return refuse(link_display_name(link), RefusalCode::incomplete, "ss: нет адреса или порта");
  return shadowsocks_outbound(name_text, std::move(endpoint->host), endpoint->port, userinfo.substr(0, colon),
                              userinfo.substr(colon + 1));
}

}  // namespace links
