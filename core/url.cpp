/*
 * Parses, normalises and writes URLs with non-special schemes, following the WHATWG URL standard.
 * Parsing cleans the input, then moves one index forward through scheme, authority, path, query
 * and fragment, percent-encoding each part with its own set as it is stored. Serialising can
 * therefore join the stored parts without encoding them again. The IPv6 parser and writer serve
 * both bracketed hosts and the standalone address normaliser. The first error ends the parse, and
 * no partial URL is returned.
 */
#include "core/url.hpp"

#include <array>
#include <vector>

namespace url {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The standard's percent-encode sets, each a superset of the one before it. Bytes of
// multi-byte UTF-8 sequences are above U+007E and always encoded, which makes encoding byte
// by byte the same as the standard's UTF-8 percent-encode.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// '%' is in none of the sets, so escapes already in the input are kept: "%20" does not become
// "%2520".
bool in_set(unsigned char b, EncodeSet set) {
  if (b < 0x20 || b > 0x7E) return true;
  const char c = static_cast<char>(b);
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_set(b, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(b, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(b, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= ']') || c == '|';
  }
  return true;
}

void percent_encode_append(std::string& out, std::string_view s, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : s) {
    // `char` may be signed; without the cast a byte above 0x7F could give a negative index into
    // kHex.
    const auto b = static_cast<unsigned char>(c);
    if (in_set(b, set)) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
}

std::string percent_encode(std::string_view s, EncodeSet set) {
  std::string out;
  out.reserve(s.size());
  percent_encode_append(out, s, set);
  return out;
}

// '%' is not listed, so an opaque host may contain percent escapes.
bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

using Ipv6 = std::array<std::uint16_t, 8>;

// The standard's IPv6 parser, embedded IPv4 included.
std::optional<Ipv6> parse_ipv6(std::string_view in) {
  // Pieces are filled from the left. `compress` remembers the piece index at which "::" stood, or
  // -1, and the tail is moved to the right end once the length is known.
  Ipv6 address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  // Reading past the end gives -1, which no byte can equal, so the look-ahead below needs no
  // bounds checks.
  const auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };

  if (at(p) == ':') {
    // A leading ':' is valid only as the first half of "::".
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(p) != -1) {
    if (piece_index == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would leave the lengths of both gaps undecided.
      if (compress != -1) return std::nullopt;
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // At most four hex digits are taken; a fifth is then neither ':' nor the end, and the address
    // is refused below.
    while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex were the first decimal number of an IPv4 tail, so step back
      // and read them again as decimal.
      p -= static_cast<std::size_t>(length);
      // An IPv4 tail fills two pieces, so it can start no later than piece 6.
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
        address[static_cast<std::size_t>(piece_index)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece_index)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      // The four numbers were read up to the end of the input, and `piece_index` has already moved
      // past both pieces.
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single ':' at the end, as in "1:", has no piece after it.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[static_cast<std::size_t>(piece_index)] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    // The pieces after "::" move to the end by swapping with zeros, last one first. For "::1",
    // `compress` is 1 and `piece_index` 2, so one swap exchanges pieces 1 and 7.
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece_index)],
                address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    // Without "::", all eight pieces must be written out.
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
    // The strict comparison keeps the first of two equally long runs, and the starting length of 1
    // leaves a lone zero piece written as "0".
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
      // After an earlier piece its ':' is already written, so one more completes "::"; at the very
      // start both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    const unsigned v = a[static_cast<std::size_t>(i)];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (v >> shift) & 0xF;
      // Leading zeros are dropped, but the last digit is always written, so that a zero piece
      // gives "0".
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
  return percent_encode(in, EncodeSet::C0Control);
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

// Each dot may be written as "%2e" in either case, so ".%2E" and "%2e." count too.
bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  if (s.size() == 4 && s[0] == '.') return s[1] == '%' && s[2] == '2' && ascii_lower(s[3]) == 'e';
  if (s.size() == 4 && s[3] == '.') return s[0] == '%' && s[1] == '2' && ascii_lower(s[2]) == 'e';
  return s.size() == 6 && s[0] == '%' && s[1] == '2' && ascii_lower(s[2]) == 'e' && s[3] == '%' &&
         s[4] == '2' && ascii_lower(s[5]) == 'e';
}

// Removes leading and trailing C0 controls and spaces, and every tab and newline.
std::string preprocess(std::string_view input) {
  std::size_t begin = 0, end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i)
    if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') out += input[i];
  return out;
}

// Path state: segments separated by '/', ending at '?', '#' or the end.
std::size_t parse_path(std::string_view in, std::size_t p, std::vector<std::string>& path) {
  std::string buffer;
  for (;; ++p) {
    // A separate flag is needed because a NUL byte may also occur inside the text, where it is
    // encoded as "%00".
    const bool end = p >= in.size();
    const char c = end ? '\0' : in[p];
    if (end || c == '/' || c == '?' || c == '#') {
      if (is_double_dot(buffer)) {
        if (!path.empty()) path.pop_back();
        // A dot segment at the end leaves an empty segment, which keeps the final slash: "/a/.."
        // becomes "/" and "/a/." becomes "/a/".
        if (c != '/') path.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (c != '/') path.emplace_back();
      } else {
        path.push_back(std::move(buffer));
      }
      // After a move the string's content is unspecified, so it is cleared before the next
      // segment.
      buffer.clear();
      if (c != '/') return p;
    } else {
      percent_encode_append(buffer, std::string_view(&c, 1), EncodeSet::Path);
    }
  }
}

}  // namespace

std::string_view describe(ParseError e) {
  switch (e) {
    case ParseError::EmptyHost: return "empty host";
    case ParseError::InvalidPort: return "invalid port number";
    case ParseError::InvalidIpv6Address: return "invalid IPv6 address";
    case ParseError::InvalidDomainCharacter: return "invalid domain character";
    case ParseError::RelativeUrlWithoutBase: return "relative URL without a base";
    case ParseError::SpecialScheme: return "special schemes are not supported";
  }
  return "invalid URL";
}

// The comparison is exact, so the scheme must already be in lower case, as `parse` makes it.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::expected<Url, ParseError> parse(std::string_view input) {
  const std::string in = preprocess(input);
  Url u;

  // Scheme: an ASCII letter, then letters, digits, '+', '-', '.', then ':'.
  std::size_t p = 0;
  if (in.empty() || !is_ascii_alpha(in[0])) return std::unexpected(ParseError::RelativeUrlWithoutBase);
  while (p < in.size() && (is_ascii_alpha(in[p]) || is_ascii_digit(in[p]) || in[p] == '+' || in[p] == '-' ||
                           in[p] == '.'))
    u.scheme += ascii_lower(in[p++]);
  if (p >= in.size() || in[p] != ':') return std::unexpected(ParseError::RelativeUrlWithoutBase);
  ++p;
  // In the standard, special schemes have rules of their own for backslashes, hosts and default
  // ports, which the steps below do not apply.
  if (is_special(u.scheme)) return std::unexpected(ParseError::SpecialScheme);

  std::vector<std::string> path;
  if (p < in.size() && in[p] == '/') {
    ++p;
    if (p < in.size() && in[p] == '/') {
      ++p;
      // Authority: up to the first '/', '?' or '#'; the last '@' ends the user information.
      std::size_t end = p;
      while (end < in.size() && in[end] != '/' && in[end] != '?' && in[end] != '#') ++end;
      std::string_view authority = std::string_view(in).substr(p, end - p);
      if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        // Taking the last '@' leaves earlier ones in the user information, where they are encoded:
        // "a@b@h" gives the username "a%40b" and the host "h". The first ':' splits off the
        // password, so any later ':' belongs to it.
        const std::string_view userinfo = authority.substr(0, at);
        const std::size_t colon = userinfo.find(':');
        u.username = percent_encode(userinfo.substr(0, colon), EncodeSet::Userinfo);
        if (colon != std::string_view::npos)
          u.password = percent_encode(userinfo.substr(colon + 1), EncodeSet::Userinfo);
        authority = authority.substr(at + 1);
        if (authority.empty()) return std::unexpected(ParseError::EmptyHost);
      }
      // Host up to the first ':' outside brackets, then the port.
      bool inside_brackets = false;
      std::size_t colon = std::string_view::npos;
      for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[') inside_brackets = true;
        if (authority[i] == ']') inside_brackets = false;
        // The colons of "[::1]:443" inside the brackets belong to the address; the one after them
        // starts the port.
        if (authority[i] == ':' && !inside_brackets) {
          colon = i;
          break;
        }
      }
      const std::string_view host_text = authority.substr(0, colon);
      if (colon != std::string_view::npos && host_text.empty()) return std::unexpected(ParseError::EmptyHost);
      auto host = parse_opaque_host(host_text);
      if (!host) return std::unexpected(host.error());
      u.host = std::move(*host);
      if (colon != std::string_view::npos) {
        const std::string_view port_text = authority.substr(colon + 1);
        std::uint32_t port = 0;
        for (char c : port_text) {
          if (!is_ascii_digit(c)) return std::unexpected(ParseError::InvalidPort);
          port = port * 10 + static_cast<std::uint32_t>(c - '0');
          // Checked after each digit, so a long run of digits cannot overflow `port`.
          if (port > 65535) return std::unexpected(ParseError::InvalidPort);
        }
        if (!port_text.empty()) u.port = static_cast<std::uint16_t>(port);
      }
      p = end;
      // Path start: a '/' here begins the first segment.
      if (p < in.size() && in[p] == '/') p = parse_path(in, p + 1, path);
    } else {
      p = parse_path(in, p, path);
    }
  } else {
    u.opaque_path = true;
    std::size_t end = p;
    while (end < in.size() && in[end] != '?' && in[end] != '#') ++end;
    // Dot segments stay as written here, because an opaque path has no hierarchy.
    u.path = percent_encode(std::string_view(in).substr(p, end - p), EncodeSet::C0Control);
    p = end;
  }
  if (!u.opaque_path)
    for (const std::string& segment : path) u.path += "/" + segment;

  if (p < in.size() && in[p] == '?') {
    // `find` returns npos when there is no '#', and the minimum turns that into the end of the
    // input.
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
  if (u.query) out += "?" + *u.query;
  if (u.fragment) out += "#" + *u.fragment;
  return out;
}

std::optional<std::string> normalize_ipv6(std::string_view text) {
  const auto address = parse_ipv6(text);
  if (!address) return std::nullopt;
  return serialize_ipv6(*address);
}

}  // namespace url
