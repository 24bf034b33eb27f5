#include "core/import/links.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <iterator>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "core/base/ascii.hpp"
#include "core/base/codec.hpp"
#include "core/base/ip.hpp"
#include "core/base/json/access.hpp"
#include "core/base/json/reader.hpp"
#include "core/base/swar.hpp"
#include "core/base/text.hpp"
#include "core/import/naming.hpp"
#include "core/import/wireguard.hpp"
#include "core/model/outbound.hpp"

namespace links {

Skipped new_skipped(std::string name, Refusal refusal) {
  return Skipped{.name = std::move(name),
                 .reason = std::move(refusal.message),
                 .code = std::string(refusal_code_name(refusal.code))};
}

Skipped new_link_error(LinkRefusal refusal) {
  return new_skipped(std::move(refusal.name), Refusal{refusal.code, std::move(refusal.message)});
}

LinkResult build_node(std::string_view name_text, std::string_view protocol, std::string address, std::uint16_t port,
                      std::string_view credential, json::Compact outbound, StreamSummary stream) {
  naming::DescriptionSplit described = naming::split_server_description(name_text);
  naming::NameSplit named = naming::split_name_multiplier(described.name);

  LinkResult result{std::in_place};  // the node is built where it is returned
  Node& node = *result;
  node.transport = std::move(stream.network);
  node.security = std::move(stream.security);
  const std::string port_text = std::to_string(port);
  node.id = wireguard::fingerprint_strings(
      {protocol, address, port_text, credential, node.transport, node.security, stream.server_name});
  node.name = named.name.empty() ? address + ":" + port_text : std::move(named.name);
  node.country = std::move(named.country);
  node.multiplier = named.multiplier;
  node.description = std::move(described.description);
  node.protocol = std::string(protocol);
  node.address = std::move(address);
  node.port = port;
  node.outbound = std::move(outbound);
  return result;
}

}  // namespace links

// ---- share links ----

namespace links {
namespace {

constexpr std::string_view kUnknownFormat = "неизвестный формат ссылки";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// JSON decoded from a link may open with one byte order mark, which the reader would refuse.
std::string_view without_bom(std::string_view text) {
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return text;
}

Refusal unknown_format() { return Refusal{RefusalCode::unknown_format, std::string(kUnknownFormat)}; }

}  // namespace

// Outbounds are written straight as compact text, keys in byte order (the order a tree keeps
// them in), with no tree in between: a subscription's thousands of links then cost one block of
// text each. The helpers below write members; a member is preceded by a comma unless it opens
// its object or array.
namespace {

// The outbound text as it is written: a string sized ahead and filled through a cursor, where
// each append to a string would be a call. `take` trims it to what was written.
class TextOut {
 public:
  explicit TextOut(std::size_t size) { text_.resize(size); }
  explicit TextOut(std::string text) : text_(std::move(text)), size_(text_.size()) {}

  // Room for `n` more bytes at the cursor; `advance` moves past those written.
  [[gnu::always_inline]] char* room(std::size_t n) {
    if (text_.size() - size_ < n) [[unlikely]]
      grow(n);
    return text_.data() + size_;
  }
  void advance(std::size_t n) { size_ += n; }

  [[gnu::always_inline]] TextOut& operator+=(char c) {
    *room(1) = c;
    ++size_;
    return *this;
  }
  [[gnu::always_inline]] TextOut& operator+=(std::string_view s) {
    copy_to(room(s.size()), s);
    size_ += s.size();
    return *this;
  }

  // Copies `s` to `p`: most texts here are short enough to move in two overlapping words,
  // which costs less than the library call.
  [[gnu::always_inline]] static void copy_to(char* p, std::string_view s) {
    const std::size_t n = s.size();
    if (n >= 8 && n <= 16) {
      std::uint64_t head, tail;
      std::memcpy(&head, s.data(), 8);
      std::memcpy(&tail, s.data() + n - 8, 8);
      std::memcpy(p, &head, 8);
      std::memcpy(p + n - 8, &tail, 8);
    } else if (n >= 4 && n < 8) {
      std::uint32_t head, tail;
      std::memcpy(&head, s.data(), 4);
      std::memcpy(&tail, s.data() + n - 4, 4);
      std::memcpy(p, &head, 4);
      std::memcpy(p + n - 4, &tail, 4);
    } else if (n < 4) {
      for (std::size_t i = 0; i < n; ++i) p[i] = s[i];
    } else {
      std::memcpy(p, s.data(), n);
    }
  }
  // The last byte written, '\0' before any (the text never holds one: JSON escapes it).
  char back() const { return size_ == 0 ? '\0' : text_[size_ - 1]; }
  std::string take() && {
    text_.resize(size_);
    return std::move(text_);
  }

 private:
  [[gnu::noinline]] void grow(std::size_t n) { text_.resize(std::max(2 * text_.size(), size_ + n)); }

  std::string text_;
  std::size_t size_ = 0;
};

bool needs_comma(const TextOut& out) {
  const char last = out.back();
  return last != '\0' && last != '{' && last != '[' && last != ':';
}

void comma(TextOut& out) {
  if (needs_comma(out)) out += ',';
}

// `key` is a literal name: nothing in it needs escaping.
[[gnu::always_inline]] inline void key(TextOut& out, std::string_view name) {
  const bool separate = needs_comma(out);
  char* p = out.room(name.size() + 4);
  char* const begin = p;
  if (separate) *p++ = ',';
  *p++ = '"';
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  *p++ = '"';
  *p++ = ':';
  out.advance(static_cast<std::size_t>(p - begin));
}

// `value` between quotation marks as it is: nothing in it needs escaping.
[[gnu::always_inline]] inline void quoted(TextOut& out, std::string_view value) {
  char* p = out.room(value.size() + 2);
  *p = '"';
  TextOut::copy_to(p + 1, value);
  p[value.size() + 1] = '"';
  out.advance(value.size() + 2);
}

void string_value(TextOut& out, std::string_view value) {
  if (json::plain_prefix(value) == value.size()) {
    quoted(out, value);
    return;
  }
  std::string escaped;
  json::append_string(escaped, value);
  out += escaped;
}

[[gnu::always_inline]] inline void str(TextOut& out, std::string_view name, std::string_view value) {
  key(out, name);
  string_value(out, value);
}

// A string member whose value is one of this file's own words, which need no escaping.
[[gnu::always_inline]] inline void word(TextOut& out, std::string_view name, std::string_view value) {
  key(out, name);
  quoted(out, value);
}

[[gnu::always_inline]] inline void num(TextOut& out, std::string_view name, std::uint64_t value) {
  key(out, name);
  char* p = out.room(20);
  out.advance(static_cast<std::size_t>(std::to_chars(p, p + 20, value).ptr - p));
}

[[gnu::always_inline]] inline void open(TextOut& out, std::string_view name, char bracket) {
  key(out, name);
  out += bracket;
}

// An object as an array element.
void open_element(TextOut& out) {
  comma(out);
  out += '{';
}

// Calls `f` with each piece of `text_in` split at `separator`, trimmed, empty ones dropped.
template <class F>
void for_each_list_piece(std::string_view text_in, char separator, F&& f) {
  for (std::size_t start = 0;;) {
    const std::size_t at = text_in.find(separator, start);
    const std::string_view piece =
        text::trim(text_in.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (!piece.empty()) f(piece);
    if (at == std::string_view::npos) return;
    start = at + 1;
  }
}

// The pieces of split_list as an array of strings.
void string_list(TextOut& out, std::string_view name, std::string_view text_in, char separator) {
  open(out, name, '[');
  for_each_list_piece(text_in, separator, [&out](std::string_view piece) {
    comma(out);
    string_value(out, piece);
  });
  out += ']';
}

// An outbound is written in one buffer: {"protocol":…,"settings":{ here, then the settings'
// members, then settings_done, the stream settings and the closing brace. `size` is a guess of
// the whole, so the buffer seldom grows.
TextOut outbound_head(std::string_view protocol, std::size_t size) {
  TextOut out(size);
  out += '{';
  word(out, "protocol", protocol);
  open(out, "settings", '{');
  return out;
}

void settings_done(TextOut& out) {
  out += '}';
  key(out, "streamSettings");
}

std::expected<StreamSummary, Refusal> write_stream_settings_to(TextOut& out, const QueryMap& query,
                                                               std::string_view default_security,
                                                               std::string_view fallback_server_name);

LinkResult refuse(std::string name, Refusal refusal) {
  return std::unexpected(new_link_refusal(std::move(name), std::move(refusal)));
}

LinkResult refuse(std::string name, RefusalCode code, std::string message) {
  return refuse(std::move(name), Refusal{code, std::move(message)});
}

// The host part after "://": up to the first '/', '?' or '#', after the last '@', 64 characters.
std::string authority_host(std::string_view after_scheme) {
  std::string_view host = after_scheme.substr(0, after_scheme.find_first_of("/?#"));
  if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  return std::string(text::take_chars(host, 64));
}

std::string fragment_text(const url::Url& u) { return u.fragment ? text::percent_decode(*u.fragment) : std::string(); }

// The percent-decoded text after the first '#'; empty without one.
std::string link_fragment(std::string_view link) {
  const std::size_t hash = link.find('#');
  return hash == std::string_view::npos ? std::string() : text::percent_decode(link.substr(hash + 1));
}

std::string_view query_text(const url::Url& u) { return u.query ? std::string_view(*u.query) : std::string_view(); }

// text::ascii_lower, as a view of the text itself when it has no upper-case letter.
std::string_view lowered(std::string_view text, std::string& storage) {
  if (std::ranges::none_of(text, [](char c) { return c >= 'A' && c <= 'Z'; })) return text;
  storage = text::ascii_lower(text);
  return storage;
}

// Whether any byte is U+0020 or below, eight bytes at a time.
bool has_space_or_control(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8)
    if (swar::below(swar::load(s.data() + i), 0x21) != 0) return true;
  for (; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) <= 0x20) return true;
  return false;
}

// The authority after `start`, up to the first '/', '?' or '#', and where its last '@' is; one
// pass, eight bytes at a time.
struct Authority {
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
      i += swar::first(marks);
    }
    const char c = link[i];
    if (c == '/' || c == '?' || c == '#') {
      found.end = i;
      return found;
    }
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
  if (sep == 0 || sep == std::string_view::npos ||
      !std::ranges::all_of(link.substr(0, sep), [](char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }))
    return std::nullopt;
  // The web schemes' hosts are read by other rules; none is longer than five letters.
  if (sep <= 5) {
    char lowered[5];
    for (std::size_t i = 0; i < sep; ++i) lowered[i] = ascii::lower(link[i]);
    if (url::is_special(std::string_view(lowered, sep))) return std::nullopt;
  }
  const std::size_t start = sep + 3;
  const auto [end, at] = find_authority(link, start);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view authority = link.substr(start, end - start);
  const std::string_view host_port = authority.substr(at + 1);
  const std::size_t colon = host_port.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = host_port.substr(0, colon);
  if (std::ranges::any_of(host, [](char c) { return kRefusedInHost[static_cast<unsigned char>(c)]; }))
    return std::nullopt;
  const std::string_view port_text = host_port.substr(colon + 1);
  std::uint32_t port = 0;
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
  const std::size_t user_colon = userinfo.find(':');
  parts.username = userinfo.substr(0, user_colon);
  if (user_colon != std::string_view::npos) parts.password = userinfo.substr(user_colon + 1);
  std::string_view rest = link.substr(end);
  rest.remove_prefix(std::min(ascii::find_first_of(rest, "?#"), rest.size()));
  if (rest.starts_with('?')) {
    const std::size_t hash = rest.find('#');
    parts.query = rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1);
    rest.remove_prefix(std::min(hash, rest.size()));
  }
  if (rest.starts_with('#')) parts.fragment = rest.substr(1);
  return parts;
}

namespace {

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

// Absent when the host is empty once decoded; brackets are stripped.
std::optional<std::string> decoded_host(std::string_view encoded) {
  std::string host = text::percent_decode(encoded);
  std::string_view h = host;
  while (h.starts_with('[')) h.remove_prefix(1);
  while (h.ends_with(']')) h.remove_suffix(1);
  if (h.empty()) return std::nullopt;
  if (h.size() == host.size()) return host;
  return std::string(h);
}

// The credential of a URL: user name, and ':' with the password when there is one.
std::string url_credential(const url::Url& u) {
  std::string credential = text::percent_decode(u.username);
  if (!u.password.empty()) credential += ":" + text::percent_decode(u.password);
  return credential;
}

}  // namespace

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

void QueryMap::push(std::string_view key, std::string_view value) {
  if (count_ == kIndexed) {
    more_.emplace_back(key, value);
    return;
  }
  std::uint8_t& bucket = buckets_[bucket_of(key)];
  before_[count_] = bucket;
  bucket = static_cast<std::uint8_t>(count_);
  first_[count_++] = {key, value};
}

void QueryMap::add(std::string_view key, std::string value) { push(key, keep(std::move(value))); }

QueryMap parse_query(std::string_view query_in) {
  QueryMap map;
  if (query_in.empty()) return map;
  map.text_ = std::make_unique_for_overwrite<char[]>(query_in.size());
  std::ranges::copy(query_in, map.text_.get());
  map.split(std::string_view(map.text_.get(), query_in.size()));
  return map;
}

QueryMap parse_query_view(std::string_view query) {
  QueryMap map;
  map.split(query);
  return map;
}

namespace {

// What a byte of a query can mean to its split: most bytes mean nothing.
constexpr std::uint8_t kAmpersand = 1, kEquals = 2, kEscape = 3;  // kEscape: '%' or beyond ASCII
constexpr std::array<std::uint8_t, 256> kQueryByteKind = [] {
  std::array<std::uint8_t, 256> kinds{};
  kinds['&'] = kAmpersand;
  kinds['='] = kEquals;
  kinds['%'] = kEscape;
  for (std::size_t b = 0x80; b < 256; ++b) kinds[b] = kEscape;
  return kinds;
}();

}  // namespace

void QueryMap::split(std::string_view query) {
  if (query.empty()) return;
  // Most pieces decode to themselves and stay views of the query.
  auto decoded = [this](std::string_view piece) {
    if (piece.find('%') == std::string_view::npos && text::is_valid_utf8(piece)) return piece;
    return keep(text::percent_decode(piece));
  };
  for (std::size_t start = 0; start <= query.size();) {
    // One pass finds the piece's end and '=', and whether anything in it may need decoding.
    std::size_t amp = start;
    std::size_t eq = std::string_view::npos;
    bool plain = true;
    while (amp < query.size()) {
      if (amp + 8 <= query.size()) {
        // Eight bytes at a time up to the first that means anything.
        const std::uint64_t w = swar::load(query.data() + amp);
        const std::uint64_t marks =
            swar::equal_to(w, '&') | swar::equal_to(w, '=') | swar::equal_to(w, '%') | swar::beyond_ascii(w);
        if (marks == 0) {
          amp += 8;
          continue;
        }
        amp += swar::first(marks);
      }
      const std::uint8_t kind = kQueryByteKind[static_cast<unsigned char>(query[amp])];
      if (kind == kAmpersand) break;
      if (kind == kEquals && eq == std::string_view::npos) eq = amp - start;
      plain &= kind != kEscape;
      ++amp;
    }
    const std::string_view piece = query.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    const std::string_view key = piece.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    if (plain)
      push(key, value);
    else
      push(decoded(key), eq == std::string_view::npos ? std::string_view{} : decoded(value));
  }
}

std::optional<std::string> link_host(const url::Url& u) {
  if (!u.host) return std::nullopt;
  return decoded_host(*u.host);
}

std::string json_field_text(const json::Value& value, std::string_view key) {
  const json::Value* v = json::member(value, key);
  if (v == nullptr) return {};
  if (const std::string* s = json::string_value(v)) return std::string(text::trim(*s));
  if (v->is_number()) return v->dump();
  return {};
}

std::optional<LinkResult> PastedLinks::next() {
  while (!done_) {
    const std::size_t nl = rest_.find('\n');
    std::string_view line = rest_.substr(0, nl);
    if (nl == std::string_view::npos) {
      done_ = true;
      rest_ = {};
    } else {
      rest_.remove_prefix(nl + 1);
    }
    line = text::trim(line);
    while (line.starts_with(kBom)) line.remove_prefix(kBom.size());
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
    input = repaired;
  }
  const std::string_view link = ascii::trim(input);
  const std::size_t sep = link.find("://");
  if (sep == std::string_view::npos) return refuse(link_display_name(link), unknown_format());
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

LinkResult parse_vless_or_trojan(std::string_view link, std::string_view protocol) {
  link = ascii::trim(link);
  std::expected<url::Url, url::ParseError> u;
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
    out += "}]";
  } else {
    str(out, "password", credential);
    num(out, "port", port);
  }
  out += "}]";
  settings_done(out);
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

LinkResult parse_vmess(std::string_view link) {
  link = text::trim(link);
  const std::size_t sep = link.find("://");
  std::string_view body = sep == std::string_view::npos ? link : link.substr(sep + 3);
  body = body.substr(0, body.find('#'));
  const auto bytes = codec::decode_base64_lenient(body);
  if (!bytes)
    return refuse(link_display_name(link), RefusalCode::invalid_json,
                  "vmess: поддерживается только формат v2rayN (base64 JSON)");
  const auto parsed = json::parse_value(without_bom(*bytes));
  if (!parsed) return refuse(link_display_name(link), RefusalCode::invalid_json, "vmess: некорректный JSON");
  const json::Value& doc = *parsed;

  std::string ps = json_field_text(doc, "ps");
  std::string address = json_field_text(doc, "add");
  const std::string id = json_field_text(doc, "id");
  const auto port = codec::parse_unsigned(json_field_text(doc, "port"), 65535);
  if (!port) return refuse(std::move(ps), RefusalCode::invalid_link, "vmess: некорректный порт");
  if (address.empty() || id.empty()) return refuse(std::move(ps), RefusalCode::incomplete, "vmess: нет адреса или id");

  QueryMap query;
  const std::pair<const char*, const char*> kCopied[] = {
      {"net", "type"},     {"type", "headerType"}, {"host", "host"}, {"path", "path"},
      {"tls", "security"}, {"sni", "sni"},         {"alpn", "alpn"}, {"fp", "fp"}};
  for (const auto& [member, key] : kCopied)
    if (std::string v = json_field_text(doc, member); !v.empty()) query.add(key, std::move(v));
  if (query_value(query, "type") == "grpc") {
    if (auto path = query_value(query, "path")) query.add("serviceName", std::string(*path));
    if (query_value(query, "headerType") == "multi") query.add("mode", "multi");
  }

  const std::uint32_t alter_id = codec::parse_unsigned(json_field_text(doc, "aid"), 0xFFFFFFFFu).value_or(0);
  std::string security = json_field_text(doc, "scy");
  if (security.empty()) security = "auto";
  TextOut out = outbound_head("vmess", 2 * link.size() + 256);
  open(out, "vnext", '[');
  open_element(out);
  str(out, "address", address);
  num(out, "port", *port);
  open(out, "users", '[');
  open_element(out);
  num(out, "alterId", alter_id);
  str(out, "id", id);
  str(out, "security", security);
  out += "}]}]";
  settings_done(out);
  auto stream = write_stream_settings_to(out, query, "none", address);
  if (!stream) return refuse(std::move(ps), std::move(stream.error()));
  out += '}';
  return build_node(ps, "vmess", std::move(address), static_cast<std::uint16_t>(*port), id,
                    json::Compact::from_text(std::move(out).take()), std::move(*stream));
}

// ---- stream settings from link parameters ----

namespace {
// Far deeper than any real xhttp option; the tree's copies recurse once per level.
constexpr int kMaxExtraDepth = 64;

// True when some value lies inside more than `limit` containers (an empty container at the
// limit is within it). The parser already bounds the nesting, so the recursion is short.
bool nested_deeper_than(const json::Value& v, int limit, int depth = 0) {
  if (depth > limit) return true;
  if (!v.is_structured()) return false;
  for (const json::Value& child : v)
    if (nested_deeper_than(child, limit, depth + 1)) return true;
  return false;
}
}  // namespace

std::vector<std::string> split_list(std::string_view text_in, char separator) {
  std::vector<std::string> out;
  for_each_list_piece(text_in, separator, [&out](std::string_view piece) { out.emplace_back(piece); });
  return out;
}

namespace {

// The TLS settings' members from "pinnedPeerCertSha256" on: the certificate pin when the link
// gives one (lower case, colons dropped), `server_name`, and the name to verify the certificate by.
void tls_tail(TextOut& out, const QueryMap& query, std::string_view server_name) {
  std::optional<std::string_view> pin = query_value(query, "pcs");
  if (!pin) pin = query_value(query, "pinSHA256");
  if (!pin) pin = query_value(query, "pinnedPeerCertSha256");
  if (pin) {
    std::string digits;
    for (char c : *pin)
      if (c != ':') digits += c;
    str(out, "pinnedPeerCertSha256", text::ascii_lower(digits));
  }
  str(out, "serverName", server_name);
  if (auto vcn = query_value(query, "vcn")) str(out, "verifyPeerCertByName", *vcn);
}

}  // namespace

std::expected<StreamSummary, Refusal> write_stream_settings(std::string& out, const QueryMap& query,
                                                            std::string_view default_security,
                                                            std::string_view fallback_server_name) {
  TextOut text(std::move(out));
  auto summary = write_stream_settings_to(text, query, default_security, fallback_server_name);
  out = std::move(text).take();
  return summary;
}

namespace {

std::expected<StreamSummary, Refusal> write_stream_settings_to(TextOut& out, const QueryMap& query,
                                                               std::string_view default_security,
                                                               std::string_view fallback_server_name) {
  std::string type_text;
  const std::string_view type = lowered(query_value(query, "type").value_or("tcp"), type_text);
  std::string_view network;
  if (ascii::same(type, "tcp") || ascii::same(type, "raw"))
    network = "raw";
  else if (ascii::same(type, "ws") || ascii::same(type, "websocket"))
    network = "ws";
  else if (ascii::same(type, "grpc") || ascii::same(type, "gun"))
    network = "grpc";
  else if (ascii::same(type, "httpupgrade"))
    network = "httpupgrade";
  else if (ascii::same(type, "xhttp") || ascii::same(type, "splithttp"))
    network = "xhttp";
  else if (ascii::same(type, "kcp") || ascii::same(type, "mkcp"))
    network = "kcp";
  else if (ascii::same(type, "http") || ascii::same(type, "h2"))
    return refused(RefusalCode::unsupported_option, "транспорт h2 удалён из Xray");
  else if (ascii::same(type, "quic"))
    return refused(RefusalCode::unsupported_option, "транспорт quic удалён из Xray");
  else
    return refused(RefusalCode::unsupported_option, fmt::format("неизвестный транспорт {}", type));

  // Whatever refuses the link is settled before anything is written: the transport's, then the
  // security's.
  std::optional<json::Value> extra;
  if (ascii::same(network, "xhttp"))
    if (auto extra_text = query_value(query, "extra")) {
      // The value is read back as a tree, whose copies recurse: refuse hostile nesting.
      auto parsed = json::parse_value(without_bom(*extra_text));
      if (!parsed || !parsed->is_object() || nested_deeper_than(*parsed, kMaxExtraDepth))
        return refused(RefusalCode::invalid_link, "xhttp: некорректный параметр extra");
      extra = std::move(*parsed);
    }
  std::string security_text;
  std::string_view security = lowered(query_value(query, "security").value_or(default_security), security_text);
  if (security.empty()) security = "none";
  if (ascii::same(security, "reality") && !query_value(query, "pbk"))
    return refused(RefusalCode::incomplete, "reality: нет публичного ключа (pbk)");
  if (!ascii::same(security, "tls") && !ascii::same(security, "none") && !ascii::same(security, "reality"))
    return refused(RefusalCode::unsupported_option, fmt::format("неизвестный тип защиты {}", security));

  const std::string_view host = query_value(query, "host").value_or("");
  const std::optional<std::string_view> path = query_value(query, "path");
  auto param = [&query](std::string_view key) { return query_value(query, key).value_or(""); };

  // The transport's own settings member, if any.
  const auto write_transport = [&] {
    if (ascii::same(network, "raw")) {
      if (query_value(query, "headerType") != "http") return;
      open(out, "rawSettings", '{');
      open(out, "header", '{');
      open(out, "request", '{');
      if (!host.empty()) {
        open(out, "headers", '{');
        string_list(out, "Host", host, ',');
        out += '}';
      }
      if (path) {
        string_list(out, "path", *path, ',');
      } else {
        open(out, "path", '[');
        out += "\"/\"]";
      }
      out += '}';
      word(out, "type", "http");
      out += "}}";
    } else if (ascii::same(network, "ws") || ascii::same(network, "httpupgrade")) {
      open(out, ascii::same(network, "ws") ? "wsSettings" : "httpupgradeSettings", '{');
      str(out, "host", host);
      str(out, "path", path.value_or("/"));
      out += '}';
    } else if (ascii::same(network, "grpc")) {
      open(out, "grpcSettings", '{');
      if (auto authority = query_value(query, "authority")) str(out, "authority", *authority);
      key(out, "multiMode");
      out += query_value(query, "mode") == "multi" ? "true" : "false";
      str(out, "serviceName", query_value(query, "serviceName").value_or(path.value_or("")));
      out += '}';
    } else if (ascii::same(network, "xhttp")) {
      open(out, "xhttpSettings", '{');
      if (extra) {
        key(out, "extra");
        out += json::write_compact(*extra);
      }
      str(out, "host", host);
      str(out, "mode", query_value(query, "mode").value_or("auto"));
      str(out, "path", path.value_or("/"));
      out += '}';
    } else if (ascii::same(network, "kcp")) {
      open(out, "kcpSettings", '{');
      open(out, "header", '{');
      str(out, "type", query_value(query, "headerType").value_or("none"));
      out += '}';
      if (auto seed = query_value(query, "seed")) str(out, "seed", *seed);
      out += '}';
    }
  };

  StreamSummary summary{.network = std::string(network), .security = std::string(security), .server_name = {}};
  // "realitySettings", "security" and "tlsSettings", those present.
  const auto write_security = [&] {
    if (ascii::same(security, "tls")) {
      const std::optional<std::string_view> sni = query_value(query, "sni");
      std::string_view server_name = sni ? *sni : query_value(query, "peer").value_or("");
      if (server_name.empty()) server_name = host.empty() ? fallback_server_name : host;
      word(out, "security", security);
      open(out, "tlsSettings", '{');
      if (auto alpn = query_value(query, "alpn")) string_list(out, "alpn", *alpn, ',');
      if (auto fp = query_value(query, "fp")) str(out, "fingerprint", *fp);
      tls_tail(out, query, server_name);
      out += '}';
      summary.server_name = server_name;
    } else if (ascii::same(security, "reality")) {
      open(out, "realitySettings", '{');
      str(out, "fingerprint", query_value(query, "fp").value_or("chrome"));
      if (auto pqv = query_value(query, "pqv")) str(out, "mldsa65Verify", *pqv);
      str(out, "publicKey", param("pbk"));
      const std::string_view server_name = param("sni");
      str(out, "serverName", server_name);
      str(out, "shortId", param("sid"));
      str(out, "spiderX", param("spx"));
      out += '}';
      word(out, "security", security);
      summary.server_name = server_name;
    } else {
      word(out, "security", "none");
    }
  };

  // Members in byte order: grpc, httpupgrade and kcp settings sort before "network", raw
  // settings between it and the security members, ws and xhttp settings after them.
  const bool transport_first =
      ascii::same(network, "grpc") || ascii::same(network, "httpupgrade") || ascii::same(network, "kcp");
  const bool transport_last = ascii::same(network, "ws") || ascii::same(network, "xhttp");
  out += '{';
  if (transport_first) write_transport();
  word(out, "network", network);
  if (!transport_first && !transport_last) write_transport();
  write_security();
  if (transport_last) write_transport();
  out += '}';
  return summary;
}

}  // namespace

}  // namespace links

// ---- Shadowsocks and Hysteria2 ----

namespace links {
namespace {

constexpr std::string_view kSsPlugin = "ss: плагины (obfs/v2ray-plugin) не поддерживаются";

std::string_view after_scheme(std::string_view link) {
  const std::size_t sep = link.find("://");
  return sep == std::string_view::npos ? std::string_view{} : link.substr(sep + 3);
}

}  // namespace

LinkResult shadowsocks_outbound(std::string_view name_text, std::string host, std::uint16_t port,
                                std::string_view method, std::string_view password) {
  TextOut out = outbound_head("shadowsocks", 160 + host.size() + method.size() + password.size());
  open(out, "servers", '[');
  open_element(out);
  str(out, "address", host);
  str(out, "method", method);
  str(out, "password", password);
  num(out, "port", port);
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
    const std::string user = text::percent_decode(u->username);
    std::string userinfo;
    if (!u->password.empty()) {
      return shadowsocks_outbound(name_text, std::move(*host), *u->port, user, text::percent_decode(u->password));
    } else if (auto decoded = codec::decode_base64_lenient(user)) {
      userinfo = text::to_valid_utf8(*decoded);
      if (userinfo.find(':') == std::string::npos)
        return refuse(link_display_name(link), RefusalCode::incomplete, "ss: нет пароля");
    } else if (user.find(':') != std::string::npos) {
      userinfo = user;
    } else {
      return refuse(link_display_name(link), RefusalCode::invalid_link, "ss: некорректный userinfo");
    }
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
  const std::uint16_t port = u->port.value_or(443);
  const QueryMap query = parse_query(query_text(*u));

  const auto obfs = query_value(query, "obfs");
  if (obfs && *obfs != "salamander")
    return refuse(link_display_name(link), RefusalCode::unsupported_option,
                  fmt::format("hysteria2: обфускация {} не поддерживается", *obfs));
  const auto obfs_password = query_value(query, "obfs-password");
  if (obfs && !obfs_password)
    return refuse(link_display_name(link), RefusalCode::incomplete, "hysteria2: нет obfs-password");

  TextOut out = outbound_head("hysteria", 2 * link.size() + 256);
  str(out, "address", *host);
  num(out, "port", port);
  num(out, "version", 2);
  settings_done(out);
  out += '{';
  if (obfs) {
    open(out, "finalmask", '{');
    open(out, "udp", '[');
    open_element(out);
    open(out, "settings", '{');
    str(out, "password", *obfs_password);
    out += '}';
    str(out, "type", "salamander");
    out += "}]}";
  }
  open(out, "hysteriaSettings", '{');
  str(out, "auth", auth);
  num(out, "version", 2);
  out += '}';
  word(out, "network", "hysteria");
  word(out, "security", "tls");
  open(out, "tlsSettings", '{');
  if (auto alpn = query_value(query, "alpn")) {
    string_list(out, "alpn", *alpn, ',');
  } else {
    open(out, "alpn", '[');
    out += "\"h3\"]";
  }
  const std::string_view server_name = query_value(query, "sni").value_or(query_value(query, "peer").value_or(*host));
  tls_tail(out, query, server_name);
  out += "}}}";
  // Taken before the host moves: the name may be a view of it.
  StreamSummary summary{.network = "hysteria", .security = "tls", .server_name = std::string(server_name)};
  return build_node(fragment_text(*u), "hysteria", std::move(*host), port, auth,
                    json::Compact::from_text(std::move(out).take()), std::move(summary));
}

// ---- WireGuard links ----

std::optional<LinkParam> next_wireguard_link_param(std::string_view& query) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    LinkParam param;
    for (char c : text::ascii_lower(text::percent_decode(piece.substr(0, eq))))
      if (c != '_' && c != '-') param.key += c;
    if (eq != std::string_view::npos) param.value = text::percent_decode(piece.substr(eq + 1));
    return param;
  }
  return std::nullopt;
}

std::optional<std::string> wireguard_link_param(const std::vector<LinkParam>& params,
                                                std::initializer_list<std::string_view> aliases) {
  for (const LinkParam& p : params) {
    if (std::ranges::find(aliases, p.key) == aliases.end()) continue;
    const std::string_view value = text::trim(p.value);
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

std::string wireguard_refusal_name(std::string_view name_part, std::string_view endpoint, bool had_userinfo) {
  if (!text::is_blank(name_part)) return std::string(name_part);
  const std::size_t chars = text::char_count(endpoint);
  if (had_userinfo && chars >= 1 && chars <= 64) return std::string(endpoint);
  return "WireGuard";
}

std::optional<std::uint16_t> link_mtu(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  const auto n = codec::parse_unsigned(*value, 65535);
  if (!n || *n < 576 || *n > 9000) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

std::optional<std::uint8_t> next_reserved_byte(std::string_view piece) {
  const auto n = codec::parse_unsigned(text::trim(piece), 255);
  if (!n) return std::nullopt;
  return static_cast<std::uint8_t>(*n);
}

std::expected<std::array<std::uint8_t, 3>, Refusal> parse_reserved(std::string_view value) {
  constexpr std::string_view kThreeBytes = "reserved — это ровно три байта (например 1,2,3)";
  std::vector<std::uint8_t> bytes;
  if (value.find(',') != std::string_view::npos) {
    for (std::size_t start = 0;;) {
      const std::size_t comma = value.find(',', start);
      const auto b = next_reserved_byte(value.substr(start, comma == std::string_view::npos ? comma : comma - start));
      if (!b) return refused(RefusalCode::invalid_link, "некорректный reserved");
      bytes.push_back(*b);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  } else if (auto decoded = codec::decode_base64_lenient(value)) {
    bytes.assign(decoded->begin(), decoded->end());
  }
  if (bytes.size() != 3) return refused(RefusalCode::other, std::string(kThreeBytes));
  return std::array<std::uint8_t, 3>{bytes[0], bytes[1], bytes[2]};
}

bool has_amnezia_params(const std::vector<LinkParam>& params) {
  return std::ranges::any_of(params, [](const LinkParam& p) {
    return wireguard::is_amnezia_param(p.key) && !wireguard::is_ignored_amnezia_param(p.key, p.value);
  });
}

LinkResult parse_wireguard_link(std::string_view link) {
  link = text::trim(link);
  // WireGuard nodes carry no description; only the name part is kept.
  const std::string name_part(naming::split_server_description(link_fragment(link)).name);
  const std::string_view rest = after_scheme(link.substr(0, link.find('#')));
  const std::size_t q = rest.find('?');
  std::string_view server = rest.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view{} : rest.substr(q + 1);
  while (server.ends_with('/')) server.remove_suffix(1);
  const std::size_t at = server.rfind('@');
  const std::string userinfo =
      at == std::string_view::npos ? std::string() : text::percent_decode(server.substr(0, at));
  const std::string_view endpoint_text = at == std::string_view::npos ? server : server.substr(at + 1);
  std::vector<LinkParam> params;
  while (auto p = next_wireguard_link_param(query)) params.push_back(std::move(*p));

  auto fail = [&](Refusal refusal) {
    return refuse(wireguard_refusal_name(name_part, endpoint_text, at != std::string_view::npos), std::move(refusal));
  };
  auto endpoint = ip::split_endpoint(endpoint_text);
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
  conf.mtu = link_mtu(mtu ? std::optional<std::string_view>(*mtu) : std::nullopt);
  if (const auto reserved = wireguard_link_param(params, {"reserved"})) {
    auto bytes = parse_reserved(*reserved);
    if (!bytes) return fail(std::move(bytes.error()));
    conf.reserved = *bytes;
  }
  if (has_amnezia_params(params)) return fail({RefusalCode::amnezia, std::string(wireguard::AMNEZIA_REFUSAL)});

  peer.endpoint = std::move(*endpoint);
  conf.peers.push_back(std::move(peer));
  auto checked = wireguard::check_required_wireguard_fields(std::move(conf));
  if (!checked) return fail(std::move(checked.error()));
  return wireguard::convert_wireguard_conf(*checked, name_part);
}

}  // namespace links
