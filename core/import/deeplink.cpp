/*
 * Reads an import address out of links and pasted text. parse_deep_link cuts one own link into an
 * action and, for imports, an address; extract_import_link splits free text at white space and
 * tries each token as an own link, then as a plain web address, then as another client's link.
 * Whichever way an address is found, it is returned only after is_web_url has accepted it. The
 * work is done on the text alone, and a failed step gives an absent result.
 */
#include "core/import/deeplink.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "core/base/text.hpp"

namespace deeplink {
namespace {

// Other clients whose import links may carry a subscription address.
constexpr std::array<std::string_view, 9> kClientSchemes{"happ",      "hiddify",  "v2rayng", "sing-box", "singbox",
                                                         "streisand", "v2raytun", "clash",   "clashmeta"};

// Whole strings and not single chars, because « and » take two bytes in UTF-8. Only the trailing
// list has the full stop and comma, which follow a link in a sentence.
constexpr std::array<std::string_view, 6> kLeadingWrappers{"(", "[", "«", "\"", "'", "<"};
constexpr std::array<std::string_view, 8> kTrailingWrappers{".", ",", ")", "]", "»", "\"", "'", ">"};

bool is_web_url(std::string_view s) {
  return text::starts_with_ascii_ci(s, "https://") || text::starts_with_ascii_ci(s, "http://");
}

enum class End { front, back };

// Removes every wrapper from one end. Wrappers are whole UTF-8 characters, so their bytes cannot
// be the tail or head of another character.
std::string_view strip_wrappers(std::string_view s, std::span<const std::string_view> wrappers, End end) {
  // One pass is not enough when the wrappers are nested in another order than the array: for "a.)"
  // the first pass removes only ")", the second the full stop, and the third finds nothing and
  // ends the loop.
  for (bool stripped = true; stripped;) {
    stripped = false;
    for (std::string_view w : wrappers) {
      if (end == End::front ? s.starts_with(w) : s.ends_with(w)) {
        end == End::front ? s.remove_prefix(w.size()) : s.remove_suffix(w.size());
        stripped = true;
      }
    }
  }
  return s;
}

std::string_view strip_trailing_wrappers(std::string_view s) { return strip_wrappers(s, kTrailingWrappers, End::back); }

// A query value: "+" stands for a blank, then percent-decoding that must give UTF-8.
std::optional<std::string> decode_query_value(std::string_view value) {
  std::string spaced;
  spaced.reserve(value.size());
  for (char c : value) {
    if (c == '+') {
      // Written as an escape so that decoding runs just once and a real plus survives: "a+b%2Bc"
      // becomes "a%20b%2Bc" and then "a b+c".
      spaced += "%20";
    } else {
      spaced += c;
    }
  }
  return text::percent_decode_utf8(spaced);
}

std::optional<std::string> import_url(std::string_view rest) {
  std::optional<std::string> url;
  if (rest.starts_with('/')) {
    const std::string_view path = text::trim(rest.substr(1));
    const std::string lower = text::to_lower(path);
    // An address written out in full is taken as it stands.
    if (lower.size() > 3 && lower.starts_with("http") && path.find("://") == std::string_view::npos) {
      // An address without "://" is taken to be encoded as a whole, as in "https%3A%2F%2F".
      // Decoding a written-out one would also undo the escapes that belong to its own path and
      // query.
      url = text::percent_decode_utf8(path);
    } else {
      url = std::string(path);
    }
  } else if (rest.starts_with('?')) {
    std::string_view query = rest.substr(1);
    // The first "url=" piece decides, even when it fails to decode. Pieces end at "&", so an
    // address with an "&" of its own must have it percent-encoded.
    for (;;) {
      const std::size_t amp = query.find('&');
      const std::string_view piece = query.substr(0, amp);
      if (piece.starts_with("url=")) {
        url = decode_query_value(piece.substr(4));
        break;
      }
      if (amp == std::string_view::npos) return std::nullopt;
      query.remove_prefix(amp + 1);
    }
  }
  if (url && is_web_url(*url)) return url;
  return std::nullopt;
}

// The subscription address inside another client's import link (the text after its "://").
std::optional<std::string> client_link_url(std::string_view rest) {
  std::optional<std::string> candidate;
  for (std::size_t pos = 0; pos <= rest.size();) {
    const std::size_t stop = rest.find_first_of("?&", pos);
    const std::string_view piece =
        rest.substr(pos, stop == std::string_view::npos ? std::string_view::npos : stop - pos);
    if (piece.starts_with("url=")) {
      const std::string_view value = piece.substr(4);
      // The fragment is cut off before decoding, so an encoded "%23" inside the address is kept.
      candidate = decode_query_value(value.substr(0, value.find('#')));
      break;
    }
    if (stop == std::string_view::npos) break;
    pos = stop + 1;
  }
  // Reached when there is no "url=" piece or its value did not decode. The address is then taken
  // from the first lower-case "http" to the end of the link.
  if (!candidate) {
    const std::size_t http = rest.find("http");
    if (http == std::string_view::npos) return std::nullopt;
    const std::string_view tail = rest.substr(http);
    if (tail.find("://") != std::string_view::npos) {
      candidate = std::string(tail);
    } else {
      candidate = text::percent_decode_utf8(tail);
      if (!candidate) return std::nullopt;
    }
  }
  if (!is_web_url(*candidate)) return std::nullopt;
  return std::string(strip_trailing_wrappers(*candidate));
}

}  // namespace

std::optional<DeepLinkAction> parse_deep_link(std::string_view input) {
  const std::string_view link = text::trim(input);
  const std::size_t mark = link.find("://");
  if (mark == std::string_view::npos || !text::iequals_ascii(link.substr(0, mark), "q58vpn")) return std::nullopt;
  const std::string_view rest = link.substr(mark + 3);
  // For "add?url=x" split is 3 and the action is "add". import_url gets "?url=x" with its
  // separator, since that character tells it which form to read.
  const std::size_t split = rest.find_first_of("/?");
  const std::string action = text::to_lower(rest.substr(0, split));
  if (action == "connect") return Connect{};
  if (action == "disconnect") return Disconnect{};
  if (action == "toggle") return Toggle{};
  if (action != "add" && action != "import" && action != "subscribe") return std::nullopt;
  if (split == std::string_view::npos) return std::nullopt;
  auto url = import_url(rest.substr(split));
  if (!url) return std::nullopt;
  return Import{std::move(*url)};
}

std::optional<std::string> extract_import_link(std::string_view input) {
  std::size_t pos = 0;
  while (pos < input.size()) {
    // Find the next run of non-white-space characters.
    std::size_t start = pos;
    // next_code_point moves next past the character it reads, so next runs one character ahead;
    // start follows only over white space and stops on the first character of the token.
    std::size_t next = pos;
    while (start < input.size() && text::is_white_space(text::next_code_point(input, next))) start = next;
    std::size_t end = start;
    next = start;
    while (end < input.size() && !text::is_white_space(text::next_code_point(input, next))) end = next;
    pos = end;
    if (end == start) continue;

    // Only the front is stripped here. Trailing wrappers come off the address itself, once it has
    // been taken out of its link.
    const std::string_view token = strip_wrappers(input.substr(start, end - start), kLeadingWrappers, End::front);
    if (auto action = parse_deep_link(token); action && std::holds_alternative<Import>(*action))
      return std::string(strip_trailing_wrappers(std::get<Import>(*action).url));
    if (is_web_url(token)) return std::string(strip_trailing_wrappers(token));
    const std::size_t mark = token.find("://");
    if (mark == std::string_view::npos) continue;
    const std::string scheme = text::to_lower(token.substr(0, mark));
    if (std::find(kClientSchemes.begin(), kClientSchemes.end(), scheme) == kClientSchemes.end()) continue;
    if (auto url = client_link_url(token.substr(mark + 3))) return url;
  }
  return std::nullopt;
}

}  // namespace deeplink
