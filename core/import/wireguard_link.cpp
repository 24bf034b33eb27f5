/*
 * Turns a WireGuard link into a node without a general URL parser: the fragment gives the name,
 * the text before '?' the key and endpoint, and the query a list of parameters that later steps
 * search by alias. The pieces fill one WireguardConf with a single peer, which must pass
 * check_required_wireguard_fields before convert_wireguard_conf reads it. The first problem found
 * ends the parse with a refusal, so the order of the checks decides which message the user sees.
 */
#include "core/import/wireguard_link.hpp"

#include <algorithm>
#include <utility>

#include "core/base/codec.hpp"
#include "core/base/ip.hpp"
#include "core/base/text.hpp"
#include "core/import/link_parts.hpp"
#include "core/import/naming.hpp"
#include "core/import/wireguard.hpp"

namespace links {

// `query` is the cursor as well as the input, so calling this until it returns nothing walks the
// whole list. Empty pieces are skipped: "a=1&&b=2" gives two parameters. Keys are normalised here
// so that Public_Key and public-key both match the alias publickey.
std::optional<LinkParam> next_wireguard_link_param(std::string_view& query) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // The cursor moves on before the piece is examined, so the continue below cannot spin on an
    // empty piece.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    LinkParam param;
    for (char c : text::ascii_lower(text::percent_decode(piece.substr(0, eq))))
      if (c != '_' && c != '-') param.key += c;
    // Only the first '=' separates, so the padding of a base64 key stays in the value.
    if (eq != std::string_view::npos) param.value = text::percent_decode(piece.substr(eq + 1));
    return param;
  }
  return std::nullopt;
}

// Aliases must be spelled the way keys are stored, in lower case without '_' or '-'. Link order
// decides between two aliases, not the order of the alias list, and a blank value lets a later
// duplicate win.
std::optional<std::string> wireguard_link_param(const std::vector<LinkParam>& params,
                                                std::initializer_list<std::string_view> aliases) {
  for (const LinkParam& p : params) {
    if (std::ranges::find(aliases, p.key) == aliases.end()) continue;
    const std::string_view value = text::trim(p.value);
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

// Prefers the fragment name, then an endpoint of 1 to 64 characters if the link had an '@', then a
// fixed word.
std::string wireguard_refusal_name(std::string_view name_part, std::string_view endpoint, bool had_userinfo) {
  if (!text::is_blank(name_part)) return std::string(name_part);
  const std::size_t chars = text::char_count(endpoint);
  if (had_userinfo && chars >= 1 && chars <= 64) return std::string(endpoint);
  return "WireGuard";
}

// An unusable MTU is dropped without failing the link, unlike an unusable reserved value.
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

// A comma selects the decimal form, otherwise the text is taken as base64, so "1,2,3" and "AQID"
// give the same three bytes. Text that does not decode leaves the list empty and is refused by the
// count check at the end.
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
  // User information wins over the key parameters, which are searched only when it is empty.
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
  // Checked after the ordinary fields, so a link that also lacks a key or an address reports that
  // first.
  if (has_amnezia_params(params)) return fail({RefusalCode::amnezia, std::string(wireguard::AMNEZIA_REFUSAL)});

  peer.endpoint = std::move(*endpoint);
  conf.peers.push_back(std::move(peer));
  // The record is moved in, so from here on only the returned copy may be used.
  auto checked = wireguard::check_required_wireguard_fields(std::move(conf));
  if (!checked) return fail(std::move(checked.error()));
  return wireguard::convert_wireguard_conf(*checked, name_part);
}

}  // namespace links
