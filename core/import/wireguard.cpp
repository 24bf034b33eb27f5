/*
 * Reads WireGuard configuration text into a WireguardConf and turns that into a node. The work has
 * three stages: parse_wireguard_conf checks the form of single values,
 * check_required_wireguard_fields checks that nothing needed is absent, and convert_wireguard_conf
 * builds the JSON and cannot refuse. Keys are normalised to one base64 spelling on the way in, so
 * the fingerprint that serves as the node's id does not depend on how a key was written.
 */
#include "core/import/wireguard.hpp"

#include "core/base/ip.hpp"

#include <netinet/in.h>
#include <openssl/evp.h>

#include <fmt/format.h>
#include <algorithm>
#include <cstdint>

#include "core/base/codec.hpp"
#include "core/base/text.hpp"
#include "core/import/naming.hpp"

namespace wireguard {

// 64-bit FNV-1a over the texts in order. The result becomes a node id, so changing the constants,
// the separator or the order of the texts changes the id of every node built from it.
std::string fingerprint_strings(std::span<const std::string_view> texts) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  auto mix = [&hash](unsigned char byte) { hash = (hash ^ byte) * 0x100000001b3ULL; };
  for (std::string_view t : texts) {
    for (char c : t) mix(static_cast<unsigned char>(c));
    mix(0x1F);  // keeps ("ab","c") apart from ("a","bc")
  }
  // Sixteen lower-case hexadecimal digits, written by hand: {fmt} costs more than the hash.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  // Fills from the right, as the lowest four bits are the last digit; leading zeros stay, which
  // keeps the length at sixteen.
  for (std::size_t i = 16; i-- > 0; hash >>= 4) out[i] = kHex[hash & 0xF];
  return out;
}

std::string fingerprint_strings(std::initializer_list<std::string_view> texts) {
  return fingerprint_strings(std::span<const std::string_view>(texts.begin(), texts.size()));
}

}  // namespace wireguard

// ---- configuration files ----

namespace wireguard {
namespace {

using codec::parse_unsigned;

std::string base64_standard(std::string_view bytes) {
  // Four characters for every three bytes begun: 32 bytes give 4 * 11 = 44. The NUL that
  // EVP_EncodeBlock adds lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Splits at `sep`, giving every piece (empty ones too).
template <typename F>
void for_each_piece(std::string_view s, char sep, F&& f) {
  // An empty text still yields one empty piece, and "a," yields "a" and "", so callers skip empty
  // items themselves.
  for (std::size_t start = 0;;) {
    const std::size_t at = s.find(sep, start);
    f(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return;
    start = at + 1;
  }
}

// Lower-case names: lookups compare exactly, so the caller lowers the key first.
constexpr std::array<std::string_view, 20> kAmneziaParams = {"jc", "jmin", "jmax", "s1", "s2", "s3",   "s4",
                                                             "h1", "h2",   "h3",   "h4", "i1", "i2",   "i3",
                                                             "i4", "i5",   "j1",   "j2", "j3", "itime"};

}  // namespace

std::string_view strip_comment(std::string_view line) { return line.substr(0, line.find('#')); }

// "off" and "0" both give 0, which differs from the absent result for text that is no number up to
// 65535.
std::optional<std::uint16_t> parse_number_or_off(std::string_view value) {
  value = text::trim(value);
  if (text::iequals_ascii(value, "off")) return 0;
  const auto n = parse_unsigned(value, 65535);
  if (!n) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

// Appends to the list, so repeated Address or AllowedIPs lines add up. Empty items are skipped.
// The first bad item ends the checking and is named in the error, but items accepted before it
// remain in the list.
std::expected<void, Refusal> parse_address_list(std::string_view value, std::vector<std::string>& list) {
  std::string bad;
  for_each_piece(value, ',', [&](std::string_view item) {
    item = text::trim(item);
    if (item.empty() || !bad.empty()) return;
    const std::size_t slash = item.find('/');
    const std::string_view ip = item.substr(0, slash);
    bool ok = ip::is_literal(ip);
    if (ok && slash != std::string_view::npos) {
      const std::uint32_t max = ip.find(':') == std::string_view::npos ? 32 : 128;
      ok = parse_unsigned(item.substr(slash + 1), max).has_value();
    }
    if (ok)
      list.emplace_back(item);
    else
      bad = item;
  });
  if (!bad.empty()) return refused(RefusalCode::invalid_link, "некорректный адрес " + bad);
  return {};
}

std::expected<std::string, Refusal> normalize_key(std::string_view value, std::string_view label) {
  value = text::trim(value);
  std::optional<std::string> bytes;
  // Hex has to be tested before base64: 64 hex digits are also valid base64 characters, but would
  // decode to 48 bytes and fail the length check.
  const bool hex =
      value.size() == 64 && std::ranges::all_of(value, [](char c) { return text::hex_digit_value(c) >= 0; });
  if (hex) {
    bytes.emplace();
    for (std::size_t i = 0; i < 64; i += 2)
      *bytes += static_cast<char>(text::hex_digit_value(value[i]) * 16 + text::hex_digit_value(value[i + 1]));
  } else {
    bytes = codec::decode_base64_lenient(value);
  }
  if (!bytes || bytes->size() != 32)
    return refused(RefusalCode::invalid_link,
                   fmt::format("некорректный {}: нужен ключ WireGuard (32 байта в base64)", label));
  return base64_standard(*bytes);
}

bool is_valid_mtu(std::string_view value) {
  const auto n = parse_unsigned(text::trim(value), 65535);
  return n && *n >= 576 && *n <= 9000;
}

bool is_amnezia_param(std::string_view name) { return std::ranges::find(kAmneziaParams, name) != kAmneziaParams.end(); }

// Tells whether a parameter has a value that lets the file be taken as plain WireGuard: empty or 0
// for the first group, its own number for h1 to h4 ("h2" with 2), and empty for the others. An
// unlisted name falls to the last rule, so ask is_amnezia_param first.
bool is_ignored_amnezia_param(std::string_view name, std::string_view value) {
  value = text::trim(value);
  if (name == "jc" || name == "jmin" || name == "jmax" || name == "s1" || name == "s2" || name == "s3" ||
      name == "s4" || name == "itime")
    return value.empty() || value == "0";
  if (name == "h1") return value == "1";
  if (name == "h2") return value == "2";
  if (name == "h3") return value == "3";
  if (name == "h4") return value == "4";
  return value.empty();
}

std::expected<WireguardConf, Refusal> parse_wireguard_conf(std::string_view text_in) {
  // Files arrive as raw bytes; hosts and error texts must be UTF-8.
  std::string repaired;
  if (!text::is_valid_utf8(text_in)) {
    repaired = text::to_valid_utf8(text_in);
    text_in = repaired;
  }
  enum class Section { none, interface, peer, ignored };
  WireguardConf conf;
  Section section = Section::none;
  // The line callback cannot stop for_each_piece, so the first error is kept here and each later
  // line returns at once.
  std::optional<Refusal> error;
  // Stores a normalised key, or keeps the error that stops the parse.
  auto read_key = [&error](std::string_view value, std::string_view label, auto& target) {
    auto key = normalize_key(value, label);
    if (key)
      target = std::move(*key);
    else
      error = std::move(key.error());
  };
  for_each_piece(text_in, '\n', [&](std::string_view line) {
    if (error) return;
    while (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    line = text::trim(strip_comment(line));
    if (line.empty()) return;
    if (line.front() == '[') {
      const std::string header = text::to_lower(line);
      if (header == "[interface]") {
        section = Section::interface;
      } else if (header == "[peer]") {
        // Each [Peer] header starts a new peer. The section becomes peer only after this, so
        // conf.peers.back() below always has an element.
        conf.peers.emplace_back();
        section = Section::peer;
      } else {
        // Keys under an unknown header are skipped instead of landing in the section before it.
        section = Section::ignored;
      }
      return;
    }
    // Splits at the first '=' only, so the '=' padding at the end of a base64 key stays in the
    // value.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    const std::string key = text::to_lower(text::trim(line.substr(0, eq)));
    const std::string_view value = text::trim(line.substr(eq + 1));
    if (section == Section::interface) {
      if (key == "privatekey") {
        read_key(value, "PrivateKey", conf.private_key);
      } else if (key == "address") {
        if (auto r = parse_address_list(value, conf.addresses); !r) error = std::move(r.error());
      } else if (key == "dns") {
        for_each_piece(value, ',', [&](std::string_view item) {
          item = text::trim(item);
          // Items that are not IP addresses, such as search domains, are dropped without an error.
          if (ip::is_literal(item)) conf.dns.emplace_back(item);
        });
      } else if (key == "mtu") {
        // An MTU outside 576 to 9000 is not an error; it also clears one set by an earlier line.
        if (is_valid_mtu(value))
          conf.mtu = static_cast<std::uint16_t>(*parse_unsigned(value, 65535));
        else
          conf.mtu.reset();
      } else if (is_amnezia_param(key) && !is_ignored_amnezia_param(key, value)) {
        error = Refusal{RefusalCode::amnezia, std::string(AMNEZIA_REFUSAL)};
      }
    } else if (section == Section::peer) {
      WireguardPeer& peer = conf.peers.back();
      if (key == "endpoint") {
        if (auto e = ip::split_endpoint(value))
          peer.endpoint = std::move(*e);
        else
          error = Refusal{RefusalCode::invalid_link, fmt::format("некорректный Endpoint {}", value)};
      } else if (key == "publickey") {
        read_key(value, "PublicKey", peer.public_key);
      } else if (key == "presharedkey") {
        read_key(value, "PresharedKey", peer.preshared_key);
      } else if (key == "allowedips") {
        if (auto r = parse_address_list(value, peer.allowed_ips); !r) error = std::move(r.error());
      } else if (key == "persistentkeepalive") {
        // An unreadable keepalive leaves the field absent and the parse goes on.
        peer.keepalive = parse_number_or_off(value);
      }
    }
  });
  if (error) return std::unexpected(std::move(*error));
  return conf;
}

// The order of the checks decides which reason is reported: every peer's endpoint is checked
// before any public key, so a file lacking both is refused for the endpoint.
std::expected<WireguardConf, Refusal> check_required_wireguard_fields(WireguardConf conf) {
  if (conf.private_key.empty()) return refused(RefusalCode::incomplete, "нет PrivateKey");
  if (conf.addresses.empty()) return refused(RefusalCode::incomplete, "нет Address (адрес клиента в туннеле)");
  if (conf.peers.empty()) return refused(RefusalCode::incomplete, "нет [Peer]");
  for (const WireguardPeer& p : conf.peers)
    if (!p.endpoint) return refused(RefusalCode::incomplete, "у [Peer] нет Endpoint (адреса сервера)");
  for (const WireguardPeer& p : conf.peers)
    if (p.public_key.empty()) return refused(RefusalCode::incomplete, "у [Peer] нет PublicKey");
  return conf;
}

// Works on an incomplete conf too: without a peer or endpoint, the node takes the values of a
// default Endpoint.
Node convert_wireguard_conf(const WireguardConf& conf, std::string_view display_name) {
  json::Value peers = json::Value::array();
  for (const WireguardPeer& p : conf.peers) {
    json::Value peer = json::Value::object();
    if (p.endpoint) {
      // An IPv6 host needs brackets to keep its colons apart from the port: "fd00::1" with port
      // 51820 becomes "[fd00::1]:51820".
      const std::string& host = p.endpoint->host;
      peer["endpoint"] =
          (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(p.endpoint->port);
    }
    peer["publicKey"] = p.public_key;
    if (p.preshared_key) peer["preSharedKey"] = *p.preshared_key;
    // A single peer takes the engine's default of all traffic.
    if (conf.peers.size() > 1 && !p.allowed_ips.empty()) peer["allowedIPs"] = p.allowed_ips;
    // Tests presence, not value, so a keepalive of 0 from "off" is still written.
    if (p.keepalive) peer["keepAlive"] = *p.keepalive;
    peers.push_back(std::move(peer));
  }
  json::Value settings = {
      {"secretKey", conf.private_key}, {"address", conf.addresses}, {"peers", std::move(peers)}, {"noKernelTun", true}};
  if (conf.mtu) settings["mtu"] = *conf.mtu;
  if (conf.reserved) settings["reserved"] = *conf.reserved;
  if (!conf.dns.empty()) settings["remoteDNS"] = conf.dns;

  Node node;
  // All peers go into the outbound, but the node's address, port and id come from the first one,
  // so reordering the peers can change the id.
  const WireguardPeer* first = conf.peers.empty() ? nullptr : &conf.peers.front();
  const Endpoint endpoint = first && first->endpoint ? *first->endpoint : Endpoint{};
  const std::string port_text = std::to_string(endpoint.port);
  // The host is lowered so that its letter case does not alter the id. The display name and
  // private key are left out, so renaming a node keeps its id.
  node.id = fingerprint_strings(
      {"wireguard", text::to_lower(endpoint.host), port_text, first ? std::string_view(first->public_key) : ""});
  // When nothing is left of the name after the flag is split off, "host:port" stands in.
  naming::FlagSplit named = naming::split_flag_country(display_name);
  node.name = named.name.empty() ? endpoint.host + ":" + port_text : std::move(named.name);
  node.country = std::move(named.country);
  node.protocol = "wireguard";
  node.transport = "udp";
  node.security = "";
  node.address = endpoint.host;
  node.port = endpoint.port;
  node.outbound = json::Value{{"protocol", "wireguard"}, {"settings", std::move(settings)}};
  return node;
}

}  // namespace wireguard
