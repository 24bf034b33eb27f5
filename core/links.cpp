/*
 * Turns pasted text and share links into nodes. PastedLinks hands over one line at a time,
 * parse_link picks a parser by scheme, and each parser pulls out host, port and credential and
 * builds an outbound JSON tree. The URL-like and vmess formats share stream_settings_from_query
 * for transport and security, and build_node then splits the name and computes the identifier;
 * WireGuard links go through their own record and converter instead. Failures travel back as a
 * LinkRefusal holding a display name, a message and a code.
 */
#include "core/links.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "core/ip.hpp"
#include "core/text.hpp"
#include "core/wireguard.hpp"
#include "core/xray.hpp"

namespace links {

// The message is moved out while the code is read afterwards; that works because they are separate
// members of the refusal.
Skipped new_skipped(std::string name, Refusal refusal) {
  return Skipped{.name = std::move(name),
                 .reason = std::move(refusal.message),
                 .code = std::string(refusal_code_name(refusal.code))};
}

Skipped new_link_error(LinkRefusal refusal) {
  return new_skipped(std::move(refusal.name), Refusal{refusal.code, std::move(refusal.message)});
}

namespace {

// These 26 code points stand for the letters A to Z, and two in a row display as a flag.
bool is_regional_indicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

// Besides white space and separators this covers the middle dot (U+00B7) and the emoji variation
// selector (U+FE0F), which can be left over at an edge once a flag has been taken out.
bool is_name_edge(char32_t c) {
  return text::is_white_space(c) || c == ',' || c == '-' || c == '|' || c == 0x00B7 || c == 0xFE0F;
}

// Removes characters matching `strip` from both ends.
template <typename Pred>
std::string_view strip_ends(std::string_view s, Pred strip) {
  // The text is decoded forwards only, so both ends are found in one pass: begin is the start of
  // the first kept character and end is the offset just past the last one. If every character is
  // stripped, begin stays at the size and end at 0, which gives an empty view. For "- NL -" the
  // result is "NL".
  std::size_t pos = 0;
  std::size_t begin = s.size();
  std::size_t end = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    if (!strip(text::next_code_point(s, pos))) {
      if (begin == s.size()) begin = start;
      end = pos;
    }
  }
  return begin >= end ? std::string_view{} : s.substr(begin, end - begin);
}

// Like strip_ends but leaves the front alone. Strippable characters in the middle survive, because
// end moves past them as soon as a later character is kept.
template <typename Pred>
std::string_view strip_end(std::string_view s, Pred strip) {
  std::size_t pos = 0;
  std::size_t end = 0;
  while (pos < s.size()) {
    if (!strip(text::next_code_point(s, pos))) end = pos;
  }
  return s.substr(0, end);
}

// Splits at runs of Unicode white space, dropping empty words.
std::vector<std::string_view> split_words(std::string_view s) {
  // The words are views into `s`, so the text must outlive the returned list.
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  // The npos value means that no word is open at the moment.
  std::size_t word_start = std::string_view::npos;
  while (pos < s.size()) {
    const std::size_t start = pos;
    const bool space = text::is_white_space(text::next_code_point(s, pos));
    if (space && word_start != std::string_view::npos) {
      words.push_back(s.substr(word_start, start - word_start));
      word_start = std::string_view::npos;
    } else if (!space && word_start == std::string_view::npos) {
      word_start = start;
    }
  }
  // A word that runs to the end of the text has no space after it to close it.
  if (word_start != std::string_view::npos) words.push_back(s.substr(word_start));
  return words;
}

std::string join(const std::vector<std::string_view>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Accepts the Latin x, the Cyrillic letter that looks the same (U+0445, U+0425) and the
// multiplication sign (U+00D7), since they are hard to tell apart in a name.
bool is_multiplier_marker(char32_t c) { return c == 'x' || c == 'X' || c == 0x0445 || c == 0x0425 || c == 0x00D7; }

}  // namespace

// Takes each complete flag out of the name and turns the first one into a two-letter lower-case
// code; later flags are removed but do not change the country. The pair U+1F1E9 U+1F1EA lies 3 and
// 4 places after the first indicator, so it becomes "de". An indicator without a partner stays in
// the name as ordinary text.
FlagSplit split_flag_country(std::string_view name) {
  std::string kept;
  std::optional<std::string> country;
  std::size_t pos = 0;
  while (pos < name.size()) {
    const std::size_t start = pos;
    const char32_t c = text::next_code_point(name, pos);
    if (is_regional_indicator(c) && pos < name.size()) {
      // A separate offset looks ahead, so that a second character which is no indicator is read
      // again by the next round and not lost.
      std::size_t after = pos;
      const char32_t d = text::next_code_point(name, after);
      if (is_regional_indicator(d)) {
        if (!country) {
          country = std::string{static_cast<char>('a' + (c - 0x1F1E6)), static_cast<char>('a' + (d - 0x1F1E6))};
        }
        pos = after;
        continue;
      }
    }
    kept.append(name.substr(start, pos - start));
  }
  // The regular two-letter code for the United Kingdom is gb, so both spellings end up as one
  // country.
  if (country == "uk") country = "gb";
  return FlagSplit{.name = std::string(strip_ends(kept, is_name_edge)), .country = std::move(country)};
}

// Reads tokens such as "x2", "1,5x" or "×3", with the marker at exactly one end. The rest must be
// a number greater than 0 and at most 100, with nothing left over: "x2x" fails because the second
// x remains after the number, and a lone "x" because no digits are left.
std::optional<float> parse_multiplier(std::string_view token) {
  token = text::trim(token);
  if (token.empty()) return std::nullopt;
  std::size_t pos = 0;
  const char32_t first = text::next_code_point(token, pos);
  std::string_view number;
  if (is_multiplier_marker(first)) {
    number = token.substr(pos);
  } else {
    // Find where the last character starts.
    std::size_t last_start = 0;
    // Characters can take several bytes, so the last one is found by walking from the front and
    // not by looking at the final byte.
    char32_t last = 0;
    for (std::size_t p = 0; p < token.size();) {
      last_start = p;
      last = text::next_code_point(token, p);
    }
    if (!is_multiplier_marker(last)) return std::nullopt;
    number = token.substr(0, last_start);
  }
  std::string digits(text::trim(number));
  for (char& c : digits)
    if (c == ',') c = '.';
  const char* begin = digits.data();
  const char* end = digits.data() + digits.size();
  // std::from_chars does not accept a leading plus sign, so it is skipped by hand.
  if (begin != end && *begin == '+') ++begin;
  float value = 0;
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc{} || ptr != end || begin == end) return std::nullopt;
  // The negated form also turns away NaN, which from_chars can produce from the text "nan" and
  // which fails both comparisons.
  if (!(value > 0.0f && value <= 100.0f)) return std::nullopt;
  return value;
}

// Removes the flag first, then looks for a multiplier in two places: a whole piece between '|'
// characters, and failing that the last word. "Berlin | x2 | Fast" gives the name "Berlin | Fast"
// with 2, and "NL - 2x" gives "NL" with 2. The name may come back empty, for example for "x2"
// alone, and build_node then supplies a replacement.
NameSplit split_name_multiplier(std::string_view name) {
  FlagSplit flag = split_flag_country(name);
  // The pieces and words below are views into this string, so flag.name must not be moved before
  // they have been used.
  const std::string& cleaned = flag.name;

  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t bar = cleaned.find('|', start);
    pieces.push_back(std::string_view(cleaned).substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  // Without a '|' there is a single piece, the whole name, and the last-word search below handles
  // that case too.
  if (pieces.size() > 1) {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (auto m = parse_multiplier(pieces[i])) {
        std::vector<std::string_view> rest;
        for (std::size_t j = 0; j < pieces.size(); ++j)
          if (j != i) rest.push_back(text::trim(pieces[j]));
        // Only the first piece that reads as a multiplier is dropped; a second one stays in the
        // name.
        return NameSplit{.name = join(rest, " | "), .country = std::move(flag.country), .multiplier = m};
      }
    }
  }

  std::vector<std::string_view> words = split_words(cleaned);
  if (!words.empty()) {
    if (auto m = parse_multiplier(words.back())) {
      words.pop_back();
      const std::string joined = join(words, " ");
      // Taking off the last word can leave a dangling separator, as in "NL -", which is trimmed
      // from the end only.
      auto tail = [](char32_t c) { return c == '|' || c == '-' || c == 0x00B7; };
      return NameSplit{.name = std::string(text::trim(strip_end(joined, tail))),
                       .country = std::move(flag.country),
                       .multiplier = m};
    }
  }
  return NameSplit{.name = std::move(flag.name), .country = std::move(flag.country), .multiplier = std::nullopt};
}

namespace {

// The two alphabets differ only in their last two characters, which stand for the values 62 and
// 63.
constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Strict decoder for one alphabet and one padding rule; decode_base64_lenient gets its tolerance
// by trying the combinations. In unpadded mode '=' is not in the table, so it is refused like
// other foreign characters. As an example, "QUI=" carries 18 data bits, which give the two bytes
// "AB" and two zero bits left over.
std::optional<std::string> decode_base64(std::string_view s, std::string_view alphabet, bool padded) {
  std::array<int, 256> value{};
  value.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) value[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);

  std::size_t data_len = s.size();
  if (padded) {
    // Canonical padding: whole quanta, '=' only to fill the last one.
    if (s.size() % 4 != 0) return std::nullopt;
    while (data_len > 0 && s[data_len - 1] == '=') --data_len;
    if (s.size() - data_len > 2) return std::nullopt;
    if (s.size() - data_len > 0 && data_len % 4 < 2) return std::nullopt;
  }
  // A single leftover character holds 6 bits, too few for a byte, so no valid text has this
  // length.
  if (data_len % 4 == 1) return std::nullopt;

  std::string out;
  out.reserve(data_len * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    const int v = value[static_cast<unsigned char>(s[i])];
    if (v < 0) return std::nullopt;
    // At most 12 bits are pending at a time, so older bits shifted out of the top of the 32-bit
    // accumulator have already been written out.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // For "QQ==" the four spare bits are 0000 and the result is "A"; "QR==" leaves 0001 and is
  // refused, so two spellings cannot stand for the same byte.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;  // non-zero trailing bits
  return out;
}

}  // namespace

// Drops white space, which allows wrapped text, and then tries each alphabet with and without
// padding. A text that mixes '+' or '/' with '-' or '_' fits neither alphabet and fails. Empty
// input decodes successfully to an empty string, so callers must not take a present result to mean
// that there is data.
std::optional<std::string> decode_base64_lenient(std::string_view input) {
  std::string s;
  s.reserve(input.size());
  for (std::size_t pos = 0; pos < input.size();) {
    const std::size_t start = pos;
    if (!text::is_white_space(text::next_code_point(input, pos))) s.append(input.substr(start, pos - start));
  }
  if (auto r = decode_base64(s, kStandard, true)) return r;
  if (auto r = decode_base64(s, kStandard, false)) return r;
  if (auto r = decode_base64(s, kUrlSafe, true)) return r;
  return decode_base64(s, kUrlSafe, false);
}

// Splits at the first marker. A name without the marker is returned untouched, while one in front
// of a marker is trimmed. "Berlin?serverDescription=RmFzdA==" gives the name "Berlin" and the
// description "Fast".
DescriptionSplit split_server_description(std::string_view text_in) {
  constexpr std::string_view kMarker = "?serverDescription=";
  const std::size_t at = text_in.find(kMarker);
  if (at == std::string_view::npos) return DescriptionSplit{.name = std::string(text_in), .description = std::nullopt};
  return DescriptionSplit{.name = std::string(text::trim(text_in.substr(0, at))),
                          .description = decode_server_description(text_in.substr(at + kMarker.size()))};
}

namespace {

// A cheap filter ahead of the real decoder. It accepts both alphabets and does not check where '='
// stands; anything under four characters counts as plain text, and so does text with spaces.
bool looks_like_base64(std::string_view s) {
  if (s.size() < 4) return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '/' || c == '=' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Newlines are let through because split_words later turns them into single spaces. Other C0
// controls, tabs included, as well as DEL and the C1 range make the decoded bytes count as
// something other than text.
bool has_control_character(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const char32_t c = text::next_code_point(s, pos);
    if ((c < 0x20 && c != '\n') || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

}  // namespace

// Accepts plain text as well as base64, and keeps the plain reading unless the decoded bytes are
// clean UTF-8 text. The word "Fast" passes the character filter but decodes to 0x15 0xAB 0x2D,
// which is not valid UTF-8, so it stays "Fast". White space is collapsed, a blank result counts as
// absent, and the text is cut to 160 characters.
std::optional<std::string> decode_server_description(std::string_view input) {
  std::string decoded = text::percent_decode(text::trim(input));
  if (looks_like_base64(decoded)) {
    if (auto bytes = decode_base64_lenient(decoded); bytes && text::is_valid_utf8(*bytes) && !has_control_character(*bytes))
      decoded = std::move(*bytes);
  }
  const std::string joined = join(split_words(decoded), " ");
  if (joined.empty()) return std::nullopt;
  return std::string(text::take_chars(joined, 160));
}

// Final step shared by the parsers that build their own outbound. The caller passes address, port
// and credential separately although the outbound contains them too, because the identifier is
// computed from these arguments and from the stream settings.
Node build_node(std::string_view name_text, std::string_view protocol, std::string address, std::uint16_t port,
                std::string_view credential, json::Value outbound) {
  DescriptionSplit described = split_server_description(name_text);
  NameSplit named = split_name_multiplier(described.name);

  // Returns a pointer into the tree, or null when the parent is absent, is not an object, or the
  // member is missing or not a string. Nothing is copied, so the tree must stay in place while the
  // pointer is in use.
  auto text_member = [](const json::Value* obj, const char* key) -> const std::string* {
    if (obj == nullptr || !obj->is_object()) return nullptr;
    const auto it = obj->find(key);
    return it != obj->end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  // This pointer and the string pointers taken through it refer to `outbound`, which is therefore
  // moved into the node only at the very end.
  const json::Value* stream = nullptr;
  if (outbound.is_object()) {
    if (const auto it = outbound.find("streamSettings"); it != outbound.end()) stream = &*it;
  }
  const std::string* network = text_member(stream, "network");
  const std::string* security = text_member(stream, "security");
  const std::string* server_name = nullptr;
  if (stream != nullptr && stream->is_object()) {
    // The reality server name is preferred, and the TLS one is used only if the first is missing.
    if (const auto it = stream->find("realitySettings"); it != stream->end()) server_name = text_member(&*it, "serverName");
    if (server_name == nullptr)
      if (const auto it = stream->find("tlsSettings"); it != stream->end()) server_name = text_member(&*it, "serverName");
  }

  Node node;
  node.transport = network ? *network : "raw";
  node.security = security ? *security : "none";
  const std::string port_text = std::to_string(port);
  // The display name, country and description are left out of the fingerprint, so renaming a link
  // keeps its identifier. Changing the order or the set of these texts would give existing nodes
  // new identifiers.
  node.id = wireguard::fingerprint_strings(
      {protocol, address, port_text, credential, node.transport, node.security, server_name ? *server_name : ""});
  // A name that consisted only of a flag or a multiplier is replaced by "address:port". This reads
  // `address`, so it has to come before the move further down.
  node.name = named.name.empty() ? address + ":" + port_text : std::move(named.name);
  node.country = std::move(named.country);
  node.multiplier = named.multiplier;
  node.description = std::move(described.description);
  node.protocol = std::string(protocol);
  node.address = std::move(address);
  node.port = port;
  node.outbound = std::move(outbound);
  return node;
}

}  // namespace links

// ---- share links ----

namespace links {
namespace {

constexpr std::string_view kUnknownFormat = "неизвестный формат ссылки";
// The UTF-8 form of the byte order mark, which can precede the text of a saved file.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

Refusal unknown_format() { return Refusal{RefusalCode::unknown_format, std::string(kUnknownFormat)}; }

LinkResult refuse(std::string name, Refusal refusal) {
  return std::unexpected(new_link_refusal(std::move(name), std::move(refusal)));
}

LinkResult refuse(std::string name, RefusalCode code, std::string message) {
  return refuse(std::move(name), Refusal{code, std::move(message)});
}

// The host part after "://": up to the first '/', '?' or '#', after the last '@', 64 characters.
std::string authority_host(std::string_view after_scheme) {
  std::string_view host = after_scheme.substr(0, after_scheme.find_first_of("/?#"));
  // Without this cut a link of the form user:password@host would show its credentials in the
  // display name.
  if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  return std::string(text::take_chars(host, 64));
}

std::string fragment_text(const url::Url& u) { return u.fragment ? text::percent_decode(*u.fragment) : std::string(); }

// The percent-decoded text after the first '#'; empty without one.
std::string link_fragment(std::string_view link) {
  const std::size_t hash = link.find('#');
  return hash == std::string_view::npos ? std::string() : text::percent_decode(link.substr(hash + 1));
}

// The credential of a URL: user name, and ':' with the password when there is one.
std::string url_credential(const url::Url& u) {
  // User name and password are decoded one by one and then joined, so an encoded ':' in either
  // cannot disturb the URL split. An empty password adds no ':' at all.
  std::string credential = text::percent_decode(u.username);
  if (!u.password.empty()) credential += ":" + text::percent_decode(u.password);
  return credential;
}

}  // namespace

std::optional<std::uint32_t> parse_unsigned(std::string_view s, std::uint32_t max) {
  return ip::parse_decimal_field(s, max);
}

LinkRefusal new_link_refusal(std::string name, Refusal refusal) {
  return LinkRefusal{.name = std::move(name), .message = std::move(refusal.message), .code = refusal.code};
}

std::string link_display_name(std::string_view link) {
  if (const std::size_t hash = link.find('#'); hash != std::string_view::npos) {
    std::string decoded = text::percent_decode(link.substr(hash + 1));
    if (!text::is_blank(decoded)) return decoded;
  }
  const std::string_view t = text::trim(link);
  const std::size_t sep = t.find("://");
  if (sep == std::string_view::npos) return "?";
  const std::string scheme(text::take_chars(t.substr(0, sep), 16));
  const std::string host = authority_host(t.substr(sep + 3));
  return host.empty() ? scheme + "://\u2026" : scheme + "://" + host;
}

// A repeated key keeps its last value, which differs from WireGuard parameters, where the first
// usable one wins. Keys keep their case here. A key without '=' is stored with an empty value,
// which query_value then reports as absent.
QueryMap parse_query(std::string_view query) {
  QueryMap map;
  // After the final piece start becomes size + 1, which ends the loop; an empty query makes one
  // round and adds nothing.
  for (std::size_t start = 0; start <= query.size();) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view piece = query.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    std::string key = text::percent_decode(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : text::percent_decode(piece.substr(eq + 1));
    map.insert_or_assign(std::move(key), std::move(value));
  }
  return map;
}

// An empty value counts as missing, so "sni=" falls back to the default just as if it were not
// there. The result is a view into the map, which must outlive it and keep the entry unchanged.
std::optional<std::string_view> query_value(const QueryMap& query, std::string_view key) {
  const auto it = query.find(key);
  if (it == query.end() || it->second.empty()) return std::nullopt;
  return std::string_view(it->second);
}

// Removes the square brackets around an IPv6 literal, so "[::1]" becomes "::1". A host that is
// empty after that is reported as absent.
std::optional<std::string> link_host(const url::Url& u) {
  if (!u.host) return std::nullopt;
  std::string host = text::percent_decode(*u.host);
  std::string_view h = host;
  while (h.starts_with('[')) h.remove_prefix(1);
  while (h.ends_with(']')) h.remove_suffix(1);
  if (h.empty()) return std::nullopt;
  return std::string(h);
}

// Evens out documents that write the same member as text or as a number: both 443 and "443" come
// back as "443". Missing members, other types and a non-object parent give an empty string, so
// callers need one test only.
std::string json_field_text(const json::Value& value, std::string_view key) {
  if (!value.is_object()) return {};
  const auto it = value.find(key);
  if (it == value.end()) return {};
  if (it->is_string()) return std::string(text::trim(it->get_ref<const std::string&>()));
  if (it->is_number()) return it->dump();
  return {};
}

// Each call returns the result for one meaningful line, or nothing once the text is used up. The
// position is advanced before the line is parsed, so a refused line does not stop the ones after
// it.
std::optional<LinkResult> PastedLinks::next() {
  while (!done_) {
    const std::size_t nl = rest_.find('\n');
    std::string_view line = rest_.substr(0, nl);
    // The last line may lack a newline. Setting done_ lets it be processed in this round and ends
    // the loop in the next.
    if (nl == std::string_view::npos) {
      done_ = true;
      rest_ = {};
    } else {
      rest_.remove_prefix(nl + 1);
    }
    line = text::trim(line);
    while (line.starts_with(kBom)) line.remove_prefix(kBom.size());
    if (line.empty() || line.starts_with('#') || line.starts_with("//")) continue;
    // A web address points to a list of nodes and not to a single one, so it gets its own refusal
    // code, with the host as its name.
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
  // `input` and the views taken from it may point into `repaired`, which is why that string is
  // declared outside this block.
  if (!text::is_valid_utf8(input)) {
    repaired = text::to_valid_utf8(input);
    input = repaired;
  }
  const std::string_view link = text::trim(input);
  const std::size_t sep = link.find("://");
  if (sep == std::string_view::npos) return refuse(link_display_name(link), unknown_format());
  const std::string scheme = text::ascii_lower(link.substr(0, sep));
  if (scheme == "vless" || scheme == "trojan") return parse_vless_or_trojan(link, scheme);
  if (scheme == "vmess") return parse_vmess(link);
  if (scheme == "ss") return parse_shadowsocks(link);
  if (scheme == "hy2" || scheme == "hysteria2") return parse_hysteria2(link);
  if (scheme == "wg" || scheme == "wireguard") return parse_wireguard_link(link);
  // This scheme is refused without looking at its payload.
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

// `protocol` must be the lower-case scheme, as it is written into the outbound and decides the
// layout of the settings. Credential, host, port and stream options are checked in that order, and
// the first one missing names the refusal.
LinkResult parse_vless_or_trojan(std::string_view link, std::string_view protocol) {
  link = text::trim(link);
  const auto u = url::parse(link);
  if (!u)
    return refuse(link_display_name(link), RefusalCode::invalid_link,
                  fmt::format("некорректная ссылка: {}", url::describe(u.error())));
  std::string credential = url_credential(*u);
  if (credential.empty())
    return refuse(link_display_name(link), RefusalCode::incomplete, "нет идентификатора пользователя");
  std::optional<std::string> host = link_host(*u);
  if (!host) return refuse(link_display_name(link), RefusalCode::incomplete, "нет адреса сервера");
  if (!u->port) return refuse(link_display_name(link), RefusalCode::incomplete, "нет порта");
  const std::uint16_t port = *u->port;
  const QueryMap query = parse_query(u->query.value_or(""));

  const bool vless = protocol == "vless";
  // The protocols differ in their default: without a security parameter vless gets "none" and
  // trojan gets "tls". The host serves as server name when the link gives none.
  auto stream = stream_settings_from_query(query, vless ? "none" : "tls", *host);
  if (!stream) return refuse(link_display_name(link), std::move(stream.error()));

  json::Value outbound = {{"protocol", protocol}, {"streamSettings", std::move(*stream)}};
  if (vless) {
    json::Value user = {{"id", credential}, {"encryption", query_value(query, "encryption").value_or("none")}};
    if (auto flow = query_value(query, "flow")) user["flow"] = *flow;
    // The brace depth matters in nlohmann initialisers: a list of pairs that start with a string
    // becomes an object, another list an array. So vnext and users are arrays with one object
    // each, and removing a pair of braces would change the shape.
    outbound["settings"] = {{"vnext", {{{"address", *host}, {"port", port}, {"users", {std::move(user)}}}}}};
  } else {
    outbound["settings"] = {{"servers", {{{"address", *host}, {"port", port}, {"password", credential}}}}};
  }
  // Port 0 or 1 and the unspecified addresses are placeholders, reported elsewhere.
  if (port > 1 && *host != "::" && *host != "0.0.0.0" && xray::outbound_plaintext_to_public(outbound))
    return refuse(link_display_name(link), RefusalCode::unsupported_option,
                  fmt::format("{} без TLS к публичному адресу: тип защиты none в Xray 26 не поддерживается",
                              vless ? "VLESS" : "Trojan"));
  return build_node(fragment_text(*u), protocol, std::move(*host), port, credential, std::move(outbound));
}

// Expects base64 of a JSON object. Its member names are translated to the parameter names that
// other links use, so stream_settings_from_query can serve this format too. Refusals after the
// JSON has been read carry the name from the document, even if that is empty.
LinkResult parse_vmess(std::string_view link) {
  link = text::trim(link);
  const std::size_t sep = link.find("://");
  std::string_view body = sep == std::string_view::npos ? link : link.substr(sep + 3);
  body = body.substr(0, body.find('#'));
  const auto bytes = decode_base64_lenient(body);
  if (!bytes)
    return refuse(link_display_name(link), RefusalCode::invalid_json,
                  "vmess: поддерживается только формат v2rayN (base64 JSON)");
  // The last argument turns exceptions off, so a syntax error shows up as a discarded value.
  const json::Value doc = json::Value::parse(*bytes, nullptr, false);
  if (doc.is_discarded()) return refuse(link_display_name(link), RefusalCode::invalid_json, "vmess: некорректный JSON");

  std::string ps = json_field_text(doc, "ps");
  std::string address = json_field_text(doc, "add");
  const std::string id = json_field_text(doc, "id");
  const auto port = parse_unsigned(json_field_text(doc, "port"), 65535);
  if (!port) return refuse(std::move(ps), RefusalCode::invalid_link, "vmess: некорректный порт");
  if (address.empty() || id.empty()) return refuse(std::move(ps), RefusalCode::incomplete, "vmess: нет адреса или id");

  QueryMap query;
  // The left side is the JSON member, the right side the query key. Note the shift: "net" supplies
  // the transport under "type", while the member "type" supplies "headerType".
  const std::pair<const char*, const char*> kCopied[] = {{"net", "type"},  {"type", "headerType"}, {"host", "host"},
                                                         {"path", "path"}, {"tls", "security"},    {"sni", "sni"},
                                                         {"alpn", "alpn"}, {"fp", "fp"}};
  for (const auto& [member, key] : kCopied)
    if (std::string v = json_field_text(doc, member); !v.empty()) query[key] = std::move(v);
  // For grpc this format reuses general members: the path holds the service name and the header
  // type holds the mode. They are copied to the keys that the grpc branch reads.
  if (query_value(query, "type") == "grpc") {
    if (auto path = query_value(query, "path")) query["serviceName"] = std::string(*path);
    if (query_value(query, "headerType") == "multi") query["mode"] = "multi";
  }
  auto stream = stream_settings_from_query(query, "none", address);
  if (!stream) return refuse(std::move(ps), std::move(stream.error()));

  // A missing or unreadable "aid" counts as 0 and does not fail the link.
  const std::uint32_t alter_id = parse_unsigned(json_field_text(doc, "aid"), 0xFFFFFFFFu).value_or(0);
  std::string security = json_field_text(doc, "scy");
  if (security.empty()) security = "auto";
  json::Value user = {{"id", id}, {"alterId", alter_id}, {"security", std::move(security)}};
  json::Value outbound = {
      {"protocol", "vmess"},
      {"settings", {{"vnext", {{{"address", address}, {"port", *port}, {"users", {std::move(user)}}}}}}},
      {"streamSettings", std::move(*stream)}};
  return build_node(ps, "vmess", std::move(address), static_cast<std::uint16_t>(*port), id, std::move(outbound));
}

// ---- stream settings from link parameters ----

namespace {
// Far deeper than any real xhttp option; the tree's copies and writers recurse once per level.
constexpr int kMaxExtraDepth = 64;
}  // namespace

// Items are trimmed and empty ones dropped, so "h2, ,http/1.1" gives two entries, and text without
// content gives an empty list.
std::vector<std::string> split_list(std::string_view text_in, char separator) {
  std::vector<std::string> out;
  for (std::size_t start = 0;;) {
    const std::size_t at = text_in.find(separator, start);
    const std::string_view piece =
        text::trim(text_in.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Three parameter names can carry the certificate pin, and the first non-empty one in this order
// wins. Colons are removed and the digits lower-cased, so "AB:CD" is stored as "abcd". The hash is
// not checked for length or digits here.
void apply_cert_pin_params(const QueryMap& query, json::Value& tls_settings) {
  std::optional<std::string_view> pin = query_value(query, "pcs");
  if (!pin) pin = query_value(query, "pinSHA256");
  if (!pin) pin = query_value(query, "pinnedPeerCertSha256");
  if (pin) {
    std::string digits;
    for (char c : *pin)
      if (c != ':') digits += c;
    tls_settings["pinnedPeerCertSha256"] = text::ascii_lower(digits);
  }
  if (auto vcn = query_value(query, "vcn")) tls_settings["verifyPeerCertByName"] = *vcn;
}

// Builds the streamSettings object: one member for the transport, one for the security, and a
// settings member for each where needed. The transport is examined first, so a link with both
// parts unusable reports the transport. `fallback_server_name` is used only for tls.
std::expected<json::Value, Refusal> stream_settings_from_query(const QueryMap& query,
                                                               std::string_view default_security,
                                                               std::string_view fallback_server_name) {
  // Several spellings lead to one network name, for example "tcp" and "raw" to "raw". Everything
  // below tests `network`, not `type`.
  const std::string type = text::ascii_lower(query_value(query, "type").value_or("tcp"));
  std::string network;
  if (type == "tcp" || type == "raw") network = "raw";
  else if (type == "ws" || type == "websocket") network = "ws";
  else if (type == "grpc" || type == "gun") network = "grpc";
  else if (type == "httpupgrade") network = "httpupgrade";
  else if (type == "xhttp" || type == "splithttp") network = "xhttp";
  else if (type == "kcp" || type == "mkcp") network = "kcp";
  else if (type == "http" || type == "h2")
    return refused(RefusalCode::unsupported_option, "транспорт h2 удалён из Xray");
  else if (type == "quic") return refused(RefusalCode::unsupported_option, "транспорт quic удалён из Xray");
  else return refused(RefusalCode::unsupported_option, fmt::format("неизвестный транспорт {}", type));

  const std::string security = text::ascii_lower(query_value(query, "security").value_or(default_security));
  const std::string host(query_value(query, "host").value_or(""));
  const std::optional<std::string_view> path = query_value(query, "path");
  auto param = [&query](std::string_view key) { return std::string(query_value(query, key).value_or("")); };

  json::Value stream = {{"network", network}, {"security", security}};
  // Plain raw transport needs no settings of its own, so rawSettings is written only for the http
  // header. There the path may be a list: "/a,/b" gives two paths, and a missing one gives "/".
  if (network == "raw") {
    if (query_value(query, "headerType") == "http") {
      json::Value request = {{"path", path ? json::Value(split_list(*path, ',')) : json::Value::array({"/"})}};
      if (!host.empty()) request["headers"] = {{"Host", split_list(host, ',')}};
      stream["rawSettings"] = {{"header", {{"type", "http"}, {"request", std::move(request)}}}};
    }
  } else if (network == "ws" || network == "httpupgrade") {
    // The member name is put together from the network, giving wsSettings or httpupgradeSettings.
    stream[network + "Settings"] = {{"path", path.value_or("/")}, {"host", host}};
  } else if (network == "grpc") {
    // The service name falls back to the path and then to an empty text.
    json::Value grpc = {{"serviceName", query_value(query, "serviceName").value_or(path.value_or(""))},
                        {"multiMode", query_value(query, "mode") == "multi"}};
    if (auto authority = query_value(query, "authority")) grpc["authority"] = *authority;
    stream["grpcSettings"] = std::move(grpc);
  } else if (network == "xhttp") {
    json::Value xhttp = {
        {"path", path.value_or("/")}, {"host", host}, {"mode", query_value(query, "mode").value_or("auto")}};
    if (auto extra = query_value(query, "extra")) {
      // The value stays in the tree, whose copies and writers recurse: refuse hostile nesting.
      bool too_deep = false;
      // The parser calls this for each event with the current nesting depth. Once the limit has
      // been passed the flag stays set and each later call returns false, so the parser discards
      // what follows.
      const json::Value::parser_callback_t depth_guard = [&too_deep](int depth, json::Value::parse_event_t,
                                                                     json::Value&) {
        too_deep = too_deep || depth > kMaxExtraDepth;
        return !too_deep;
      };
      json::Value parsed = json::Value::parse(*extra, depth_guard, false);
      // The flag is tested besides the parse result, so the refusal does not depend on what the
      // parser returns after values were dropped.
      if (too_deep || parsed.is_discarded() || !parsed.is_object())
        return refused(RefusalCode::invalid_link, "xhttp: некорректный параметр extra");
      xhttp["extra"] = std::move(parsed);
    }
    stream["xhttpSettings"] = std::move(xhttp);
  } else if (network == "kcp") {
    json::Value kcp = {{"header", {{"type", query_value(query, "headerType").value_or("none")}}}};
    if (auto seed = query_value(query, "seed")) kcp["seed"] = *seed;
    stream["kcpSettings"] = std::move(kcp);
  }

  if (security == "tls") {
    // The server name is searched in the order "sni", "peer", "host" and finally the caller's
    // fallback. With sni missing and host=cdn.example the name is cdn.example, even if the server
    // address is different.
    std::string server_name(query_value(query, "sni").value_or(query_value(query, "peer").value_or("")));
    if (server_name.empty()) server_name = host.empty() ? std::string(fallback_server_name) : host;
    json::Value tls = {{"serverName", std::move(server_name)}};
    if (auto fp = query_value(query, "fp")) tls["fingerprint"] = *fp;
    if (auto alpn = query_value(query, "alpn")) tls["alpn"] = split_list(*alpn, ',');
    apply_cert_pin_params(query, tls);
    stream["tlsSettings"] = std::move(tls);
  } else if (security == "none" || security.empty()) {
    // The security text can be empty only if the caller's default is; it is then written as "none"
    // as well.
    stream["security"] = "none";
  } else if (security == "reality") {
    // The public key is the one field reality cannot do without. The fingerprint defaults to
    // "chrome", and the others are written as empty texts. The server name does not fall back to
    // the host or address here, unlike for tls.
    const auto pbk = query_value(query, "pbk");
    if (!pbk) return refused(RefusalCode::incomplete, "reality: нет публичного ключа (pbk)");
    json::Value reality = {{"serverName", param("sni")},
                           {"fingerprint", query_value(query, "fp").value_or("chrome")},
                           {"publicKey", *pbk},
                           {"shortId", param("sid")},
                           {"spiderX", param("spx")}};
    if (auto pqv = query_value(query, "pqv")) reality["mldsa65Verify"] = *pqv;
    stream["realitySettings"] = std::move(reality);
  } else {
    return refused(RefusalCode::unsupported_option, fmt::format("неизвестный тип защиты {}", security));
  }
  return stream;
}

}  // namespace links

// ---- Shadowsocks and Hysteria2 ----

namespace links {
namespace {

constexpr std::string_view kSsPlugin = "ss: плагины (obfs/v2ray-plugin) не поддерживаются";

// Returns an empty view if the text has no "://".
std::string_view after_scheme(std::string_view link) {
  const std::size_t sep = link.find("://");
  return sep == std::string_view::npos ? std::string_view{} : link.substr(sep + 3);
}

}  // namespace

// The transport is fixed to raw without security. The password is passed on as the credential, so
// the encryption method plays no part in the node identifier.
Node shadowsocks_outbound(std::string_view name_text, std::string host, std::uint16_t port, std::string_view method,
                          std::string_view password) {
  json::Value outbound = {
      {"protocol", "shadowsocks"},
      {"settings", {{"servers", {{{"address", host}, {"port", port}, {"method", method}, {"password", password}}}}}},
      {"streamSettings", {{"network", "raw"}, {"security", "none"}}}};
  return build_node(name_text, "shadowsocks", std::move(host), port, password, std::move(outbound));
}

// Handles three layouts: method and password in clear before '@', the same pair as base64 before
// '@', and a single base64 text that covers everything including the server. An '@' after the
// scheme separates the first two from the third.
LinkResult parse_shadowsocks(std::string_view link) {
  link = text::trim(link);
  const std::string name_text = link_fragment(link);
  const std::string_view body = link.substr(0, link.find('#'));
  const std::string_view rest = after_scheme(body);

  if (rest.find('@') != std::string_view::npos) {
    const auto u = url::parse(body);
    if (!u) return refuse(link_display_name(link), RefusalCode::other, fmt::format("ss: {}", url::describe(u.error())));
    if (query_value(parse_query(u->query.value_or("")), "plugin"))
      return refuse(link_display_name(link), RefusalCode::unsupported_option, std::string(kSsPlugin));
    std::optional<std::string> host = link_host(*u);
    if (!host) return refuse(link_display_name(link), RefusalCode::incomplete, "ss: нет адреса");
    if (!u->port) return refuse(link_display_name(link), RefusalCode::incomplete, "ss: нет порта");
    const std::string user = text::percent_decode(u->username);
    std::string userinfo;
    if (!u->password.empty()) {
      return shadowsocks_outbound(name_text, std::move(*host), *u->port, user, text::percent_decode(u->password));
    } else if (auto decoded = decode_base64_lenient(user)) {
      userinfo = text::to_valid_utf8(*decoded);
      if (userinfo.find(':') == std::string::npos)
        return refuse(link_display_name(link), RefusalCode::incomplete, "ss: нет пароля");
    } else if (user.find(':') != std::string::npos) {
      userinfo = user;
    } else {
      return refuse(link_display_name(link), RefusalCode::invalid_link, "ss: некорректный userinfo");
    }
    // Both branches that get here have made sure of a colon. The first one splits, so a password
    // may contain more: "m:pa:ss" gives method "m" and password "pa:ss".
    const std::size_t colon = userinfo.find(':');
    return shadowsocks_outbound(name_text, std::move(*host), *u->port, std::string_view(userinfo).substr(0, colon),
                                std::string_view(userinfo).substr(colon + 1));
  }

  const std::size_t q = rest.find('?');
  const std::string_view payload = rest.substr(0, q);
  if (q != std::string_view::npos && query_value(parse_query(rest.substr(q + 1)), "plugin"))
    return refuse(link_display_name(link), RefusalCode::unsupported_option, std::string(kSsPlugin));
  const auto bytes = decode_base64_lenient(payload);
  if (!bytes) return refuse(link_display_name(link), RefusalCode::invalid_link, "ss: некорректный base64");
  // The views below point into this string, which has to live until the outbound has been built.
  const std::string decoded = text::to_valid_utf8(*bytes);
  const std::string_view plain = text::trim(decoded);
  // The last '@' and the first ':' are the split points, so the password may contain both
  // characters. In "m:p@ss@host:8388" the password is "p@ss" and the server "host:8388".
  const std::size_t at = plain.rfind('@');
  if (at == std::string_view::npos) return refuse(link_display_name(link), RefusalCode::incomplete, "ss: нет адреса");
  const std::string_view userinfo = plain.substr(0, at);
  std::string_view server = plain.substr(at + 1);
  const std::size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos)
    return refuse(link_display_name(link), RefusalCode::incomplete, "ss: нет пароля");
  while (server.ends_with('/')) server.remove_suffix(1);
  auto endpoint = wireguard::split_endpoint(server);
  if (!endpoint) return refuse(link_display_name(link), RefusalCode::incomplete, "ss: нет адреса или порта");
  return shadowsocks_outbound(name_text, std::move(endpoint->host), endpoint->port, userinfo.substr(0, colon),
                              userinfo.substr(colon + 1));
}

LinkResult parse_hysteria2(std::string_view link) {
  link = text::trim(link);
  const std::size_t sep = link.find("://");
  if (sep == std::string_view::npos) return refuse(link_display_name(link), unknown_format());
  const std::string_view rest = link.substr(sep + 3);
  const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, authority_end);
  const std::string_view remainder = rest.substr(authority_end);
  const std::size_t at = authority.rfind('@');
  std::string_view server = at == std::string_view::npos ? authority : authority.substr(at + 1);
  // Other clients list extra ports ("443,8443") or a range ("20000-30000"); the first port serves.
  server = server.substr(0, server.find(','));
  std::string rebuilt(link.substr(0, sep + 3));
  if (at != std::string_view::npos) rebuilt.append(authority.substr(0, at + 1));
  const std::size_t colon = server.rfind(':');
  // Only text after the last colon is tested for '-', so hyphens in a host name without a port are
  // left alone. For a bare "[::1]" the tail is "1]", which has no hyphen either.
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
  // Here a missing port is not an error and becomes 443, while the vless and trojan parser refuses
  // the link.
  const std::uint16_t port = u->port.value_or(443);
  const QueryMap query = parse_query(u->query.value_or(""));

  // TLS is always on for this protocol, and the server name falls back from "sni" to "peer" to the
  // host. The "h3" list is a default that the link's own alpn replaces as a whole.
  json::Value tls = {{"serverName", query_value(query, "sni").value_or(query_value(query, "peer").value_or(*host))},
                     {"alpn", {"h3"}}};
  if (auto alpn = query_value(query, "alpn")) tls["alpn"] = split_list(*alpn, ',');
  apply_cert_pin_params(query, tls);
  json::Value stream = {{"network", "hysteria"},
                        {"security", "tls"},
                        {"tlsSettings", std::move(tls)},
                        {"hysteriaSettings", {{"version", 2}, {"auth", auth}}}};
  if (auto obfs = query_value(query, "obfs")) {
    if (*obfs != "salamander")
      return refuse(link_display_name(link), RefusalCode::unsupported_option,
                    fmt::format("hysteria2: обфускация {} не поддерживается", *obfs));
    const auto password = query_value(query, "obfs-password");
    if (!password) return refuse(link_display_name(link), RefusalCode::incomplete, "hysteria2: нет obfs-password");
    stream["finalmask"] = {
        {"udp", json::Value::array({{{"type", "salamander"}, {"settings", {{"password", *password}}}}})}};
  }
  json::Value outbound = {{"protocol", "hysteria"},
                          {"settings", {{"version", 2}, {"address", *host}, {"port", port}}},
                          {"streamSettings", std::move(stream)}};
  // Both spellings of the scheme give the protocol "hysteria", so the same server gets the same
  // identifier under either.
  return build_node(fragment_text(*u), "hysteria", std::move(*host), port, auth, std::move(outbound));
}

// ---- WireGuard links ----

std::optional<LinkParam> next_wireguard_link_param(std::string_view& query) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // Shortening the view first guarantees progress, even if the piece turns out to be empty.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    LinkParam param;
    // Decoding happens before the filter, so an encoded underscore (%5F) is removed like a literal
    // one.
    for (char c : text::ascii_lower(text::percent_decode(piece.substr(0, eq))))
      if (c != '_' && c != '-') param.key += c;
    if (eq != std::string_view::npos) param.value = text::percent_decode(piece.substr(eq + 1));
    return param;
  }
  return std::nullopt;
}

// Blank matches are passed over, so in "pk=&privatekey=K" the second parameter supplies the value.
std::optional<std::string> wireguard_link_param(const std::vector<LinkParam>& params,
                                                std::initializer_list<std::string_view> aliases) {
  for (const LinkParam& p : params) {
    if (std::ranges::find(aliases, p.key) == aliases.end()) continue;
    const std::string_view value = text::trim(p.value);
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

// The endpoint is used as a name only if an '@' set it apart from the user information and it has
// 1 to 64 characters.
std::string wireguard_refusal_name(std::string_view name_part, std::string_view endpoint, bool had_userinfo) {
  if (!text::is_blank(name_part)) return std::string(name_part);
  const std::size_t chars = text::char_count(endpoint);
  if (had_userinfo && chars >= 1 && chars <= 64) return std::string(endpoint);
  return "WireGuard";
}

// Values outside the range, such as 500 or 9001, count as not given, and the link is still
// accepted.
std::optional<std::uint16_t> link_mtu(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  const auto n = parse_unsigned(*value, 65535);
  if (!n || *n < 576 || *n > 9000) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

std::optional<std::uint8_t> next_reserved_byte(std::string_view piece) {
  const auto n = parse_unsigned(text::trim(piece), 255);
  if (!n) return std::nullopt;
  return static_cast<std::uint8_t>(*n);
}

std::expected<std::array<std::uint8_t, 3>, Refusal> parse_reserved(std::string_view value) {
  constexpr std::string_view kThreeBytes = "reserved — это ровно три байта (например 1,2,3)";
  std::vector<std::uint8_t> bytes;
  if (value.find(',') != std::string_view::npos) {
    for (std::size_t start = 0;;) {
      const std::size_t comma = value.find(',', start);
      // When no comma is left, npos is passed as the length, which takes the rest of the text.
      const auto b = next_reserved_byte(value.substr(start, comma == std::string_view::npos ? comma : comma - start));
      if (!b) return refused(RefusalCode::invalid_link, "некорректный reserved");
      bytes.push_back(*b);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  } else if (auto decoded = decode_base64_lenient(value)) {
    bytes.assign(decoded->begin(), decoded->end());
  }
  // Covers both forms: "1,2" has too few bytes, and base64 that failed to decode has none.
  if (bytes.size() != 3) return refused(RefusalCode::other, std::string(kThreeBytes));
  return std::array<std::uint8_t, 3>{bytes[0], bytes[1], bytes[2]};
}

// A parameter counts only if its value has an effect, so a link that lists these names with
// neutral values is still accepted.
bool has_amnezia_params(const std::vector<LinkParam>& params) {
  return std::ranges::any_of(params, [](const LinkParam& p) {
    return wireguard::is_amnezia_param(p.key) && !wireguard::is_ignored_amnezia_param(p.key, p.value);
  });
}

// Collects the parameters first and then fills the record field by field. User information takes
// precedence over a private key in the query. Keys, address lists and reserved bytes fail the link
// when malformed, while keepalive and MTU are simply left unset.
LinkResult parse_wireguard_link(std::string_view link) {
  link = text::trim(link);
  // WireGuard nodes carry no description; only the name part is kept.
  const std::string name_part = split_server_description(link_fragment(link)).name;
  const std::string_view rest = after_scheme(link.substr(0, link.find('#')));
  const std::size_t q = rest.find('?');
  std::string_view server = rest.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view{} : rest.substr(q + 1);
  while (server.ends_with('/')) server.remove_suffix(1);
  // The last '@' is used, so an earlier one stays in the user information.
  const std::size_t at = server.rfind('@');
  const std::string userinfo =
      at == std::string_view::npos ? std::string() : text::percent_decode(server.substr(0, at));
  const std::string_view endpoint_text = at == std::string_view::npos ? server : server.substr(at + 1);
  std::vector<LinkParam> params;
  while (auto p = next_wireguard_link_param(query)) params.push_back(std::move(*p));

  // Captures by reference, so each refusal gets its name from the pieces split above without
  // repeating them.
  auto fail = [&](Refusal refusal) {
    return refuse(wireguard_refusal_name(name_part, endpoint_text, at != std::string_view::npos), std::move(refusal));
  };
  auto endpoint = wireguard::split_endpoint(endpoint_text);
  if (!endpoint) return fail({RefusalCode::incomplete, "нет адреса или порта сервера"});

  wireguard::WireguardConf conf;
  std::optional<std::string> private_key =
      userinfo.empty() ? wireguard_link_param(params, {"privatekey", "secretkey", "pk"}) : userinfo;
  if (!private_key) return fail({RefusalCode::incomplete, "нет приватного ключа"});
  auto key = wireguard::normalize_key(*private_key, "приватный ключ");
  if (!key) return fail(std::move(key.error()));
  conf.private_key = std::move(*key);

  wireguard::WireguardPeer peer;
  const auto public_key = wireguard_link_param(params, {"publickey", "peerpublickey", "peerpk", "pbk"});
  if (!public_key) return fail({RefusalCode::incomplete, "нет publickey (ключа сервера)"});
  key = wireguard::normalize_key(*public_key, "publickey");
  if (!key) return fail(std::move(key.error()));
  peer.public_key = std::move(*key);
  if (const auto psk = wireguard_link_param(params, {"presharedkey", "psk"})) {
    key = wireguard::normalize_key(*psk, "presharedkey");
    if (!key) return fail(std::move(key.error()));
    peer.preshared_key = std::move(*key);
  }
  if (const auto allowed = wireguard_link_param(params, {"allowedips"}))
    if (auto r = wireguard::parse_address_list(*allowed, peer.allowed_ips); !r) return fail(std::move(r.error()));
  if (const auto keepalive = wireguard_link_param(params, {"keepalive", "persistentkeepalive"}))
    peer.keepalive = wireguard::parse_number_or_off(*keepalive);

  const auto address = wireguard_link_param(params, {"address", "localaddress", "ip"});
  if (!address) return fail({RefusalCode::incomplete, "нет address (адреса клиента в туннеле)"});
  if (auto r = wireguard::parse_address_list(*address, conf.addresses); !r) return fail(std::move(r.error()));
  const auto mtu = wireguard_link_param(params, {"mtu"});
  // The view refers to the string held by `mtu`, which lives until the end of the function.
  conf.mtu = link_mtu(mtu ? std::optional<std::string_view>(*mtu) : std::nullopt);
  if (const auto reserved = wireguard_link_param(params, {"reserved"})) {
    auto bytes = parse_reserved(*reserved);
    if (!bytes) return fail(std::move(bytes.error()));
    conf.reserved = *bytes;
  }
  if (has_amnezia_params(params)) return fail({RefusalCode::amnezia, std::string(wireguard::AMNEZIA_REFUSAL)});

  peer.endpoint = std::move(*endpoint);
  conf.peers.push_back(std::move(peer));
  // The conversion takes the first peer's endpoint as the server, so it must see only a record
  // that this check returned.
  auto checked = wireguard::check_required_wireguard_fields(std::move(conf));
  if (!checked) return fail(std::move(checked.error()));
  return wireguard::convert_wireguard_conf(*checked, name_part);
}

}  // namespace links
