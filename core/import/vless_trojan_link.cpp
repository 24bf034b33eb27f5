/*
 * Turns a VLESS or Trojan link into a node whose outbound is JSON text written straight into a
 * buffer. The link is split into parts, the credential, host and port are checked, and the query
 * then drives the stream settings. Each failed step returns a refusal that carries the link's
 * display name, so no partly built node leaves the function.
 */
#include "core/import/vless_trojan_link.hpp"

#include <expected>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/base/ascii.hpp"
#include "core/base/text.hpp"
#include "core/base/url.hpp"
#include "core/import/link_parts.hpp"
#include "core/import/link_query.hpp"
#include "core/import/outbound_text.hpp"
#include "core/import/stream_settings.hpp"
#include "core/model/outbound.hpp"

namespace links {

LinkResult parse_vless_or_trojan(std::string_view link, std::string_view protocol) {
  link = ascii::trim(link);
  // Declared outside the branch because the parts taken from the parsed URL are views into it and
  // are read until the node is built.
  std::expected<url::Url, url::ParseError> u;
  // The plain split is tried first; the full URL parser runs only when it gives nothing, and
  // supplies the error text.
  std::optional<LinkParts> split = split_plain_link(link);
  if (!split) {
    u = url::parse(link);
    if (!u)
      return refuse(link_display_name(link), RefusalCode::invalid_link,
                    fmt::format("некорректная ссылка: {}", url::describe(u.error())));
    split = link_parts(*u);
  }
  const LinkParts& parts = *split;
  std::string credential_text;
  // A password after the user name belongs to the credential: "a:b@host" yields "a:b", each half
  // percent-decoded on its own so that an encoded colon stays data. The result may view
  // credential_text, which must therefore live as long as it.
  const std::string_view credential =
      parts.password.empty()
          ? decoded_text(parts.username, credential_text)
          : (credential_text = text::percent_decode(parts.username) + ":" + text::percent_decode(parts.password));
  if (credential.empty())
    return refuse(link_display_name(link), RefusalCode::incomplete, "нет идентификатора пользователя");
  std::optional<std::string> host = decoded_host(parts.host);
  if (!host) return refuse(link_display_name(link), RefusalCode::incomplete, "нет адреса сервера");
  if (!parts.port) return refuse(link_display_name(link), RefusalCode::incomplete, "нет порта");
  const std::uint16_t port = *parts.port;
  // Views into the link or the parsed URL, both of which outlive the map.
  const QueryMap query = parse_query_view(parts.query);

  const bool vless = protocol == "vless";
  TextOut out = outbound_head(protocol, 2 * link.size() + 256);
  open(out, vless ? "vnext" : "servers", '[');
  open_element(out);
  str(out, "address", *host);
  if (vless) {
    num(out, "port", port);
    open(out, "users", '[');
    open_element(out);
    str(out, "encryption", query_value(query, "encryption").value_or("none"));
    if (auto flow = query_value(query, "flow")) str(out, "flow", *flow);
    str(out, "id", credential);
    // Closes the user and the users array; the server entry stays open for the shared closing
    // below.
    out += "}]";
  } else {
    str(out, "password", credential);
    num(out, "port", port);
  }
  out += "}]";
  settings_done(out);
  // The fallback security differs by protocol: none for VLESS, tls for Trojan. This must follow
  // settings_done, since both append to the same text.
  auto stream = write_stream_settings_to(out, query, vless ? "none" : "tls", *host);
  if (!stream) return refuse(link_display_name(link), std::move(stream.error()));
  out += '}';
  json::Compact outbound = json::Compact::from_text(std::move(out).take());
  // Port 0 or 1 and the unspecified addresses are placeholders, reported elsewhere. Only a link
  // without TLS can be refused here, so only such a link is read back as a tree.
  if (port > 1 && *host != "::" && *host != "0.0.0.0" && stream->security == "none" &&
      outbound::outbound_plaintext_to_public(outbound.tree()))
    return refuse(link_display_name(link), RefusalCode::unsupported_option,
                  fmt::format("{} без TLS к публичному адресу: тип защиты none в Xray 26 не поддерживается",
                              vless ? "VLESS" : "Trojan"));
  char name_buffer[256];
  std::string name_storage;
  return build_node(decoded_text(parts.fragment, name_storage, name_buffer), protocol, std::move(*host), port,
                    credential, std::move(outbound), std::move(*stream));
}

}  // namespace links
