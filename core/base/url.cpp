/*
 * Parses absolute URLs by the rules of the WHATWG URL standard and writes them back as text. parse
 * cleans the input, reads the scheme and then splits: web schemes go to parse_special, where the
 * host becomes a domain or an IP address in normal form, while other schemes keep an opaque host
 * or an opaque path. Both routes share the helpers for user information, port, path and IPv6.
 * Parts are percent-encoded as they are stored in Url, so serialize only joins them and must not
 * encode again.
 */
#include "core/base/url.hpp"

#include <unicode/uidna.h>
#include "core/base/text.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

namespace url {
namespace {

// Plain comparisons keep these tests free of the locale and defined for negative char values,
// unlike the functions of <cctype>.
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The standard's percent-encode sets, each a superset of the one before it. Bytes of
// multi-byte UTF-8 sequences are above U+007E and always encoded, which makes encoding byte
// by byte the same as the standard's UTF-8 percent-encode.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

constexpr bool in_set(unsigned char b, EncodeSet set) {
  // Controls, DEL and bytes beyond ASCII belong to every set. '%' belongs to none, so an escape
  // already in the input, such as "%20", passes through unchanged and is not encoded twice.
  if (b < 0x20 || b > 0x7E) return true;
  const char c = static_cast<char>(b);
  switch (set) {
    case EncodeSet::C0Control: return false;
    case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    // '#' is in this set but not in Fragment, and '`' is in Fragment but not here.
    case EncodeSet::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery: return in_set(b, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(b, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(b, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= ']') || c == '|';
  }
  return true;
}

// in_set as one table per set, looked up per byte.
using EncodeTable = std::array<bool, 256>;
constexpr EncodeTable encode_table(EncodeSet set) {
  EncodeTable table{};
  for (unsigned b = 0; b < 256; ++b) table[b] = in_set(static_cast<unsigned char>(b), set);
  return table;
}
// percent_encode_append indexes this array by the enum's value, so the order must match EncodeSet,
// and a new set needs its table at the same position.
constexpr std::array<EncodeTable, 6> kEncodeTables = {
    encode_table(EncodeSet::C0Control),    encode_table(EncodeSet::Fragment), encode_table(EncodeSet::Query),
    encode_table(EncodeSet::SpecialQuery), encode_table(EncodeSet::Path),     encode_table(EncodeSet::Userinfo)};

// Runs of bytes outside the set are appended whole.
void percent_encode_append(std::string& out, std::string_view s, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const EncodeTable& table = kEncodeTables[static_cast<std::size_t>(set)];
  // `run` is the start of the bytes not yet copied. For "a b" in the Path set the space at 1
  // flushes "a", adds "%20" and sets `run` to 2; the final append adds "b".
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!table[b]) continue;
    out.append(s.substr(run, i - run));
    const char escape[3] = {'%', kHex[b >> 4], kHex[b & 0xF]};
    out.append(escape, 3);
    run = i + 1;
  }
  out.append(s.substr(run));
}

std::string percent_encode(std::string_view s, EncodeSet set) {
  std::string out;
  out.reserve(s.size());
  percent_encode_append(out, s, set);
  return out;
}

// '%' is not listed, so an opaque host may contain one; is_forbidden_domain_code_point adds it for
// web hosts.
bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

using Ipv6 = std::array<std::uint16_t, 8>;

// The standard's IPv6 parser, embedded IPv4 included.
std::optional<Ipv6> parse_ipv6(std::string_view in) {
  Ipv6 address{};
  int piece_index = 0;
  // The piece index just after the "::", or -1 while none has been seen. It also makes a second
  // "::" an error.
  int compress = -1;
  std::size_t p = 0;
  // Answers -1 past the end, so the code below can look ahead without separate bounds checks.
  const auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };

  // A leading colon is valid only as part of "::". The gap counts as one piece here, and the final
  // step widens it.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(p) != -1) {
    if (piece_index == 8) return std::nullopt;
    // The separator after a piece was consumed with that piece, so a colon at this point is the
    // second one of a "::".
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // Four hex digits at most make a piece; a fifth is then neither ':' nor the end and fails
    // below.
    while (length < 4 && at(p) != -1 && text::hex_digit_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(text::hex_digit_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits before the dot were read as hexadecimal, so the position goes back to read them
      // again as decimal.
      p -= static_cast<std::size_t>(length);
      // An embedded IPv4 address fills two pieces, so it can start at piece 6 at the latest.
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return std::nullopt;
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two numbers share a piece: 192 then 168 gives 0xC0 * 0x100 + 0xA8 = 0xC0A8. The index
        // moves on after the second and the fourth number.
        address[static_cast<std::size_t>(piece_index)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece_index)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end has no piece after it, so "1:" is absent, while "1::" goes round
      // the loop once more.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[static_cast<std::size_t>(piece_index)] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    // Moves the pieces after "::" to the end and leaves zeros in the gap. For "1::2" the 2 was
    // stored at index 2 and `compress` is 2, so one swap puts it at index 7.
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece_index)],
                address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& a) {
  // The first longest run of two or more zero pieces is written as "::".
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[static_cast<std::size_t>(j)] == 0) ++j;
    // Starting at length 1 keeps a lone zero piece written as "0", and the strict comparison keeps
    // the first of two equal runs.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // The piece before has already written its colon, so one more completes "::"; at the very
      // start both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    const unsigned v = a[static_cast<std::size_t>(i)];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (v >> shift) & 0xF;
      if (d != 0 || started || shift == 0) {
        out += kHex[d];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  return out;
}

// Host parser with isOpaque set (non-special schemes).
std::expected<std::string, ParseError> parse_opaque_host(std::string_view in) {
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']' || in.size() < 2) return std::unexpected(ParseError::InvalidIpv6Address);
    const auto address = parse_ipv6(in.substr(1, in.size() - 2));
    if (!address) return std::unexpected(ParseError::InvalidIpv6Address);
    return "[" + serialize_ipv6(*address) + "]";
  }
  for (char c : in)
    if (is_forbidden_host_code_point(c)) return std::unexpected(ParseError::InvalidDomainCharacter);
  // An opaque host is neither lower-cased nor mapped to Punycode; its non-ASCII bytes turn into
  // escapes. An empty host passes and stays empty.
  return percent_encode(in, EncodeSet::C0Control);
}

// Moves the user information before the authority's last '@' into `u`; false when there is none.
bool take_userinfo(std::string_view& authority, Url& u) {
  // The last '@' counts, so earlier ones belong to the user information: "a@b@host" gives the
  // username "a%40b".
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string_view userinfo = authority.substr(0, at);
  // Only the first colon separates name and password; "u:p:q" gives the password "p%3Aq". Without
  // a colon substr takes the whole text as the name.
  const std::size_t colon = userinfo.find(':');
  u.username = percent_encode(userinfo.substr(0, colon), EncodeSet::Userinfo);
  if (colon != std::string_view::npos) u.password = percent_encode(userinfo.substr(colon + 1), EncodeSet::Userinfo);
  authority = authority.substr(at + 1);
  return true;
}

// The first ':' outside brackets, which ends the host.
std::size_t port_colon(std::string_view authority) {
  // Colons inside an IPv6 literal do not count: in "[::1]:443" the answer is 5.
  bool inside_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') inside_brackets = true;
    if (authority[i] == ']') inside_brackets = false;
    if (authority[i] == ':' && !inside_brackets) return i;
  }
  return std::string_view::npos;
}

// The digits after the colon; absent without a colon or digits.
std::expected<std::optional<std::uint16_t>, ParseError> parse_port(std::string_view authority, std::size_t colon) {
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view port_text = authority.substr(colon + 1);
  std::uint32_t port = 0;
  for (char c : port_text) {
    if (!is_ascii_digit(c)) return std::unexpected(ParseError::InvalidPort);
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps `port` far from overflow however long the text is. Leading
    // zeros pass, so "0080" is 80.
    if (port > 65535) return std::unexpected(ParseError::InvalidPort);
  }
  if (port_text.empty()) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// Escaped dots count as dots. The callers pass segments that are already encoded, which works
// because the Path set leaves '.' and '%' alone.
bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

// Accepts "..", the half-escaped forms ".%2e" and "%2e.", and "%2e%2e", with the hex letter in
// either case.
bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  if (s.size() == 4 && s[0] == '.') return s[1] == '%' && s[2] == '2' && ascii_lower(s[3]) == 'e';
  if (s.size() == 4 && s[3] == '.') return s[0] == '%' && s[1] == '2' && ascii_lower(s[2]) == 'e';
  return s.size() == 6 && s[0] == '%' && s[1] == '2' && ascii_lower(s[2]) == 'e' && s[3] == '%' && s[4] == '2' &&
         ascii_lower(s[5]) == 'e';
}

// Removes leading and trailing C0 controls and spaces, and every tab and newline; the text itself
// when nothing inside needs removing, else a copy in `storage`.
std::string_view preprocess(std::string_view input, std::string& storage) {
  // The result points into `input` or `storage`, so both must outlive it. Spaces inside the text
  // stay and are left to the later steps.
  std::size_t begin = 0, end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  const std::string_view trimmed = input.substr(begin, end - begin);
  if (trimmed.find('\t') == std::string_view::npos && trimmed.find('\n') == std::string_view::npos &&
      trimmed.find('\r') == std::string_view::npos)
    return trimmed;
  storage.reserve(trimmed.size());
  for (char c : trimmed)
    if (c != '\t' && c != '\n' && c != '\r') storage += c;
  return storage;
}

// Path state: segments separated by '/' (and '\\' in special URLs), ending at '?', '#' or the end.
std::size_t parse_path(std::string_view in, std::size_t p, std::vector<std::string>& path, bool special = false) {
  std::string buffer;
  for (;; ++p) {
    const bool end = p >= in.size();
    // A real NUL byte in the text is also '\0', so the tests below rely on `end` and not on `c` to
    // find the end.
    const char c = end ? '\0' : in[p];
    const bool slash = !end && (c == '/' || (special && c == '\\'));
    if (end || slash || c == '?' || c == '#') {
      if (is_double_dot(buffer)) {
        // A ".." at the root has nothing to remove and is dropped, so a path cannot climb above
        // its start.
        if (!path.empty()) path.pop_back();
        // A dot segment that ends the path leaves an empty segment, which keeps the final slash:
        // "/a/b/.." becomes "/a/".
        if (!slash) path.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (!slash) path.emplace_back();
      } else {
        // An empty segment is kept, so "a//b" has three. When nothing at all is left to read, one
        // empty segment is still added, which gives a web URL without a path the path "/".
        path.push_back(std::move(buffer));
      }
      buffer.clear();
      // Answers the position of '?' or '#', or the size of the text, where the caller goes on with
      // query and fragment.
      if (!slash) return p;
    } else {
      // The run up to the next delimiter at once.
      std::size_t run_end = p + 1;
      while (run_end < in.size() && in[run_end] != '/' && !(special && in[run_end] == '\\') && in[run_end] != '?' &&
             in[run_end] != '#')
        ++run_end;
      percent_encode_append(buffer, in.substr(p, run_end - p), EncodeSet::Path);
      // The loop's own increment then lands on the delimiter.
      p = run_end - 1;
    }
  }
}

// ---- web schemes ----

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// One part of an IPv4 text: decimal, "0x" hexadecimal or "0" octal; absent when invalid.
// Values past 2^32 are clamped, which keeps them out of range without overflow.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    radix = 16;
    in.remove_prefix(2);
  } else if (in.size() >= 2 && in[0] == '0') {
    // A lone "0" does not get here and stays decimal. "010" is 8 and "09" is absent, as 9 is no
    // octal digit. A bare "0x" has no digits left and reads as 0.
    radix = 8;
    in.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : in) {
    const int digit = text::hex_digit_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = std::min<std::uint64_t>(value * radix + static_cast<unsigned>(digit), 1ULL << 40);
  }
  return value;
}

// The result has at least one part, even for an empty text, so callers may use back() without a
// check. Adjacent dots give an empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

bool ends_in_number(std::string_view domain) {
  std::vector<std::string_view> parts = split_dots(domain);
  // One trailing dot is ignored, so "1.2.3.4." still counts as a number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Digits alone are enough, even where parse_ipv4_number would refuse them. A host ending in "09"
  // is therefore reported as a bad IPv4 address and does not pass as a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  std::vector<std::string_view> parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  // Each part but the last stands for exactly one byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  if (numbers.back() >= (1ULL << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// UTS #46 ToASCII as the standard calls it: non-transitional, CheckBidi and CheckJoiners on,
// CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength off.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(
      uidna_openUTS46(
          UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
          &status),
      uidna_close);
  if (U_FAILURE(status) || domain.size() > INT32_MAX / 4) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t length = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                                                out.data(), static_cast<int32_t>(out.size()), &info, &status);
  // `status` tells whether the call itself worked, including whether the buffer was large enough;
  // what is wrong with the name is in `info.errors`.
  if (U_FAILURE(status)) return std::nullopt;
  // ICU reports these length, hyphen and empty-label errors regardless of the options, so they are
  // masked out; any other error refuses the name.
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~kIgnored) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  // A name made only of characters the mapping drops, such as soft hyphens, ends up empty.
  if (out.empty()) return std::nullopt;
  return out;
}

bool is_forbidden_domain_code_point(char c) {
  const auto b = static_cast<unsigned char>(c);
  // Escapes have been decoded once by the time this runs, so a '%' still present, as in "a%zz",
  // makes the domain invalid.
  return is_forbidden_host_code_point(c) || b <= 0x1F || c == '%' || b == 0x7F;
}

struct ParsedHost {
  std::string text;
  HostKind kind;
};

// The order matters: decode the escapes, map to ASCII, check for forbidden characters, then look
// for IPv4. Decoding and mapping can both produce new delimiters, for example '/' from "%2F", so
// an earlier check would miss them.
std::expected<ParsedHost, ParseError> parse_special_host(std::string_view in) {
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']' || in.size() < 2) return std::unexpected(ParseError::InvalidIpv6Address);
    const auto address = parse_ipv6(in.substr(1, in.size() - 2));
    if (!address) return std::unexpected(ParseError::InvalidIpv6Address);
    return ParsedHost{"[" + serialize_ipv6(*address) + "]", HostKind::ipv6};
  }
  std::string decoded;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && text::hex_digit_value(in[i + 1]) >= 0 &&
        text::hex_digit_value(in[i + 2]) >= 0) {
      decoded += static_cast<char>(text::hex_digit_value(in[i + 1]) * 16 + text::hex_digit_value(in[i + 2]));
      i += 2;
    } else {
      decoded += in[i];
    }
  }
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return std::unexpected(ParseError::IdnaError);
  if (std::any_of(ascii->begin(), ascii->end(), is_forbidden_domain_code_point))
    return std::unexpected(ParseError::InvalidDomainCharacter);
  // Runs on the mapped text, so full-width digits are recognised as an IPv4 address too.
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::unexpected(ParseError::InvalidIpv4Address);
    return ParsedHost{std::move(*v4), HostKind::ipv4};
  }
  return ParsedHost{std::move(*ascii), HostKind::domain};
}

// The rest of a web URL after "scheme:": slashes or backslashes, authority, path, query, fragment.
std::expected<Url, ParseError> parse_special(std::string_view in, std::size_t p, Url u) {
  while (p < in.size() && (in[p] == '/' || in[p] == '\\')) ++p;
  std::size_t end = p;
  while (end < in.size() && in[end] != '/' && in[end] != '\\' && in[end] != '?' && in[end] != '#') ++end;
  std::string_view authority = in.substr(p, end - p);
  // The answer is not needed: with or without user information, an empty host fails below.
  take_userinfo(authority, u);
  // Looked up after the user information is gone, as its own colon would otherwise be taken for
  // the port's.
  const std::size_t colon = port_colon(authority);
  const std::string_view host_text = authority.substr(0, colon);
  if (host_text.empty()) return std::unexpected(ParseError::EmptyHost);
  auto host = parse_special_host(host_text);
  if (!host) return std::unexpected(host.error());
  u.host = std::move(host->text);
  u.host_kind = host->kind;
  auto port = parse_port(authority, colon);
  if (!port) return std::unexpected(port.error());
  if (*port != default_port(u.scheme)) u.port = *port;
  p = end;
  std::vector<std::string> path;
  // Skips the slash that starts the path. parse_path adds at least one segment, so the path of a
  // web URL begins with "/".
  if (p < in.size() && (in[p] == '/' || in[p] == '\\')) ++p;
  p = parse_path(in, p, path, true);
  for (const std::string& segment : path) u.path += "/" + segment;
  if (p < in.size() && in[p] == '?') {
    // Without a '#', find answers npos and min turns that into the end of the text. The query is
    // set even when nothing follows the '?', which keeps "h?" distinct from "h".
    const std::size_t query_end = std::min(in.find('#', p + 1), in.size());
    u.query = percent_encode(in.substr(p + 1, query_end - p - 1), EncodeSet::SpecialQuery);
    p = query_end;
  }
  if (p < in.size() && in[p] == '#') u.fragment = percent_encode(in.substr(p + 1), EncodeSet::Fragment);
  return u;
}

}  // namespace

std::string_view describe(ParseError e) {
  // There is no default case, so a compiler can warn when a new ParseError has no text; the last
  // return covers values outside the enum.
  switch (e) {
    case ParseError::EmptyHost: return "empty host";
    case ParseError::InvalidPort: return "invalid port number";
    case ParseError::InvalidIpv6Address: return "invalid IPv6 address";
    case ParseError::InvalidDomainCharacter: return "invalid domain character";
    case ParseError::RelativeUrlWithoutBase: return "relative URL without a base";
    case ParseError::SpecialScheme: return "special schemes are not supported";
    case ParseError::IdnaError: return "invalid international domain name";
    case ParseError::InvalidIpv4Address: return "invalid IPv4 address";
  }
  return "invalid URL";
}

// Expects a lower-case scheme, which parse provides. "file" counts as special here although parse
// refuses it.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::expected<Url, ParseError> parse(std::string_view input) {
  // `in` may point into this buffer, so it has to live until parsing is done.
  std::string storage;
  const std::string_view in = preprocess(input, storage);
  Url u;

  // Scheme: an ASCII letter, then letters, digits, '+', '-', '.', then ':'.
  std::size_t p = 0;
  if (in.empty() || !is_ascii_alpha(in[0])) return std::unexpected(ParseError::RelativeUrlWithoutBase);
  while (p < in.size() &&
         (is_ascii_alpha(in[p]) || is_ascii_digit(in[p]) || in[p] == '+' || in[p] == '-' || in[p] == '.'))
    ++p;
  u.scheme.assign(in.substr(0, p));
  for (char& c : u.scheme) c = ascii_lower(c);
  // A missing colon means there is no scheme. A host with a port does have one by this rule:
  // "localhost:80" parses without error as scheme "localhost" with the opaque path "80".
  if (p >= in.size() || in[p] != ':') return std::unexpected(ParseError::RelativeUrlWithoutBase);
  ++p;
  // Has to come before the is_special test, which is also true for "file" and would send it to
  // parse_special.
  if (u.scheme == "file") return std::unexpected(ParseError::SpecialScheme);
  if (is_special(u.scheme)) return parse_special(in, p, std::move(u));

  std::vector<std::string> path;
  // What follows the colon decides the form: "//" starts an authority, a single "/" a path without
  // a host, and anything else is an opaque path.
  if (p < in.size() && in[p] == '/') {
    ++p;
    if (p < in.size() && in[p] == '/') {
      ++p;
      // Authority: up to the first '/', '?' or '#'; the last '@' ends the user information.
      std::size_t end = p;
      while (end < in.size() && in[end] != '/' && in[end] != '?' && in[end] != '#') ++end;
      std::string_view authority = std::string_view(in).substr(p, end - p);
      if (take_userinfo(authority, u) && authority.empty()) return std::unexpected(ParseError::EmptyHost);
      const std::size_t colon = port_colon(authority);
      const std::string_view host_text = authority.substr(0, colon);
      if (colon != std::string_view::npos && host_text.empty()) return std::unexpected(ParseError::EmptyHost);
      auto host = parse_opaque_host(host_text);
      if (!host) return std::unexpected(host.error());
      u.host = std::move(*host);
      auto port = parse_port(authority, colon);
      if (!port) return std::unexpected(port.error());
      // Schemes handled here have no known default port, so the port is kept as given.
      u.port = *port;
      p = end;
      // Path start: a '/' here begins the first segment.
      if (p < in.size() && in[p] == '/') p = parse_path(in, p + 1, path);
    } else {
      // The first slash is already consumed, so "x:/a/b" gives the segments "a" and "b", and
      // joining them puts the slash back.
      p = parse_path(in, p, path);
    }
  } else {
    u.opaque_path = true;
    std::size_t end = p;
    while (end < in.size() && in[end] != '?' && in[end] != '#') ++end;
    // An opaque path is not split, so dots and slashes have no special meaning, and the small
    // C0Control set leaves even inner spaces as they are.
    u.path = percent_encode(std::string_view(in).substr(p, end - p), EncodeSet::C0Control);
    p = end;
  }
  if (!u.opaque_path)
    for (const std::string& segment : path) u.path += "/" + segment;

  if (p < in.size() && in[p] == '?') {
    const std::size_t end = std::min(in.find('#', p + 1), in.size());
    u.query = percent_encode(std::string_view(in).substr(p + 1, end - p - 1), EncodeSet::Query);
    p = end;
  }
  if (p < in.size() && in[p] == '#')
    u.fragment = percent_encode(std::string_view(in).substr(p + 1), EncodeSet::Fragment);
  return u;
}

std::string serialize(const Url& u) {
  std::string out = u.scheme + ":";
  if (u.host) {
    out += "//";
    if (!u.username.empty() || !u.password.empty()) {
      out += u.username;
      if (!u.password.empty()) out += ":" + u.password;
      out += "@";
    }
    out += *u.host;
    if (u.port) out += ":" + std::to_string(*u.port);
  } else if (!u.opaque_path && u.path.starts_with("//")) {
    out += "/.";  // keeps an empty first segment from reading as an authority
  }
  out += u.path;
  // A query or fragment that is present but empty still writes its mark.
  if (u.query) out += "?" + *u.query;
  if (u.fragment) out += "#" + *u.fragment;
  return out;
}

// Takes and returns the address without brackets: "2001:DB8:0:0::1" becomes "2001:db8::1". Two
// texts for the same address give equal results. A zone suffix such as "%eth0" makes it absent.
std::optional<std::string> normalize_ipv6(std::string_view text) {
  const auto address = parse_ipv6(text);
  if (!address) return std::nullopt;
  return serialize_ipv6(*address);
}

}  // namespace url
