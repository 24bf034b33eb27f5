/*
 * Turns the text of a DNS server into a checked record, renders such records as text and as engine
 * JSON, and builds and checks raw DNS packets. The parser is the gate: the renderers write a
 * record's host, port and path as they find them, so a record should come from it. Preset rows
 * hold plain texts that go through the same parser when a DoH counterpart is looked up. The packet
 * functions work on bytes alone: the query that was sent must be kept, because a reply is judged
 * against it. There is no mutable shared state.
 */
#include "core/routing/dns.hpp"

#include <algorithm>

#include "core/base/text.hpp"

namespace dns {
namespace {

// Plain ASCII ranges keep the result independent of the locale; an underscore or a non-ASCII byte
// makes the name invalid.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// A name needs at least one dot; every label is non-empty and made of letters, digits and "-".
bool is_valid_host_name(std::string_view host) {
  if (host.find('.') == std::string_view::npos) return false;
  // Counts the characters since the last dot, so "a..b" and ".a.b" fail at a dot, and "a.b." fails
  // at the final check.
  std::size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (is_name_char(c)) {
      ++label;
    } else {
      return false;
    }
  }
  return label > 0;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // The bound is the largest value 16 bits hold, so the cast below loses nothing. Zero is refused
  // by the caller.
  const auto value = ip::parse_decimal_field(text, 65535);
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

}  // namespace

ParseResult parse_dns_server(std::string_view text) {
  const std::string_view t = text::trim(text);
  // The lower-cased copy serves only to recognise the scheme. Host and path are cut from the
  // trimmed original, so a DoH path keeps its case.
  const std::string l = text::ascii_lower(t);

  for (std::string_view dot : {"tls://", "tls+local://", "dot://"})
    if (l.starts_with(dot)) return std::unexpected(error_codes::Code::dns_dot_unsupported);

  DnsKind kind = DnsKind::udp;
  std::uint16_t port = 53;
  std::string_view rest = t;
  if (const std::size_t i = l.find("://"); i != std::string::npos) {
    // A view into the lower-cased copy, which outlives it. The loop below takes "+local" (six
    // characters) off, so "https+local" reads as "https"; the record does not remember the suffix.
    std::string_view scheme = std::string_view(l).substr(0, i);
    while (scheme.ends_with("+local")) scheme.remove_suffix(6);
    if (scheme == "udp") {
      kind = DnsKind::udp;
    } else if (scheme == "tcp") {
      kind = DnsKind::tcp;
    } else if (scheme == "https") {
      kind = DnsKind::doh;
      port = 443;
    } else {
      return std::unexpected(error_codes::Code::dns_invalid);
    }
    rest = t.substr(i + 3);  // ASCII lower-casing keeps byte offsets
  }

  std::string_view path;
  if (const std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
    path = rest.substr(slash);
    rest = rest.substr(0, slash);
  }

  std::string_view host;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::unexpected(error_codes::Code::dns_invalid);
    // For "[2606:4700::1111]:443" the host is the text between the brackets and ":443" remains.
    // With nothing after the bracket the scheme's port stands.
    host = rest.substr(1, close - 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(error_codes::Code::dns_invalid);
      const auto p = parse_port(after.substr(1));
      if (!p) return std::unexpected(error_codes::Code::dns_invalid);
      port = *p;
    }
  } else if (ip::is_literal(rest)) {
    host = rest;  // an unbracketed IPv6 address never carries a port
  } else if (const std::size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    // Reached only after the literal test: split at its last colon, "2606:4700::1111" would become
    // host "2606:4700:" with port 1111.
    host = rest.substr(0, colon);
    const auto p = parse_port(rest.substr(colon + 1));
    if (!p) return std::unexpected(error_codes::Code::dns_invalid);
    port = *p;
  } else {
    host = rest;
  }

  // One check for both the bracketed and the plain form.
  if (port == 0) return std::unexpected(error_codes::Code::dns_invalid);
  const bool literal = ip::is_literal(host);
  if (!literal && !is_valid_host_name(host)) return std::unexpected(error_codes::Code::dns_invalid);

  // Lower-casing the host lets the record's member-wise equality treat "DNS.Example.com" and
  // "dns.example.com" as one server.
  DnsServer server{.host = text::ascii_lower(host), .path = {}, .port = port, .kind = kind};
  if (kind == DnsKind::doh) {
    server.path = path.empty() ? std::string("/dns-query") : std::string(path);
  } else if (!literal) {
    // Covers TCP as well as UDP, despite the code's name.
    return std::unexpected(error_codes::Code::dns_udp_needs_ip);
  }
  return server;
}

ParseResult parse_direct_dns_server(std::string_view text) {
  ParseResult parsed = parse_dns_server(text);
  // Only a DoH server can fail here, since the parser already demands a literal for UDP and TCP.
  // Its own errors pass through unchanged.
  if (parsed && !ip::is_literal(parsed->host)) return std::unexpected(error_codes::Code::dns_direct_needs_ip);
  return parsed;
}

bool dns_server_list_contains(const DnsServer& candidate, std::span<const DnsServer> list) {
  // Equality covers host, path, port and kind, so the same address over UDP and over TCP counts as
  // two servers.
  return std::ranges::find(list, candidate) != list.end();
}

bool is_new_dns_server(const DnsServer& primary, std::span<const DnsServer> list, const DnsServer& candidate) {
  return candidate != primary && !dns_server_list_contains(candidate, list);
}

std::string format_host_port(const DnsServer& server) {
  std::string out;
  // A record's host never includes its port, so a colon in it can only mean IPv6, which needs
  // brackets to keep the port apart.
  if (server.host.find(':') != std::string::npos) {
    out = "[" + server.host + "]";
  } else {
    out = server.host;
  }
  return out + ":" + std::to_string(server.port);
}

std::string doh_url(const DnsServer& server) { return "https://" + format_host_port(server) + server.path; }

std::optional<ip::SocketAddress> dns_server_socket_address(const DnsServer& server) {
  const auto address = ip::parse_address(server.host);
  if (!address) return std::nullopt;
  return ip::SocketAddress{.address = *address, .port = server.port};
}

json::Value xray_dns_server(const DnsServer& server, bool local) {
  json::Value entry = json::Value::object();
  const std::string marker = local ? "+local" : "";
  switch (server.kind) {
    case DnsKind::udp:
      entry["address"] = server.host;
      if (server.port != 53) entry["port"] = server.port;
      break;
    case DnsKind::tcp: entry["address"] = "tcp" + marker + "://" + format_host_port(server); break;
    case DnsKind::doh: entry["address"] = "https" + marker + "://" + format_host_port(server) + server.path; break;
  }
  return entry;
}

DnsServer direct_doh_server(const DnsServer& server) {
  if (server.kind == DnsKind::doh) return server;
  for (const DnsPreset& row : DNS_PRESETS) {
    if (!row.direct) continue;
    const ParseResult parsed = parse_dns_server(row.address);
    if (parsed && parsed->kind == DnsKind::doh && parsed->host == server.host) return *parsed;
  }
  // Dereferenced unchecked, so this text must remain one the parser accepts.
  return *parse_dns_server("https://77.88.8.8/dns-query");
}

namespace {

// Notes shared by the rows below. The table's size is also fixed in the header: an extra row does
// not compile until both are changed, while a missing one leaves an empty row at the end.
constexpr std::string_view kPrivacy = "privacy", kAds = "ads", kFast = "fast", kSafe = "safe", kFamily = "family";
constexpr std::optional<std::string_view> kNone;
constexpr std::string_view kDnsSb = "DNS.SB";

}  // namespace

// Order matters: live switching and the direct-DNS checks walk the rows in this order.
const std::array<DnsPreset, 41> DNS_PRESETS = {{
    {kNone, "cloudflare-doh", "Cloudflare", "https://1.1.1.1/dns-query", false, true},
    {kNone, "cloudflare-udp", "Cloudflare", "1.1.1.1", false, true},
    {kNone, "cloudflare-tcp", "Cloudflare", "tcp://1.1.1.1", false, true},
    {kNone, "google-doh", "Google", "https://8.8.8.8/dns-query", false, true},
    {kNone, "google-udp", "Google", "8.8.8.8", false, true},
    {kNone, "google-tcp", "Google", "tcp://8.8.8.8", false, true},
    {kPrivacy, "quad9-doh", "Quad9", "https://9.9.9.9/dns-query", false, false},
    {kPrivacy, "quad9-udp", "Quad9", "9.9.9.9", false, false},
    {kPrivacy, "quad9-tcp", "Quad9", "tcp://9.9.9.9", false, false},
    {kAds, "adguard-doh", "AdGuard", "https://94.140.14.14/dns-query", false, false},
    {kAds, "adguard-udp", "AdGuard", "94.140.14.14", false, false},
    {kAds, "adguard-tcp", "AdGuard", "tcp://94.140.14.14", false, false},
    {kPrivacy, "dnssb-doh", kDnsSb, "https://185.222.222.222/dns-query", false, false},
    {kPrivacy, "dnssb-udp", kDnsSb, "185.222.222.222", false, false},
    {kPrivacy, "dnssb-tcp", kDnsSb, "tcp://185.222.222.222", false, false},
    {kNone, "opendns-doh", "OpenDNS", "https://208.67.222.222/dns-query", false, true},
    {kNone, "opendns-udp", "OpenDNS", "208.67.222.222", false, true},
    {kNone, "opendns-tcp", "OpenDNS", "tcp://208.67.222.222", false, true},
    {kFast, "yandex-udp", "Яндекс", "77.88.8.8", true, true},
    {kFast, "yandex-doh", "Яндекс", "https://77.88.8.8/dns-query", true, true},
    {kFast, "yandex-tcp", "Яндекс", "tcp://77.88.8.8", true, true},
    {kNone, "cloudflare-direct-doh", "Cloudflare", "https://1.1.1.1/dns-query", true, true},
    {kNone, "google-direct-doh", "Google", "https://8.8.8.8/dns-query", true, true},
    {kNone, "cloudflare-direct-udp", "Cloudflare", "1.1.1.1", true, true},
    {kNone, "google-direct-udp", "Google", "8.8.8.8", true, true},
    {kNone, "cloudflare-direct-tcp", "Cloudflare", "tcp://1.1.1.1", true, true},
    {kNone, "google-direct-tcp", "Google", "tcp://8.8.8.8", true, true},
    {kSafe, "yandex-safe-udp", "Яндекс Безопасный", "77.88.8.88", true, false},
    {kSafe, "yandex-safe-doh", "Яндекс Безопасный", "https://77.88.8.88/dns-query", true, false},
    {kSafe, "yandex-safe-tcp", "Яндекс Безопасный", "tcp://77.88.8.88", true, false},
    {kFamily, "yandex-family-udp", "Яндекс Семейный", "77.88.8.7", true, false},
    {kFamily, "yandex-family-doh", "Яндекс Семейный", "https://77.88.8.7/dns-query", true, false},
    {kFamily, "yandex-family-tcp", "Яндекс Семейный", "tcp://77.88.8.7", true, false},
    {kPrivacy, "quad9-direct-doh", "Quad9", "https://9.9.9.9/dns-query", true, false},
    {kPrivacy, "quad9-direct-udp", "Quad9", "9.9.9.9", true, false},
    {kAds, "adguard-direct-doh", "AdGuard", "https://94.140.14.14/dns-query", true, false},
    {kAds, "adguard-direct-udp", "AdGuard", "94.140.14.14", true, false},
    {kPrivacy, "dnssb-direct-doh", kDnsSb, "https://185.222.222.222/dns-query", true, false},
    {kPrivacy, "dnssb-direct-udp", kDnsSb, "185.222.222.222", true, false},
    {kNone, "opendns-direct-doh", "OpenDNS", "https://208.67.222.222/dns-query", true, false},
    {kNone, "opendns-direct-udp", "OpenDNS", "208.67.222.222", true, false},
}};

namespace {

// DNS carries numbers high byte first: 0x0100 goes out as 01 00.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

std::uint8_t ascii_lower_byte(std::uint8_t b) { return b >= 'A' && b <= 'Z' ? static_cast<std::uint8_t>(b + 32) : b; }

}  // namespace

std::vector<std::uint8_t> build_dns_query(std::string_view name, std::uint16_t id, std::uint16_t type) {
  std::vector<std::uint8_t> out;
  // Exact size: 12 header bytes, the name plus one length byte and a closing zero, then 4 for type
  // and class. "example.com" takes 29.
  out.reserve(18 + name.size());
  put_u16(out, id);
  put_u16(out, 0x0100);  // RD only
  put_u16(out, 1);       // QDCOUNT
  // The answer, authority and additional counts, all zero in a query.
  put_u16(out, 0);
  put_u16(out, 0);
  put_u16(out, 0);
  while (name.ends_with('.')) name.remove_suffix(1);
  // Trailing dots are gone by now; one left in place would yield an empty label, whose zero length
  // byte ends the name too early.
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Each label follows its length, so "example.com" becomes 7 "example" 3 "com" and the dots
    // themselves are not sent.
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  out.push_back(0);
  put_u16(out, type);
  put_u16(out, 1);  // IN
  return out;
}

bool reply_matches_query(std::span<const std::uint8_t> reply, std::span<const std::uint8_t> query) {
  // Both packets must hold the full 12-byte header before any of it is indexed.
  if (reply.size() < 12 || query.size() < 12) return false;
  if (reply[0] != query[0] || reply[1] != query[1]) return false;
  // The top bit of the flags marks a response; without it an echoed query would pass.
  if ((reply[2] & 0x80) == 0) return false;
  if (reply[4] != 0 || reply[5] != 1) return false;
  // The reply repeats the question, so it cannot be shorter than the query. This also keeps the
  // comparisons below within its bytes.
  if (query.size() < 16 || reply.size() < query.size()) return false;
  // The query must end with its type and class. For the 29-byte "example.com" query the name is
  // bytes 12 to 24 and the last four start at 25.
  const std::size_t end = query.size() - 4;
  // Letter case is folded because a server may return the name in another case. Length bytes are
  // at most 63, below 'A', so folding leaves them alone.
  for (std::size_t i = 12; i < end; ++i)
    if (ascii_lower_byte(reply[i]) != ascii_lower_byte(query[i])) return false;
  // Type and class must match exactly; whatever follows the question in the reply is not examined.
  return std::equal(query.begin() + static_cast<std::ptrdiff_t>(end), query.end(),
                    reply.begin() + static_cast<std::ptrdiff_t>(end));
}

bool check_dns_reply(std::span<const std::uint8_t> reply, std::span<const std::uint8_t> query) {
  if (!reply_matches_query(reply, query)) return false;
  // The response code is the low four bits of the fourth byte. Others, such as 2 (server failure)
  // or 5 (refused), count as a failed check.
  const int rcode = reply[3] & 0x0F;
  return rcode == 0 || rcode == 3;  // a "no such name" answer still shows a working server
}

}  // namespace dns
