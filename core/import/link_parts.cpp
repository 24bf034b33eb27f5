/*
 * Cuts share links into user, password, host, port, query and fragment. The parts come either
 * straight from the text, through split_plain_link, or from an already parsed URL, through
 * link_parts. Both give views that stay percent-encoded and must not outlive the link or URL they
 * point into. An absent result from split_plain_link does not mean a bad link, only one the URL
 * parser has to read. The remaining functions decode single parts or read the raw text of links
 * that were never parsed.
 */
#include "core/import/link_parts.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "core/base/ascii.hpp"
#include "core/base/swar.hpp"

namespace links {
namespace {

// Whether any byte is U+0020 or below, eight bytes at a time.
bool has_space_or_control(std::string_view s) {
  std::size_t i = 0;
  // The word loop stops while fewer than eight bytes are left, so a load never reads past the end;
  // 19 bytes take two loads and three single steps.
  for (; i + 8 <= s.size(); i += 8)
    if (swar::below(swar::load(s.data() + i), 0x21) != 0) return true;
  for (; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) <= 0x20) return true;
  return false;
}

// The authority after `start`, up to the first '/', '?' or '#', and where its last '@' is; one
// pass, eight bytes at a time.
struct Authority {
  // Counted from the start of the link, while last_at is counted from the start of the authority.
  std::size_t end;
  std::size_t last_at = std::string_view::npos;
};
Authority find_authority(std::string_view link, std::size_t start) {
  Authority found{.end = link.size()};
  for (std::size_t i = start; i < link.size();) {
    if (i + 8 <= link.size()) {
      const std::uint64_t w = swar::load(link.data() + i);
      const std::uint64_t marks =
          swar::equal_to(w, '/') | swar::equal_to(w, '?') | swar::equal_to(w, '#') | swar::equal_to(w, '@');
      if (marks == 0) {
        i += 8;
        continue;
      }
      // Skips to the first marked byte, which is then handled below like a byte of the tail.
      i += swar::first(marks);
    }
    const char c = link[i];
    if (c == '/' || c == '?' || c == '#') {
      found.end = i;
      return found;
    }
    // A later '@' overwrites an earlier one, so in "a@b@h:1" the offset is 3 and the user name
    // keeps its own '@'.
    if (c == '@') found.last_at = i - start;
    ++i;
  }
  return found;
}

// The characters the URL parser refuses in a host that can be left in one once the authority is
// split (the others end the authority or a part of it).
constexpr std::array<bool, 256> kRefusedInHost = [] {
  std::array<bool, 256> refused{};
  for (unsigned char c : std::string_view("<>[\\]^|")) refused[c] = true;
  return refused;
}();

}  // namespace

LinkParts link_parts(const url::Url& u) {
  // A missing host, query or fragment becomes an empty view, the same as one present but empty;
  // only the port stays optional.
  return LinkParts{.username = u.username,
                   .password = u.password,
                   .host = u.host ? std::string_view(*u.host) : std::string_view(),
                   .port = u.port,
                   .query = query_text(u),
                   .fragment = u.fragment ? std::string_view(*u.fragment) : std::string_view()};
}

std::optional<LinkParts> split_plain_link(std::string_view link) {
  if (has_space_or_control(link)) return std::nullopt;
  const std::size_t sep = link.find("://");
  // OR with 0x20 folds upper case onto lower, so only letters pass. A scheme with a digit, such as
  // "hy2", is left to the URL parser.
  if (sep == 0 || sep == std::string_view::npos ||
      !std::ranges::all_of(link.substr(0, sep), [](char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }))
    return std::nullopt;
  // The web schemes' hosts are read by other rules; none is longer than five letters.
  if (sep <= 5) {
    // The length check above keeps the scheme within these five bytes.
    char lowered[5];
    for (std::size_t i = 0; i < sep; ++i) lowered[i] = ascii::lower(link[i]);
    if (url::is_special(std::string_view(lowered, sep))) return std::nullopt;
  }
  const std::size_t start = sep + 3;
  const auto [end, at] = find_authority(link, start);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view authority = link.substr(start, end - start);
  const std::string_view host_port = authority.substr(at + 1);
  // The first ':' ends the host. With an unbracketed IPv6 address the later colons land in the
  // port text, which then fails the length or digit check.
  const std::size_t colon = host_port.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = host_port.substr(0, colon);
  if (std::ranges::any_of(host, [](char c) { return kRefusedInHost[static_cast<unsigned char>(c)]; }))
    return std::nullopt;
  const std::string_view port_text = host_port.substr(colon + 1);
  std::uint32_t port = 0;
  // At most five digits keeps the sum at 99999 or less, so it cannot overflow before the range
  // check. Leading zeros are accepted: "08443" gives 8443.
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (port > 65535) return std::nullopt;

  LinkParts parts{.username = {},
                  .password = {},
                  .host = host,
                  .port = static_cast<std::uint16_t>(port),
                  .query = {},
                  .fragment = {}};
  const std::string_view userinfo = authority.substr(0, at);
  // Only the first ':' separates, so "a:b:c" gives user "a" and password "b:c". Without one, the
  // whole text is the user name.
  const std::size_t user_colon = userinfo.find(':');
  parts.username = userinfo.substr(0, user_colon);
  if (user_colon != std::string_view::npos) parts.password = userinfo.substr(user_colon + 1);
  std::string_view rest = link.substr(end);
  // Drops the path. Stopping at whichever of '?' and '#' comes first leaves a '?' inside the
  // fragment alone.
  rest.remove_prefix(std::min(ascii::find_first_of(rest, "?#"), rest.size()));
  if (rest.starts_with('?')) {
    const std::size_t hash = rest.find('#');
    // `hash` counts from the '?', hence the minus one: in "?a=1#n" it is 4 and the query is the
    // three characters "a=1".
    parts.query = rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1);
    rest.remove_prefix(std::min(hash, rest.size()));
  }
  if (rest.starts_with('#')) parts.fragment = rest.substr(1);
  return parts;
}

std::optional<std::string> link_host(const url::Url& u) {
  if (!u.host) return std::nullopt;
  return decoded_host(*u.host);
}

// Decodes before stripping, so brackets written as %5B and %5D go as well.
std::optional<std::string> decoded_host(std::string_view encoded) {
  std::string host = text::percent_decode(encoded);
  std::string_view h = host;
  while (h.starts_with('[')) h.remove_prefix(1);
  while (h.ends_with(']')) h.remove_suffix(1);
  if (h.empty()) return std::nullopt;
  // Equal sizes mean no bracket was removed, so the decoded string is returned without building
  // another.
  if (h.size() == host.size()) return host;
  return std::string(h);
}

std::string url_credential(const url::Url& u) {
  std::string credential = text::percent_decode(u.username);
  // Each part is decoded before the join, so the separator is added once and never decoded itself.
  // An empty password adds no ':', which makes "user:" and "user" the same credential.
  if (!u.password.empty()) credential += ":" + text::percent_decode(u.password);
  return credential;
}

std::string_view query_text(const url::Url& u) { return u.query ? std::string_view(*u.query) : std::string_view(); }

std::string fragment_text(const url::Url& u) { return u.fragment ? text::percent_decode(*u.fragment) : std::string(); }

std::string link_fragment(std::string_view link) {
  const std::size_t hash = link.find('#');
  return hash == std::string_view::npos ? std::string() : text::percent_decode(link.substr(hash + 1));
}

std::string_view after_scheme(std::string_view link) {
  const std::size_t sep = link.find("://");
  return sep == std::string_view::npos ? std::string_view{} : link.substr(sep + 3);
}

// Cuts at the end of the authority first, so an '@' in the path or query is not taken for the end
// of the user info. The port stays: "u@h:443/p" gives "h:443".
std::string authority_host(std::string_view after_scheme) {
  std::string_view host = after_scheme.substr(0, after_scheme.find_first_of("/?#"));
  if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  return std::string(text::take_chars(host, 64));
}

std::string_view without_bom(std::string_view text) {
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return text;
}

}  // namespace links
