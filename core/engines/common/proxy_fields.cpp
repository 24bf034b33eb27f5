/*
 * Reads loosely written proxy settings from JSON and brings them to one normal form: trimmed text,
 * cipher names, bandwidth in megabits per second, WebSocket path and headers, and TLS fingerprint
 * names. The functions keep no state and mostly report unusable input as an absent value or a
 * default. websocket_request is the largest path: it takes its fields through json_text, and
 * split_early_data cleans the path by calling next_non_early_data_part until the query is used up.
 * hysteria_bandwidth picks the raw text in a form that bandwidth_mbps can parse.
 */
#include "core/engines/common/proxy_fields.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/base/ip.hpp"
#include "core/base/json/access.hpp"
#include "core/base/text.hpp"

namespace proxy_fields {
// A missing key, a value that is not a string and a blank string all give the same absent result,
// so callers can chain fallbacks with value_or.
std::optional<std::string> json_text(const json::Value& object, std::string_view key) {
  const std::string* v = json::string_member(object, key);
  if (v == nullptr) return std::nullopt;
  const std::string_view trimmed = text::trim(*v);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool json_is_set(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::null:
    case json::Value::value_t::discarded: return false;
    case json::Value::value_t::boolean: return value.get<bool>();
    // Any number counts as set, zero included; only false, null and empty strings or containers do
    // not.
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float: return true;
    case json::Value::value_t::string: return !value.get_ref<const std::string&>().empty();
    case json::Value::value_t::binary:
    case json::Value::value_t::array:
    case json::Value::value_t::object: return !value.empty();
  }
  return false;
}

// Without a "users" array the entry itself holds the user's fields. An empty array gives a null
// value, not the entry. The reference points into the caller's JSON when a user or the entry is
// returned.
const json::Value& first_user(const json::Value& entry) {
  if (const json::Value* users = json::array_member(entry, "users")) return json::or_null(json::first_element(users));
  return entry;
}

// Maps aliases to a single spelling; a name not listed passes through in lower case, without being
// checked.
std::string shadowsocks_method(std::string_view method) {
  std::string m = text::ascii_lower(method);
  if (m == "plain") return "none";
  if (m == "xchacha20-poly1305") return "xchacha20-ietf-poly1305";
  if (m == "chacha20-poly1305") return "chacha20-ietf-poly1305";
  return m;
}

// The comparison is case-sensitive, so the text should already be lower-cased, as
// shadowsocks_method leaves it.
std::optional<std::string> not_none(std::optional<std::string> text) {
  if (text && *text == "none") return std::nullopt;
  return text;
}

// "1.5 Gbps" becomes "1.5gbps", splits into 1.5 and "gbps", loses "ps" to leave "gb", and gives
// 1.5 * 1000 = 1500. The case is folded first, so "MB" and "Mb" both count as megabits.
std::optional<std::uint64_t> bandwidth_mbps(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  std::string s = text::ascii_lower(text::trim(*raw));
  std::erase(s, ' ');
  const std::size_t number_end = s.find_first_not_of("0123456789.");
  const std::string_view number_text = std::string_view(s).substr(0, number_end);
  double number = 0;
  const auto [ptr, ec] = std::from_chars(number_text.data(), number_text.data() + number_text.size(), number);
  // The whole numeric run must parse: "1.2.3" stops at the second dot and is refused.
  if (number_text.empty() || ec != std::errc() || ptr != number_text.data() + number_text.size()) return std::nullopt;

  std::string_view unit = std::string_view(s).substr(number_text.size());
  while (unit.ends_with("ps")) unit.remove_suffix(2);
  while (unit.ends_with('/')) unit.remove_suffix(1);
  while (unit.ends_with('s')) unit.remove_suffix(1);
  double factor = 0;
  if (unit.empty() || unit == "b" || unit == "bit") {
    // A bare number is taken as bits per second, so "5000000" gives 5.
    factor = 0.000001;
  } else if (unit == "k" || unit == "kb" || unit == "kbit") {
    factor = 0.001;
  } else if (unit == "m" || unit == "mb" || unit == "mbit") {
    factor = 1;
  } else if (unit == "g" || unit == "gb" || unit == "gbit") {
    factor = 1000;
  } else if (unit == "t" || unit == "tb" || unit == "tbit") {
    factor = 1000000;
  } else {
    return std::nullopt;
  }
  // Zero is refused here, because the minimum of 1 below would otherwise turn it into a real
  // limit.
  if (!(number > 0)) return std::nullopt;
  const double mbps = std::round(number * factor);
  // As a double this constant is 2^64. Converting a value that large to a 64-bit integer is
  // undefined, so it is capped before the cast.
  constexpr double kMax = 18446744073709551615.0;
  if (mbps >= kMax) return std::numeric_limits<std::uint64_t>::max();
  // Small positive speeds do not round away to nothing: "400 kbps" is 0.4, rounds to 0 and is
  // returned as 1.
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(mbps));
}

std::optional<std::string> hysteria_bandwidth(const json::Value& quic_params, std::string_view brutal_key,
                                              const json::Value& hysteria_settings, std::string_view plain_key) {
  const json::Value& brutal = json::member_or_null(quic_params, brutal_key);
  // The brutal key wins over the plain one. A string there is returned untrimmed, even when empty,
  // without trying the fallback; a value that is neither a string nor a non-negative integer falls
  // through to the plain key.
  if (brutal.is_string()) return brutal.get<std::string>();
  if (const auto n = json::non_negative_integer(brutal)) return std::to_string(*n);
  return json_text(hysteria_settings, plain_key);
}

WebSocketRequest websocket_request(const json::Value& settings) {
  WebSocketRequest out{split_early_data(json_text(settings, "path").value_or("/")), json_text(settings, "host"),
                       json::Value::object()};
  const json::Value& raw_headers = json::member_or_null(settings, "headers");
  // The setting's own "host" takes precedence over the "Host" header, which is looked up in that
  // spelling only.
  if (!out.host) out.host = json_text(raw_headers, "Host");
  if (raw_headers.is_object()) {
    // A host header in any case is left out, since the host is carried in its own field; values
    // that are not strings are dropped too.
    for (const auto& [name, value] : raw_headers.items())
      if (value.is_string() && !text::iequals_ascii(name, "host")) out.headers[name] = value;
  }
  return out;
}

// "/ws?ed=2048&x=1" gives the path "/ws?x=1" and the size 2048; "?ed=2048" gives "/" and 2048.
// Without a query the path is returned as it came, with size 0.
EarlyData split_early_data(std::string_view path) {
  const std::size_t q = path.find('?');
  if (q == std::string_view::npos) return {std::string(path), 0};
  std::vector<std::string_view> pieces;
  const std::string_view query = path.substr(q + 1);
  for (std::size_t start = 0;;) {
    const std::size_t amp = query.find('&', start);
    // Empty pieces are kept as well, so a query such as "a&&b" is joined back unchanged.
    pieces.push_back(query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  std::optional<std::uint32_t> size;
  std::vector<std::string> kept;
  std::size_t pos = 0;
  while (auto piece = next_non_early_data_part(pieces, pos, size)) kept.push_back(std::move(*piece));
  EarlyData out{std::string(path.substr(0, q)), size.value_or(0)};
  if (out.path.empty()) out.path = "/";
  if (!kept.empty()) out.path += "?" + fmt::format("{}", fmt::join(kept, "&"));
  return out;
}

// Returns one piece per call and moves `pos` past it, along with any early-data pieces skipped on
// the way. The pieces must stay the same between calls. When "ed" is repeated, the last valid size
// wins.
std::optional<std::string> next_non_early_data_part(std::span<const std::string_view> pieces, std::size_t& pos,
                                                    std::optional<std::uint32_t>& early_data) {
  while (pos < pieces.size()) {
    const std::string_view piece = pieces[pos++];
    if (piece.starts_with("ed=")) {
      // A size that is not a decimal number within 32 bits is not consumed; the piece stays in the
      // path as ordinary text.
      if (const auto size = ip::parse_decimal_field(piece.substr(3), 4294967295u)) {
        early_data = *size;
        continue;
      }
    }
    return std::string(piece);
  }
  return std::nullopt;
}

// A missing name means "chrome", and so does an unknown one. Only "unsafe" and "none" give no
// fingerprint, so an absent result means it was turned off, not that it was unspecified.
std::optional<std::string> utls_fingerprint(const std::optional<std::string>& fingerprint) {
  const std::string name = text::ascii_lower(fingerprint.value_or("chrome"));
  if (name == "unsafe" || name == "none") return std::nullopt;
  for (std::string_view known :
       {"chrome", "firefox", "edge", "safari", "360", "qq", "ios", "android", "random", "randomized"})
    if (name == known) return name;
  return "chrome";
}

}  // namespace proxy_fields
