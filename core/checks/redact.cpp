/*
 * Replaces secrets, addresses and host names in text with placeholders. redact_secrets runs three
 * passes in order: values after key words, then user information and path segments of URLs, then
 * free-standing tokens that look random. redact_report follows these with an IPv6 pass and a pass
 * for IPv4 addresses and host names. The token passes share one scanner, mask_tokens, which gives
 * each run of token characters to flush_masked along with a mask function that returns a
 * placeholder or nothing. may_hold_secret scans for the same things without building output, so
 * its rules have to change together with those of the passes.
 */
#include "core/checks/redact.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

#include "core/base/ascii.hpp"
#include "core/base/ip.hpp"
#include "core/base/text.hpp"

namespace redact {
namespace {

// A prefix key has its separator in its own text, so matching the text is enough. An assignment
// key applies only when a quote, colon or equals sign follows it, with spaces allowed between.
enum class KeyKind { prefix, assignment };

struct Key {
  std::string_view text;
  KeyKind kind;
};

// Tried in this order at every word start; the first that applies wins, so "secretkey" is
// reached after "secret" declines it.
constexpr std::array<Key, 25> kKeys{{
    {"authorization:", KeyKind::prefix},
    {"bearer ", KeyKind::prefix},
    {"password", KeyKind::assignment},
    {"passwd", KeyKind::assignment},
    {"pass", KeyKind::assignment},
    {"secret", KeyKind::assignment},
    {"token", KeyKind::assignment},
    {"pbk", KeyKind::assignment},
    {"sid", KeyKind::assignment},
    {"key", KeyKind::assignment},
    {"auth", KeyKind::assignment},
    {"encryption", KeyKind::assignment},
    {"decryption", KeyKind::assignment},
    {"api_key", KeyKind::assignment},
    {"apikey", KeyKind::assignment},
    {"shortid", KeyKind::assignment},
    {"short_id", KeyKind::assignment},
    {"uuid", KeyKind::assignment},
    {"privatekey", KeyKind::assignment},
    {"private_key", KeyKind::assignment},
    {"presharedkey", KeyKind::assignment},
    {"preshared_key", KeyKind::assignment},
    {"pre_shared_key", KeyKind::assignment},
    {"secretkey", KeyKind::assignment},
    {"id", KeyKind::assignment},
}};

// Path words after which any plain segment is a subscription token.
constexpr std::array<std::string_view, 7> kSubscriptionWords{"sub",    "subs",         "json",         "clash",
                                                             "subkey", "subscription", "subscriptions"};

// Last labels that mark a file name rather than a host.
constexpr std::array<std::string_view, 12> kFileWords{"exe", "dll", "dat", "srs", "json", "log",
                                                      "txt", "rs",  "go",  "zip", "png",  "sys"};

// Public DNS resolvers (Google, Cloudflare), Yandex, GitHub and address lookup services first,
// then the program's own domains. Their subdomains stay readable too.
constexpr std::array<std::string_view, 13> kKeptDomains{
    "google.com", "dns.google", "cloudflare.com", "cloudflare-dns.com", "one.one.one.one", "yandex.ru", "yandex.net",
    "github.com", "ipify.org",  "ifconfig.me",    "ipinfo.io",          "q58vpn.com",      "q58vpn.net"};

// These range tests do not depend on the locale and accept negative char values, for which the
// standard character functions have undefined behaviour.
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_alpha(char c) { return is_upper(c) || is_lower(c); }
constexpr bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
constexpr bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr bool is_word_char(char c) { return is_alnum(c) || c == '_'; }
constexpr bool is_quote(char c) { return c == '"' || c == '\''; }

// Token characters of the key and host passes.
constexpr bool is_token_char(char c) {
  // The colon is left out, so a host and its port fall into separate tokens. The slash is included
  // because a base64 key may contain it; flush_masked takes care of tokens that are really paths.
  return is_alnum(c) || c == '+' || c == '-' || c == '.' || c == '/' || c == '=' || c == '_';
}
// The dot keeps an IPv6 address with a dotted IPv4 tail in one token.
bool is_ipv6_char(char c) { return is_hex(c) || c == '.' || c == ':'; }

// Byte length of the white-space character at `pos` (ASCII 9-13, space, or Unicode White_Space),
// 0 when there is none.
std::size_t white_space_at(std::string_view s, std::size_t pos) {
  // Where char is signed, bytes above 0x7F are negative, so the range tests need the unsigned
  // value. The caller must pass a position inside the text.
  const auto c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) return (c >= 9 && c <= 13) || c == ' ' ? 1 : 0;
  std::size_t next = pos;
  return text::is_white_space(text::next_code_point(s, next)) ? next - pos : 0;
}

// ASCII white space and the given characters: where an unquoted value or a URL ends.
using StopSet = std::array<bool, 128>;
// The stop characters must be ASCII, because the set has 128 entries and is indexed with them
// directly.
constexpr StopSet stop_set(std::string_view stops) {
  StopSet set{};
  for (unsigned char c = 9; c <= 13; ++c) set[c] = true;
  set[' '] = true;
  for (const char c : stops) set[static_cast<unsigned char>(c)] = true;
  return set;
}
// The ampersand ends a value, so in "sid=ab&pbk=cd" the two parameters are found and hidden one
// after the other.
constexpr StopSet kValueStops = stop_set("\"&'),}");
// There is no ampersand here, because a URL continues through its query.
constexpr StopSet kUrlStops = stop_set("\"'),<>");

// Index of the first character at or after `pos` that is white space or in `stops`.
std::size_t find_end(std::string_view s, std::size_t pos, const StopSet& stops) {
  while (pos < s.size()) {
    const auto c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80) {
      if (stops[c]) return pos;
      ++pos;
      continue;
    }
    // The loop relies on next_code_point moving the offset forward, for malformed bytes too;
    // otherwise it would not end.
    std::size_t next = pos;
    if (text::is_white_space(text::next_code_point(s, next))) return pos;
    pos = next;
  }
  return pos;
}

bool all_of(std::string_view s, bool (*pred)(char)) { return std::all_of(s.begin(), s.end(), pred); }

std::size_t count_if(std::string_view s, bool (*pred)(char)) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), pred));
}

// ---- Pass 1: values after key words --------------------------------------------------------

constexpr char lower_ascii(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// Compared in place, ASCII letters folded: no lower-cased copy of a whole log is needed.
bool key_starts_at(std::string_view text, std::size_t i, std::string_view key) {
  // Written as a subtraction, so the offset must not exceed the text size or the result would
  // wrap. The key has to be lower case already, since only the text is folded.
  if (text.size() - i < key.size()) return false;
  for (std::size_t k = 0; k < key.size(); ++k)
    if (lower_ascii(text[i + k]) != key[k]) return false;
  return true;
}

// For each first letter, bit n set when kKeys[n] starts with it: most word starts are
// rejected with one look-up, and the rest try only their letter's keys, in table order.
static_assert(kKeys.size() <= 32, "one bit a key");
// The bit number is the table index, so a lower bit means an earlier key. key_at depends on this
// to keep the table's order.
constexpr std::array<std::uint32_t, 128> kKeysByFirst = [] {
  std::array<std::uint32_t, 128> by_first{};
  for (std::size_t n = 0; n < kKeys.size(); ++n) by_first[static_cast<unsigned char>(kKeys[n].text[0])] |= 1u << n;
  return by_first;
}();

const Key* key_at(std::string_view text, std::size_t i) {
  const auto first = static_cast<unsigned char>(lower_ascii(text[i]));
  // No key starts with a non-ASCII byte, and such a value would index past the 128 entries.
  if (first >= 128) return nullptr;
  // The lowest set bit names the next candidate, and the step clears it. For a word starting with
  // "p" this tries "password", then "passwd", then "pass", and goes on to later keys when one of
  // them declines.
  for (std::uint32_t keys = kKeysByFirst[first]; keys != 0; keys &= keys - 1) {
    const Key& key = kKeys[static_cast<std::size_t>(std::countr_zero(keys))];
    if (!key_starts_at(text, i, key.text)) continue;
    if (key.kind == KeyKind::prefix) return &key;
    // An assignment key must be followed by a separator or quote after optional spaces, so "token
    // = x" applies while the plain words "token expired" do not.
    std::size_t j = i + key.text.size();
    while (j < text.size() && text[j] == ' ') ++j;
    if (j < text.size() && (is_quote(text[j]) || text[j] == ':' || text[j] == '=')) return &key;
  }
  return nullptr;
}

// Some values after a key word describe a setting and are not secret, such as an encryption of
// "none"; these stay readable.
bool keeps_value(std::string_view key, std::string_view value) {
  if (key == "encryption" || key == "decryption") return text::iequals_ascii(value, "none");
  if (key == "auth") {
    return text::iequals_ascii(value, "none") || text::iequals_ascii(value, "password") ||
           text::iequals_ascii(value, "noauth");
  }
  // Short or digit-free identifiers are kept: "id=42" and "id=outbound" stay, while the six
  // characters of "id=a1b2c3" are hidden.
  if (key == "id") return value.size() <= 5 || count_if(value, is_digit) == 0;
  return false;
}

// End of a quoted value that starts at `pos`: the next unescaped `quote`, or the end of the text.
std::size_t quoted_end(std::string_view text, std::size_t pos, char quote) {
  while (pos < text.size()) {
    // A backslash takes the next character with it, so an escaped quote does not end the value
    // early and leave its rest in the output.
    if (text[pos] == '\\') {
      pos += 2;
    } else if (text[pos] == quote) {
      return pos;
    } else {
      ++pos;
    }
  }
  // Not pos, which is one past the size when the text ends in a backslash.
  return text.size();
}

// Whether `key` ends at `end` and starts a word there.
bool key_ends_at(std::string_view text, std::size_t end, std::string_view key) {
  if (end < key.size()) return false;
  const std::size_t start = end - key.size();
  return (start == 0 || !is_word_char(text[start - 1])) && key_starts_at(text, start, key);
}

// For each last character, bit n set when kKeys[n] is of `kind` and ends with it.
constexpr std::array<std::uint32_t, 128> keys_by_last(KeyKind kind) {
  std::array<std::uint32_t, 128> by_last{};
  for (std::size_t n = 0; n < kKeys.size(); ++n) {
    if (kKeys[n].kind == kind) by_last[static_cast<unsigned char>(kKeys[n].text.back())] |= 1u << n;
  }
  return by_last;
}
// The kinds have separate tables because has_key_value looks for them in different places: a
// prefix key ends on the current byte itself, an assignment key ends before the separator and its
// spaces.
constexpr auto kPrefixKeysByLast = keys_by_last(KeyKind::prefix);
constexpr auto kAssignmentKeysByLast = keys_by_last(KeyKind::assignment);

bool any_key_ends_at(std::string_view text, std::size_t end, const std::array<std::uint32_t, 128>& by_last) {
  if (end == 0) return false;
  const auto last = static_cast<unsigned char>(lower_ascii(text[end - 1]));
  if (last >= 128) return false;
  for (std::uint32_t keys = by_last[last]; keys != 0; keys &= keys - 1) {
    if (key_ends_at(text, end, kKeys[static_cast<std::size_t>(std::countr_zero(keys))].text)) return true;
  }
  return false;
}

// The bytes at which has_key_value has anything to look at: a prefix key's last character, a
// separator or a quote. Most bytes of a line are none of them.
constexpr std::array<bool, 256> kKeyValueBytes = [] {
  std::array<bool, 256> bytes{};
  for (unsigned b = 0; b < 256; ++b) {
    const auto c = static_cast<char>(b);
    const auto folded = static_cast<unsigned char>(lower_ascii(c));
    bytes[b] = (folded < 128 && kPrefixKeysByLast[folded] != 0) || c == ':' || c == '=' || is_quote(c);
  }
  return bytes;
}();

// Whether hide_key_values would act on any key. A key ends where a prefix key's own last
// character is, or before spaces and a separator, so the scan looks back from there instead
// of trying every word start.
bool has_key_value(std::string_view text) {
  for (std::size_t j = 0; j < text.size(); ++j) {
    const char c = text[j];
    if (!kKeyValueBytes[static_cast<unsigned char>(c)]) continue;
    const auto folded = static_cast<unsigned char>(lower_ascii(c));
    if (folded < 128 && kPrefixKeysByLast[folded] != 0 && any_key_ends_at(text, j + 1, kPrefixKeysByLast)) return true;
    if (c != ':' && c != '=' && !is_quote(c)) continue;
    // Steps back over the spaces that key_at skips going forward: for "token  = x" the scan stands
    // on "=" and moves the end back to just after "token".
    std::size_t end = j;
    while (end > 0 && text[end - 1] == ' ') --end;
    if (any_key_ends_at(text, end, kAssignmentKeysByLast)) return true;
  }
  return false;
}

// At each key the text up to the key's end is copied, then the separators, then a placeholder or
// the kept value. The scan resumes after the value, so key words inside a value are not looked at.
std::string hide_key_values(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t i = 0;
  std::size_t copied = 0;  // text before this offset is in `out` already
  while (i < text.size()) {
    // A key must start a word, otherwise "monkey=" would match through its last three letters.
    const bool word_start = i == 0 || !is_word_char(text[i - 1]);
    const Key* key = word_start ? key_at(text, i) : nullptr;
    if (key == nullptr) {
      ++i;
      continue;
    }
    out.append(text.substr(copied, i + key->text.size() - copied));
    std::size_t pos = i + key->text.size();

    // For a quoted name such as "token": "abc" the first quote, the colon and the space are
    // copied, and the next quote opens the value. The result reads "token": "<hidden>", because
    // the closing quote is left for the next copy.
    bool separated = false;
    char quote = 0;
    while (pos < text.size()) {
      const char c = text[pos];
      if (c == ' ' || c == ':' || c == '=') {
        out += c;
        ++pos;
        separated = true;
      } else if (is_quote(c)) {
        out += c;
        ++pos;
        if (separated) {
          quote = c;
          break;
        }
        // A quote before any separator closes a quoted key name.
      } else {
        break;
      }
    }

    const std::size_t start = std::min(pos, text.size());
    std::size_t end = start;
    if (quote != 0) {
      end = quoted_end(text, start, quote);
    } else if (start < text.size()) {
      end = start + value_length(text, start);
      // "Authorization: Basic abc": the scheme and its credentials are hidden together.
      if (key->text == "authorization:" && end > start && end < text.size() && text[end] == ' ' &&
          all_of(text.substr(start, end - start), is_alpha)) {
        std::size_t next = end;
        while (next < text.size()) {
          const std::size_t w = white_space_at(text, next);
          if (w == 0) break;
          next += w;
        }
        // If nothing follows the scheme, value_length returns 0 and just the white space is added
        // to the hidden part.
        end = next + value_length(text, next);
      }
    }
    const std::string_view value = text.substr(start, end - start);
    // An empty value gets neither branch, so "token=" followed by a stop character comes out
    // unchanged.
    if (keeps_value(key->text, value)) {
      out.append(value);
    } else if (!value.empty()) {
      out += "<hidden>";
    }
    // The end is at least the key's length past the old offset, so the scan moves forward even
    // when the value is empty.
    i = end;
    copied = end;
  }
  out.append(text.substr(std::min(copied, text.size())));
  return out;
}

// ---- Pass 2: URLs --------------------------------------------------------------------------

bool is_scheme_char(char c) { return is_alnum(c) || c == '+' || c == '-'; }

// Decides by the segment's own look first and then by the word before it. The first test is for
// ten or more letters and digits: "downloads2" counts because of its digit, while "statistics",
// ten lower-case letters, does not.
bool is_token_segment(std::string_view segment, std::string_view previous) {
  if (segment.size() >= 10 && all_of(segment, is_alnum)) {
    if (segment.size() > 15 || count_if(segment, is_digit) > 0 ||
        (count_if(segment, is_upper) > 0 && count_if(segment, is_lower) > 0))
      return true;
  }
  const std::string word = text::ascii_lower(previous);
  const bool after_word =
      std::find(kSubscriptionWords.begin(), kSubscriptionWords.end(), word) != kSubscriptionWords.end();
  // After a subscription word the length no longer matters, so even "ab-1" counts, but a segment
  // with a dot, such as a file name, does not.
  return after_word && !segment.empty() && all_of(segment, [](char c) { return is_alnum(c) || c == '-' || c == '_'; });
}

// Takes what follows the authority: "/sub/abc?x=1" becomes "/sub/<key>?x=1", because "abc" comes
// after a subscription word. Anything before the first slash is copied as it is.
void mask_path(std::string& out, std::string_view rest) {
  const std::size_t slash = rest.find('/');
  const std::string_view first = rest.substr(0, slash);
  out.append(first);
  if (slash == std::string_view::npos) return;
  std::string_view previous = first.substr(0, ascii::find_first_of(first, "?#"));
  std::size_t pos = slash + 1;
  for (;;) {
    const std::size_t next = rest.find('/', pos);
    const std::string_view piece =
        rest.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    // The test sees the segment without its query or fragment, which would otherwise bring in
    // characters that make it fail. That tail is copied back unchanged below.
    const std::string_view segment = piece.substr(0, ascii::find_first_of(piece, "?#"));
    out += '/';
    if (is_token_segment(segment, previous)) {
      out += "<key>";
    } else {
      out.append(segment);
    }
    out.append(piece.substr(segment.size()));
    // Remembers the segment as it was in the input, not the placeholder, so the word test works on
    // the real text.
    previous = segment;
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
}

std::string hide_url_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t copied = 0;
  std::size_t search = 0;
  for (;;) {
    const std::size_t mark = text.find("://", search);
    if (mark == std::string_view::npos) break;
    // The backward scan stops at the copied offset, so it cannot reach into text that was already
    // written for the previous URL.
    std::size_t scheme_start = mark;
    while (scheme_start > copied && is_scheme_char(text[scheme_start - 1])) --scheme_start;
    const std::string scheme = text::ascii_lower(text.substr(scheme_start, mark - scheme_start));
    out.append(text.substr(copied, mark + 3 - copied));

    const std::size_t body_start = mark + 3;
    const std::size_t body_end = find_end(text, body_start, kUrlStops);
    const std::string_view body = text.substr(body_start, body_end - body_start);
    const bool web = scheme == "http" || scheme == "https";

    // In a web URL the authority ends at the first slash, so an "@" further along the path is not
    // taken for user information.
    std::size_t authority_end = ascii::find_first_of(body, "/?#");
    if (!web) {
      // User information of other schemes may hold "/": the authority ends after its last "@".
      const std::string_view head = body.substr(0, ascii::find_first_of(body, "?#"));
      const std::size_t at = head.rfind('@');
      if (at != std::string_view::npos) authority_end = ascii::find_first_of(body, "/?#", at + 1);
    }
    if (authority_end == std::string_view::npos) authority_end = body.size();
    const std::string_view authority = body.substr(0, authority_end);
    // The last "@" is used because a password may contain one: "user:p@ss@host" becomes
    // "<hidden>@host", with nothing of the password left over.
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) {
      out.append(authority);
    } else {
      out += "<hidden>";
      out.append(authority.substr(at));
    }
    // Path segments of other schemes are not masked here; redact_secrets still runs the token pass
    // over them.
    if (web) {
      mask_path(out, body.substr(authority_end));
    } else {
      out.append(body.substr(authority_end));
    }
    copied = body_end;
    // Lies past the "://" even when the body is empty, so the next search cannot find the same
    // mark again.
    search = body_end;
  }
  out.append(text.substr(copied));
  return out;
}

// ---- Token passes --------------------------------------------------------------------------

std::string mask_tokens(std::string_view text, bool (*token_char)(char), TokenMask mask,
                        std::span<const std::string> names) {
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t i = 0;
  // Each round copies a run of other characters unchanged and then handles one token. Either run
  // may be empty at the ends of the text, hence the check before flush_masked.
  while (i < text.size()) {
    std::size_t j = i;
    while (j < text.size() && !token_char(text[j])) ++j;
    out.append(text.substr(i, j - i));
    i = j;
    while (j < text.size() && token_char(text[j])) ++j;
    if (j > i) flush_masked(out, text.substr(i, j - i), mask, names);
    i = j;
  }
  return out;
}

bool is_uuid(std::string_view t);

// mask_token without the placeholder: true when it would mask `token`.
bool masks_token(std::string_view token) { return is_uuid(token) || looks_random(token); }

// The decisions of flush_masked with secret_mask, without its output. Tokens are short: a
// plain loop finds their "/" faster than a library search.
bool masks_any_piece(std::string_view token) {
  // Trims and splits as flush_masked does. If the two drifted apart, may_hold_secret could answer
  // no for text that redact_secrets would change.
  std::size_t end = token.size();
  while (end > 0 && (token[end - 1] == '.' || token[end - 1] == '/')) --end;
  const std::string_view rest = token.substr(0, end);
  if (masks_token(rest)) return true;
  std::size_t start = 0;
  bool split = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '/') continue;
    if (masks_token(rest.substr(start, i - start))) return true;
    start = i + 1;
    split = true;
  }
  // Without a slash the last piece is the whole token, which was tested above, so the flag avoids
  // a second test.
  return split && masks_token(rest.substr(start));
}

// The scan of mask_tokens with secret_mask, without its output.
bool has_secret_token(std::string_view text) {
  // Covers all 256 byte values, so an index made from an unsigned char stays inside the table.
  static constexpr std::array<bool, 256> kTokenBytes = [] {
    std::array<bool, 256> bytes{};
    for (unsigned b = 0; b < 256; ++b) bytes[b] = is_token_char(static_cast<char>(b));
    return bytes;
  }();
  const auto token_byte = [](char c) { return kTokenBytes[static_cast<unsigned char>(c)]; };
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !token_byte(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && token_byte(text[j])) ++j;
    if (j > i && masks_any_piece(text.substr(i, j - i))) return true;
    i = j;
  }
  return false;
}

// The names parameter is needed just to fit the TokenMask signature; secrets do not depend on
// server names.
std::optional<std::string> secret_mask(std::string_view token, std::span<const std::string>) {
  return mask_token(token);
}
std::optional<std::string> ipv6_mask(std::string_view token, std::span<const std::string>) {
  return mask_ipv6_token(token);
}

bool is_uuid(std::string_view t) {
  if (t.size() != 36) return false;
  // The groups add up to 32 hex digits, and four hyphens make the 36 characters required above.
  constexpr std::array<std::size_t, 5> kGroups{8, 4, 4, 4, 12};
  std::size_t pos = 0;
  for (std::size_t g = 0; g < kGroups.size(); ++g) {
    if (g > 0) {
      if (pos >= t.size() || t[pos] != '-') return false;
      ++pos;
    }
    const std::string_view group = t.substr(std::min(pos, t.size()), kGroups[g]);
    if (group.size() != kGroups[g] || !all_of(group, is_hex)) return false;
    pos += kGroups[g];
  }
  return pos == t.size();
}

// Not unspecified, private, loopback or link-local; the first four bytes are the IPv4 address.
bool is_public(std::span<const std::uint8_t> a) {
  // Reads four bytes without checking, so the span must hold at least that many. An IPv4-mapped
  // IPv6 address has to be passed from its thirteenth byte on.
  if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) return false;
  if (a[0] == 10 || a[0] == 127) return false;
  // The mask keeps the upper four bits, so second bytes 16 to 31 match: 31 is 0x1F and gives 16,
  // while 32 gives 32.
  if (a[0] == 172 && (a[1] & 0xF0) == 16) return false;
  if (a[0] == 192 && a[1] == 168) return false;
  if (a[0] == 169 && a[1] == 254) return false;
  return true;
}

bool is_host_label(std::string_view label) {
  return !label.empty() && all_of(label, [](char c) { return is_lower(c) || is_digit(c) || c == '-'; });
}

// Expects lower-case text, because the label test rejects capitals. Every label must be non-empty,
// so two dots in a row or a dot at the end fail.
bool is_host_name(std::string_view lower) {
  const std::size_t last_dot = lower.rfind('.');
  if (last_dot == std::string_view::npos) return false;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t dot = lower.find('.', pos);
    const std::string_view label =
        lower.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (!is_host_label(label)) return false;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  // The last label must be two or more letters and no known file ending, which keeps version
  // numbers like "1.2.3" and names like "app.exe" from being taken for hosts.
  const std::string_view last = lower.substr(last_dot + 1);
  return last.size() >= 2 && all_of(last, is_lower) &&
         std::find(kFileWords.begin(), kFileWords.end(), last) == kFileWords.end();
}

}  // namespace

// Returns 0 at the end of the text and also when the start is already on a stop character, so
// callers can add the result without a check.
std::size_t value_length(std::string_view text, std::size_t start) {
  if (start >= text.size()) return 0;
  return find_end(text, start, kValueStops) - start;
}

bool looks_random(std::string_view t) {
  while (!t.empty() && t.back() == '=') t.remove_suffix(1);
  // Every form below needs more than 15 characters: most tokens of a log line end here.
  if (t.size() <= 15) return false;
  const auto dots = std::count(t.begin(), t.end(), '.');
  // A JSON web token: header "eyJ…", payload and signature.
  if (t.size() >= 24 && t.starts_with("eyJ") && dots == 2) return true;
  if (dots == 0) {
    if (t.size() <= 15) return false;
    const std::size_t digits = count_if(t, is_digit);
    const std::size_t letters = count_if(t, is_alpha);
    const std::size_t upper = count_if(t, is_upper);
    // Two digits and three letters are the minimum, and then either a quarter of the token is
    // digits or its letters mix cases. "abcdefghijklmn12" fails, since 4 * 2 is below 16 and it
    // has no capital; "Abcdefghijklmn12" passes.
    return digits >= 2 && letters >= 3 && (4 * digits >= t.size() || (upper >= 1 && upper < letters));
  }
  // A dotted token counts when one part of at least 32 characters looks random by itself, so
  // ordinary host and file names pass through. A part holds no dot, so the recursion goes one
  // level deep.
  std::size_t pos = 0;
  for (;;) {
    const std::size_t dot = t.find('.', pos);
    if (dot == std::string_view::npos) {
      const std::string_view last = t.substr(pos);
      return last.size() >= 32 && looks_random(last);
    }
    const std::string_view part = t.substr(pos, dot - pos);
    if (part.size() >= 32 && looks_random(part)) return true;
    pos = dot + 1;
  }
}

std::optional<std::string> mask_token(std::string_view token) {
  // Tested first because many uuids would also pass looks_random and then get the less precise
  // placeholder.
  if (is_uuid(token)) return "<uuid>";
  if (looks_random(token)) return "<key>";
  return std::nullopt;
}

// Writes one piece and its slash per call and keeps its place in pos, which must start at 0. For
// "a/b" the first call writes "a/", sets pos to 2 and returns true; the second writes "b" and
// returns false.
bool next_masked_piece(std::string& out, std::string_view rest, std::size_t& pos, TokenMask mask,
                       std::span<const std::string> names) {
  if (pos > rest.size()) return false;
  const std::size_t slash = rest.find('/', pos);
  const std::string_view piece =
      rest.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
  if (auto masked = mask(piece, names)) {
    out += *masked;
  } else {
    out.append(piece);
  }
  if (slash == std::string_view::npos) {
    // One past the size marks the end, because the size itself is still a valid position: the
    // empty piece after a final slash.
    pos = rest.size() + 1;
    return false;
  }
  out += '/';
  pos = slash + 1;
  return true;
}

void flush_masked(std::string& out, std::string_view token, TokenMask mask, std::span<const std::string> names) {
  // Trailing dots and slashes are set aside, since a name at the end of a sentence would otherwise
  // fail the host test. They are put back after the masked text.
  std::size_t end = token.size();
  while (end > 0 && (token[end - 1] == '.' || token[end - 1] == '/')) --end;
  const std::string_view rest = token.substr(0, end);
  // The whole token is tried before its pieces, because a base64 key with slashes might split into
  // parts too short to be recognised.
  if (auto masked = mask(rest, names)) {
    out += *masked;
  } else if (rest.find('/') != std::string_view::npos) {
    std::size_t pos = 0;
    while (next_masked_piece(out, rest, pos, mask, names)) {}
  } else {
    out.append(rest);
  }
  out.append(token.substr(end));
}

void flush_token(std::string& out, std::string_view token) { flush_masked(out, token, secret_mask); }

bool next_masked_path_piece(std::string& out, std::string_view rest, std::size_t& pos) {
  return next_masked_piece(out, rest, pos, secret_mask, {});
}

std::string redact_secrets(std::string_view text) {
  // The key pass has to come first. "=" is a token character, so the token pass would swallow
  // "token=Abcdefghij1234" whole and lose the key name, and a short value like "password=abc" can
  // be recognised just by its key word.
  const std::string keyed = hide_key_values(text);
  const std::string urls = hide_url_secrets(keyed);
  return mask_tokens(urls, is_token_char, secret_mask, {});
}

// True can be a false alarm, as for a URL with nothing to hide, but false means redact_secrets
// would return the text unchanged.
bool may_hold_secret(std::string_view text) {
  // Each pass leaves the text as it was when its scan finds nothing, so the next pass sees
  // the same text: the URL pass changes only what follows a "://".
  // The cheapest test first; the answer does not depend on the order.
  return text.find("://") != std::string_view::npos || has_key_value(text) || has_secret_token(text);
}

bool is_public_ipv4(std::string_view text) {
  const auto address = ip::parse_address(text);
  // IPv6 is ruled out before is_public, which would otherwise read its first four bytes as an IPv4
  // address.
  return address && !address->v6 && is_public(address->bytes);
}

// The comparison is case-sensitive, so the caller lower-cases the host first. "api.github.com" is
// kept through the dot test, "mygithub.com" is not.
bool is_kept_domain(std::string_view host) {
  return std::any_of(kKeptDomains.begin(), kKeptDomains.end(), [host](std::string_view domain) {
    return host == domain ||
           (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.');
  });
}

std::optional<std::string> mask_ipv6_token(std::string_view token) {
  // A cheap way out for most tokens, such as "12:30". A time with seconds has two colons and gets
  // past this, but then fails to parse as an address.
  if (std::count(token.begin(), token.end(), ':') < 2) return std::nullopt;
  while (!token.empty() && (token.front() == '[' || token.front() == ']')) token.remove_prefix(1);
  while (!token.empty() && (token.back() == '[' || token.back() == ']')) token.remove_suffix(1);
  const auto address = ip::parse_address(token);
  if (!address || !address->v6) return std::nullopt;
  const auto& a = address->bytes;
  const auto zero_until = [&a](std::size_t n) {
    return std::all_of(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), [](std::uint8_t b) { return b == 0; });
  };
  if (zero_until(10) && a[10] == 0xFF && a[11] == 0xFF) {
    if (is_public(std::span(a).subspan(12))) return "<ip>";
    return std::nullopt;
  }
  if (zero_until(15) && a[15] <= 1) return std::nullopt;           // unspecified and loopback
  // The mask drops the lowest bit, so first bytes 0xFC and 0xFD both match.
  if ((a[0] & 0xFE) == 0xFC) return std::nullopt;                   // unique local fc00::/7
  // The mask keeps the top two bits of the second byte, which accepts 0x80 to 0xBF.
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return std::nullopt;  // link-local fe80::/10
  return "<ip6>";
}

std::optional<std::string> mask_host_token(std::string_view token, std::span<const std::string> names) {
  // Comes before the names, so a server listed by its public IPv4 address appears as "<ip>" and
  // not by number.
  if (is_public_ipv4(token)) return "<ip>";
  // Tried before the general host test, so a listed server gets its number even under a kept
  // domain. Numbers start at 1 and follow the list position; an empty entry is skipped but still
  // uses up its number, and of two equal names the first wins.
  for (std::size_t n = 0; n < names.size(); ++n) {
    if (!names[n].empty() && text::iequals_ascii(token, names[n])) return "<server-" + std::to_string(n + 1) + ">";
  }
  const std::string lower = text::ascii_lower(token);
  if (is_host_name(lower) && !is_kept_domain(lower)) return "<host>";
  return std::nullopt;
}

void flush_ip_token(std::string& out, std::string_view token) { flush_masked(out, token, ipv6_mask); }

void flush_host_token(std::string& out, std::string_view token, std::span<const std::string> names) {
  flush_masked(out, token, mask_host_token, names);
}

bool next_masked_ip_piece(std::string& out, std::string_view rest, std::size_t& pos) {
  return next_masked_piece(out, rest, pos, ipv6_mask, {});
}

// Does one step of the host pass on a token with slashes; the caller repeats it with the same rest
// and pos until it returns false.
bool next_masked_host_piece(std::string& out, std::string_view rest, std::size_t& pos,
                            std::span<const std::string> names) {
  return next_masked_piece(out, rest, pos, mask_host_token, names);
}

std::string redact_report(std::string_view text, std::span<const std::string> names) {
  const std::string secrets = redact_secrets(text);
  // Has to run before the host pass, which splits at colons: a mapped public address would there
  // lose just its dotted tail and keep its "::ffff:" in front of the placeholder.
  const std::string addresses = mask_tokens(secrets, is_ipv6_char, ipv6_mask, {});
  return mask_tokens(addresses, is_token_char, mask_host_token, names);
}

}  // namespace redact
