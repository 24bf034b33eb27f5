#pragma once
// A link's parts: the split of the usual link shape without the URL parser, the parts of a parsed
// URL, and the small readers of a link's text the parsers share.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/text.hpp"
#include "core/base/url.hpp"

namespace links {

// A link's parts as the URL parser gives them, still percent-encoded; views into the URL or
// the link they came from.
struct LinkParts {
  std::string_view username;
  std::string_view password;
  std::string_view host;
  std::optional<std::uint16_t> port;
  std::string_view query;
  std::string_view fragment;
};
LinkParts link_parts(const url::Url& u);
// The parts of "scheme://user@host:port[/path][?query][#fragment]" read straight from the link
// where the URL parser would only give the same parts percent-encoded (every reader decodes
// them, and decoding undoes that encoding): a scheme that is not a web one, no space or control
// byte anywhere (the parser strips those), no brackets in the host (an IPv6 address is
// rewritten), no character in it the parser refuses, and a port of one to five digits below
// 65536. Absent for anything else, refusals included, which is the parser's to read.
std::optional<LinkParts> split_plain_link(std::string_view link);

// Absent when the URL has no host or it is empty once decoded; brackets are stripped.
std::optional<std::string> link_host(const url::Url& u);
// Absent when the host is empty once decoded; brackets are stripped.
std::optional<std::string> decoded_host(std::string_view encoded);
// The credential of a URL: user name, and ':' with the password when there is one.
std::string url_credential(const url::Url& u);
// The URL's query, empty without one.
std::string_view query_text(const url::Url& u);
// The URL's fragment percent-decoded, empty without one.
std::string fragment_text(const url::Url& u);
// The percent-decoded text after the first '#'; empty without one.
std::string link_fragment(std::string_view link);
// The text after the first "://"; empty without one.
std::string_view after_scheme(std::string_view link);
// The host part after "://": up to the first '/', '?' or '#', after the last '@', 64 characters.
std::string authority_host(std::string_view after_scheme);

// text::percent_decode as a view: of the text itself when decoding would copy it, else of
// `buffer` when the bytes fit there (most names are short), else of `storage`.
[[gnu::always_inline]] inline std::string_view decoded_text(std::string_view encoded, std::string& storage,
                                                            std::span<char> buffer = {}) {
  if (encoded.find('%') == std::string_view::npos && text::is_valid_utf8(encoded)) return encoded;
  if (encoded.size() <= buffer.size()) {
    const std::string_view bytes(buffer.data(), text::percent_decode_into(encoded, buffer.data()));
    if (text::is_valid_utf8(bytes)) return bytes;
  }
  storage = text::percent_decode(encoded);
  return storage;
}

inline constexpr std::string_view kBom = "\xEF\xBB\xBF";
// JSON decoded from a link may open with one byte order mark, which the reader would refuse.
std::string_view without_bom(std::string_view text);

}  // namespace links
