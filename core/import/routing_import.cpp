#include "core/import/routing_import.hpp"

#include "core/base/codec.hpp"
#include "core/base/ip.hpp"
#include "core/base/json/access.hpp"
#include "core/base/json/json.hpp"
#include "core/base/json/reader.hpp"
#include "core/base/text.hpp"
#include "core/routing/rules.hpp"

namespace routing_import {
namespace {

constexpr std::string_view kPrefix = "happ://routing/";
constexpr std::size_t kMaxNameChars = 64;
constexpr std::size_t kMaxListEntries = 2000;

// Payload text to base64 in the standard alphabet without padding: white space and "=" go,
// the URL-safe "-" and "_" become "+" and "/".
std::string normalise_base64(std::string_view payload) {
  std::string out;
  out.reserve(payload.size());
  for (std::size_t pos = 0; pos < payload.size();) {
    // next_code_point moves pos past what it read, so start to pos spans the bytes of one
    // character. Characters outside the alphabet are copied as they are, which leaves the verdict
    // on them to the decoder.
    const std::size_t start = pos;
    const char32_t c = text::next_code_point(payload, pos);
    if (text::is_white_space(c) || c == U'=') continue;
    if (c == U'-') {
      out += '+';
    } else if (c == U'_') {
      out += '/';
    } else {
      out.append(payload.substr(start, pos - start));
    }
  }
  return out;
}

// Unknown words are skipped and the order of the rest is kept, but exactly three must remain:
// "Proxy-foo-direct-block" gives proxy, direct, block, while "proxy-direct" gives the default
// order.
std::array<std::string, 3> route_order(const json::Value& payload) {
  const std::string* order = json::string_member(payload, "RouteOrder");
  const std::string lower = text::to_lower(order != nullptr ? *order : "block-proxy-direct");
  std::vector<std::string> kept;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t dash = lower.find('-', pos);
    const std::string piece = lower.substr(pos, dash == std::string::npos ? std::string::npos : dash - pos);
    if (piece == "block" || piece == "proxy" || piece == "direct") kept.push_back(piece);
    if (dash == std::string::npos) break;
    pos = dash + 1;
  }
  if (kept.size() != 3) return RoutingProfile{}.route_order;
  return {kept[0], kept[1], kept[2]};
}

bool global_proxy(const json::Value& payload) {
  const json::Value* v = json::member(payload, "GlobalProxy");
  if (v == nullptr) return true;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_string()) {
    // Text other than "true" in any case or "1" reads as false, whereas an absent member reads as
    // true.
    const std::string_view t = text::trim(v->get_ref<const std::string&>());
    return text::iequals_ascii(t, "true") || t == "1";
  }
  // Fractions, zero and integers beyond the signed range read as false.
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    return n != 0 && n <= INT64_MAX;
  }
  if (v->is_number_integer()) return v->get<std::int64_t>() != 0;
  if (v->is_number_float()) return false;
  return true;  // null, array or object
}

std::optional<std::string> side_dns(const json::Value& payload, const std::string& prefix) {
  const std::string* type = json::string_member(payload, prefix + "DNSType");
  std::optional<std::string> url;
  if (const std::string* domain = json::string_member(payload, prefix + "DNSDomain")) {
    const std::string_view t = text::trim(*domain);
    if (t.starts_with("https://")) url = std::string(t);
  }
  std::optional<std::string> address;
  if (const std::string* ip_text = json::string_member(payload, prefix + "DNSIP")) {
    if (rules::parse_ip_trimmed(*ip_text)) address = std::string(text::trim(*ip_text));
  }
  const bool doh = type == nullptr || text::iequals_ascii(*type, "doh");
  if (doh) return url ? url : address;
  return address ? address : url;
}

// The first 2,000 usable strings of the sites member, then those of the addresses member.
std::vector<std::string> rule_list(const json::Value& payload, const std::string& sites, const std::string& ips) {
  std::vector<std::string> out;
  for (const std::string& key : {sites, ips}) {
    const json::Value* list = json::member(payload, key);
    const json::Value* const lists[] = {list};
    // The cursor and the count start afresh for each member, so the limit applies to sites and
    // addresses separately and the result can reach 4,000 entries.
    rules::ValueListCursor cursor;
    for (std::size_t n = 0; n < kMaxListEntries; ++n) {
      auto next = rules::next_string_value(lists, cursor);
      if (!next) break;
      out.push_back(std::move(*next));
    }
  }
  return out;
}

std::optional<std::int64_t> last_updated(const json::Value& payload) {
  const json::Value* v = json::member(payload, "LastUpdated");
  if (v == nullptr) return std::nullopt;
  if (v->is_string()) {
    // A string that is no number falls through the numeric tests below and ends as absent.
    if (auto n = text::parse_i64(text::trim(v->get_ref<const std::string&>()))) return n;
  }
  // Tested before the signed case so that a value above INT64_MAX becomes absent instead of
  // wrapping to a negative time.
  if (v->is_number_unsigned()) {
    if (v->get<std::uint64_t>() <= INT64_MAX) return static_cast<std::int64_t>(v->get<std::uint64_t>());
    return std::nullopt;
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

RoutingProfile read_profile(const json::Value& payload) {
  RoutingProfile profile;
  profile.route_order = route_order(payload);
  if (const std::string* name = json::string_member(payload, "Name")) {
    const std::string_view t = text::trim(*name);
    // A blank name leaves the default from RoutingProfile in place.
    if (!t.empty()) profile.name = std::string(text::take_chars(t, kMaxNameChars));
  }
  profile.global_proxy = global_proxy(payload);
  profile.remote_dns = side_dns(payload, "Remote");
  profile.domestic_dns = side_dns(payload, "Domestic");
  profile.direct = rule_list(payload, "DirectSites", "DirectIp");
  profile.proxy = rule_list(payload, "ProxySites", "ProxyIp");
  profile.block = rule_list(payload, "BlockSites", "BlockIp");
  profile.last_updated = last_updated(payload);
  return profile;
}

}  // namespace

std::optional<RoutingImport> parse_routing_import_link(std::string_view input) {
  const std::string_view link = text::trim(input);
  // This copy serves only to match the prefix and the form; base64 is case-sensitive, so the
  // payload has to come from the link itself.
  const std::string lower = text::to_lower(link);
  if (!lower.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = std::string_view(lower).substr(kPrefix.size());
  // Keeps the trailing slashes that rest loses below: "off/" must match "off", but "add/" is
  // recognised by its slash.
  std::string_view flag_rest = rest;
  while (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest == "off") return RoutingOff{};

  bool enable = false;
  std::size_t payload_start = 0;
  if (flag_rest.starts_with("onadd/")) {
    enable = true;
    // The prefix has 15 characters, so the payload starts at offset 21 here and at 19 for "add/".
    payload_start = kPrefix.size() + 6;
  } else if (flag_rest.starts_with("add/")) {
    payload_start = kPrefix.size() + 4;
  } else {
    return std::nullopt;
  }
  // The prefix is ASCII, so its length in the lower-cased copy is its length in the link.
  const auto decoded = text::percent_decode_utf8(link.substr(std::min(payload_start, link.size())));
  if (!decoded) return std::nullopt;
  // After normalising, the lenient decoder reads exactly the unpadded standard alphabet.
  const auto bytes = codec::decode_base64_lenient(normalise_base64(*decoded));
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  std::string_view body = *bytes;
  while (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  const auto payload = json::parse_value(body);
  if (!payload || !payload->is_object()) return std::nullopt;
  return RoutingAdd{read_profile(*payload), enable};
}

std::vector<std::string> collect_valid_rules(std::span<const std::string> rules, std::vector<std::string>& rejected) {
  std::vector<std::string> valid;
  // Carries the scan from one call to the next. Each call yields one valid rule and appends the
  // texts it passes over to rejected, whose earlier contents stay.
  std::size_t pos = 0;
  while (auto rule = rules::next_valid_rule_setting_aside_rejected(rules, pos, rejected))
    valid.push_back(std::move(*rule));
  return valid;
}

}  // namespace routing_import
