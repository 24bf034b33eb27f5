/*
 * Turns pasted text or a single link into results. PastedLinks::next consumes the text line by
 * line until one yields a result, refuses web addresses itself and hands other lines to
 * parse_link. That function repairs the encoding, then picks a parser by the scheme, or refuses
 * the link.
 */
#include "core/import/links.hpp"

#include <string>

#include <fmt/format.h>

#include "core/base/ascii.hpp"
#include "core/base/text.hpp"
#include "core/import/wireguard.hpp"

namespace links {

std::optional<LinkResult> PastedLinks::next() {
  while (!done_) {
    const std::size_t nl = rest_.find('\n');
    std::string_view line = rest_.substr(0, nl);
    // The last line has no newline but still has to be read, so the flag ends the loop on the next
    // round, not this one.
    if (nl == std::string_view::npos) {
      done_ = true;
      rest_ = {};
    } else {
      rest_.remove_prefix(nl + 1);
    }
    line = text::trim(line);
    while (line.starts_with(kBom)) line.remove_prefix(kBom.size());
    // Tested after the byte order marks are gone, so a comment on the first line of a marked text
    // is still skipped.
    if (line.empty() || line.starts_with('#') || line.starts_with("//")) continue;
    if (text::starts_with_ascii_ci(line, "http://") || text::starts_with_ascii_ci(line, "https://")) {
      const std::string valid = text::to_valid_utf8(line);
      return refuse(authority_host(std::string_view(valid).substr(valid.find("://") + 3)),
                    RefusalCode::subscription_link, "это ссылка подписки, а не конфиг");
    }
    return parse_link(line);
  }
  return std::nullopt;
}

PastedLinks parse_pasted_links(std::string_view text_in) { return PastedLinks(text_in); }

LinkResult parse_link(std::string_view input) {
  // Links arrive as raw bytes; the rest of the parsers and the JSON tree expect UTF-8.
  std::string repaired;
  if (!text::is_valid_utf8(input)) {
    repaired = text::to_valid_utf8(input);
    // From here `input` and `link` may view `repaired`, which therefore lives until the function
    // returns.
    input = repaired;
  }
  const std::string_view link = ascii::trim(input);
  const std::size_t sep = link.find("://");
  if (sep == std::string_view::npos) return refuse(link_display_name(link), unknown_format());
  // Only this copy is lowercased; the parsers receive the link with its case unchanged.
  const std::string scheme_text = text::ascii_lower(link.substr(0, sep));
  const std::string_view scheme = scheme_text;
  if (scheme == "vless" || scheme == "trojan") return parse_vless_or_trojan(link, scheme);
  if (scheme == "vmess") return parse_vmess(link);
  if (scheme == "ss") return parse_shadowsocks(link);
  if (scheme == "hy2" || scheme == "hysteria2") return parse_hysteria2(link);
  if (scheme == "wg" || scheme == "wireguard") return parse_wireguard_link(link);
  if (scheme == "vpn") {
    std::string name = link_fragment(link);
    return refuse(text::is_blank(name) ? "AmneziaVPN" : std::move(name), RefusalCode::amnezia,
                  std::string(wireguard::AMNEZIA_REFUSAL));
  }
  if (scheme == "tuic" || scheme == "hysteria")
    return refuse(link_display_name(link), RefusalCode::unsupported_protocol,
                  fmt::format("протокол {} пока не поддерживается", scheme));
  return refuse(link_display_name(link), unknown_format());
}

}  // namespace links
