/*
 * Turns a provider's response headers into a SubscriptionMeta and picks the routing-import link
 * that came with a download. Every header lookup goes through printable_header; small readers
 * built on it trim, decode, match or check the value and give nullopt when they refuse it, so one
 * bad header costs only its own field. parse_subscription_headers fills the fields from these
 * readers, while find_routing_link works separately over the same headers and the body. No state
 * is kept between calls, but the views from printable_header and split_header_list point into the
 * caller's strings, which must outlive them.
 */
#include "core/import/subscription/provider_headers.hpp"

#include <algorithm>
#include <array>

#include "core/base/codec.hpp"
#include "core/base/text.hpp"
#include "core/import/routing_import.hpp"
#include "core/import/subscription/subscription.hpp"
#include "core/import/subscription/subscription_url.hpp"
#include "core/routing/dns.hpp"

namespace provider_headers {
namespace {

using namespace std::string_view_literals;

// Entries of these tables must be lower case: enumerated compares them with a value that has
// already been lower-cased.
constexpr std::array kPingModes = {"default"sv, "double"sv, "keepalive"sv};
constexpr std::array kRoutings = {"panel"sv, "smart"sv, "global"sv, "blocked_only"sv, "games"sv, "games_media"sv};
constexpr std::array kPingTypes = {"tcp"sv, "icmp"sv, "proxy_get"sv, "proxy_head"sv};
constexpr std::array kAnnounceLevels = {"info"sv, "warning"sv, "critical"sv};
constexpr std::string_view kRoutingPrefix = "happ://routing/";

// Bytes from 0x80 up fail whether char is signed or not: as negative numbers they miss the lower
// bound, as positive ones the upper.
bool printable(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

std::optional<std::string> trimmed(HeaderList headers, std::string_view name) {
  const auto value = printable_header(headers, name);
  if (!value) return std::nullopt;
  return std::string(text::trim(*value));
}

// The result is the trimmed, lower-case form, so " Smart " is stored as "smart".
std::optional<std::string> enumerated(HeaderList headers, std::string_view name,
                                      std::span<const std::string_view> allowed) {
  const auto value = printable_header(headers, name);
  if (!value) return std::nullopt;
  return subscription::keep_if_allowed(std::string(*value), allowed);
}

// The scheme is matched in any letter case, but the link is returned with its own case kept.
std::optional<std::string> link(HeaderList headers, std::string_view name) {
  auto value = trimmed(headers, name);
  if (!value || !subscription::is_web_or_telegram_link(*value)) return std::nullopt;
  return value;
}

// The landed is_clean_https_url caps URLs at 512 bytes; provider URLs may be longer.
std::optional<std::string> clean_https_url(HeaderList headers, std::string_view name, std::size_t limit) {
  // The value is already trimmed here, so the blank check below concerns only spaces and tabs
  // inside the URL.
  auto value = trimmed(headers, name);
  if (!value || !subscription::has_https_prefix(*value) || value->size() > limit) return std::nullopt;
  if (std::any_of(value->begin(), value->end(), [](char c) { return c == ' ' || c == '\t'; })) return std::nullopt;
  return value;
}

// A value that is too long is shortened, not refused.
std::optional<std::string> cut_to_chars(std::optional<std::string> value, std::size_t n) {
  if (!value) return std::nullopt;
  return std::string(text::take_chars(*value, n));
}

// Reads "key=value" pieces split at ';'. With "upload=10; total=100" the first piece ends at 9,
// the next starts at 10 and its leading space is trimmed off the key. Keys are case-sensitive,
// unknown ones are ignored, and a repeated key overwrites the earlier figure.
void read_userinfo(std::string_view value, SubscriptionMeta& meta) {
  std::size_t start = 0;
  while (start <= value.size()) {
    // Without a further ';' this is the end of the value, which puts start one past the size and
    // ends the loop.
    const std::size_t end = std::min(value.find(';', start), value.size());
    const std::string_view piece = value.substr(start, end - start);
    start = end + 1;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = text::trim(piece.substr(0, eq));
    const std::string_view v = text::trim(piece.substr(eq + 1));
    if (key == "upload")
      meta.upload = text::parse_u64(v);
    else if (key == "download")
      meta.download = text::parse_u64(v);
    else if (key == "total")
      meta.total = text::parse_u64(v);
    else if (key == "expire")
      meta.expire = text::parse_i64(v);
  }
}

std::optional<std::uint32_t> u32(std::optional<std::string> value) {
  if (!value) return std::nullopt;
  const auto n = text::parse_u64(*value);
  // Checked before the cast, which would otherwise wrap: 4294967296 would become 0.
  if (!n || *n > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

bool version_text(std::string_view v) {
  return !v.empty() && v.size() <= 32 &&
         std::all_of(v.begin(), v.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// The parse serves only as a check; the link's text is what is returned. The size test comes first
// so that an oversized link is never parsed.
std::optional<std::string> accepted_link(std::string_view candidate) {
  if (candidate.size() > kMaxRoutingLink) return std::nullopt;
  if (!routing_import::parse_routing_import_link(candidate)) return std::nullopt;
  return std::string(candidate);
}

}  // namespace

std::optional<std::string_view> printable_header(HeaderList headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (!text::iequals_ascii(n, name)) continue;
    // The search stops at the first matching name, so an unprintable first value hides a good
    // later one.
    if (!printable(v)) return std::nullopt;
    return std::string_view(v);
  }
  return std::nullopt;
}

std::optional<std::string> header_text(HeaderList headers, std::string_view name) {
  const auto value = printable_header(headers, name);
  if (!value) return std::nullopt;
  // Trimmed before decoding so that the "base64:" prefix stands at the very start, and again after
  // it for white space inside the encoded text. A failed decode gives an empty string and so an
  // absent value. The decoded text may hold non-ASCII characters although the header itself may
  // not.
  std::string decoded = subscription::decode_base64_prefixed(text::trim(*value));
  std::string out(text::trim(decoded));
  if (out.empty()) return std::nullopt;
  return out;
}

bool header_is_true(HeaderList headers, std::string_view name) {
  const auto value = printable_header(headers, name);
  return value && text::iequals_ascii(text::trim(*value), "true");
}

std::vector<std::string_view> split_header_list(std::string_view value) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < value.size()) {
    // Either character ends a piece, so "a, b" yields "a", an empty piece that is dropped, and
    // "b".
    const std::size_t end = std::min(value.find_first_of(", ", i), value.size());
    const std::string_view piece = text::trim(value.substr(i, end - i));
    if (!piece.empty()) out.push_back(piece);
    i = end + 1;
  }
  return out;
}

std::optional<std::string> parse_mirror_host(std::string_view piece) {
  piece = text::trim(piece);
  while (piece.starts_with("https://")) piece.remove_prefix(8);
  while (piece.ends_with('/')) piece.remove_suffix(1);
  std::string host = text::ascii_lower(piece);
  if (!subscription::split_host_port(host)) return std::nullopt;
  return host;
}

SubscriptionMeta parse_subscription_headers(HeaderList headers) {
  SubscriptionMeta meta;
  if (const auto info = printable_header(headers, "subscription-userinfo")) read_userinfo(*info, meta);
  meta.title = header_text(headers, "profile-title");
  meta.announce = header_text(headers, "announce");
  meta.supportUrl = link(headers, "support-url");
  meta.webPageUrl = link(headers, "profile-web-page-url");
  meta.updateIntervalHours = u32(trimmed(headers, "profile-update-interval"));
  if (const auto refill = trimmed(headers, "subscription-refill-date")) meta.refillDate = text::parse_i64(*refill);
  // An id over 64 bytes is dropped whole, since a shortened one would be a different id.
  if (auto id = trimmed(headers, "providerid"); id && !id->empty() && id->size() <= 64) meta.providerId = std::move(id);
  meta.pingMode = enumerated(headers, "proxy-ping-mode", kPingModes);

  TarvelHeaders& t = meta.tarvel;
  if (const auto mirrors = printable_header(headers, "tarvel-mirrors")) {
    for (std::string_view piece : split_header_list(*mirrors)) {
      // Counts accepted hosts only, so invalid pieces do not use up the limit.
      if (t.mirrors.size() == kMaxMirrors) break;
      if (auto host = parse_mirror_host(piece)) t.mirrors.push_back(std::move(*host));
    }
  }
  t.routing = enumerated(headers, "tarvel-routing", kRoutings);
  t.pingType = enumerated(headers, "tarvel-ping-type", kPingTypes);
  // The DNS parsers only decide whether to keep the value; the text is stored as received.
  if (const auto dns = printable_header(headers, "tarvel-dns-remote"); dns && dns::parse_dns_server(*dns))
    t.dnsRemote = std::string(*dns);
  if (const auto dns = printable_header(headers, "tarvel-dns-direct"); dns && dns::parse_direct_dns_server(*dns))
    t.dnsDirect = std::string(*dns);
  t.recommended = cut_to_chars(header_text(headers, "tarvel-recommended"), 64);
  t.renewUrl = link(headers, "tarvel-renew-url");
  t.topupUrl = link(headers, "tarvel-topup-url");
  if (const auto fragment = printable_header(headers, "tarvel-fragment")) {
    for (std::string_view piece : split_header_list(*fragment)) {
      if (t.fragment.size() == kMaxFragmentEntries) break;
      t.fragment.emplace_back(piece);
    }
  }
  t.fragmentParams = cut_to_chars(trimmed(headers, "tarvel-fragment-params"), 64);
  t.announceLevel = enumerated(headers, "tarvel-announce-level", kAnnounceLevels);
  if (auto v = trimmed(headers, "tarvel-latest-version"); v && version_text(*v)) t.latestVersion = std::move(v);
  t.updateUrl = link(headers, "tarvel-update-url");
  // npos as the limit switches the length test off.
  t.updateManifest = clean_https_url(headers, "tarvel-update-manifest", std::string::npos);
  t.fallbackUrl = clean_https_url(headers, "fallback-url", kMaxProviderUrl);
  t.newUrl = clean_https_url(headers, "new-url", kMaxProviderUrl);
  if (const auto domain = printable_header(headers, "new-domain")) t.newDomain = parse_mirror_host(*domain);
  return meta;
}

std::optional<std::string> find_routing_link(HeaderList headers, std::string_view body) {
  // Only "0" turns the import off; a missing header or another value lets the search go on.
  if (const auto enable = printable_header(headers, "routing-enable"); enable && text::trim(*enable) == "0")
    return std::nullopt;
  std::optional<std::string> candidate;
  if (const auto header = printable_header(headers, "routing")) {
    const std::string_view value = text::trim(*header);
    if (text::starts_with_ascii_ci(value, kRoutingPrefix)) candidate = std::string(value);
  }
  if (!candidate) {
    if (const auto line = subscription::find_routing_link_line(body)) candidate = std::string(*line);
  }
  if (!candidate) {
    if (const auto decoded = codec::decode_base64_lenient(body)) {
      // The line is a view into the decoded text, which ends with this block, so it is copied out.
      if (const auto line = subscription::find_routing_link_line(*decoded)) candidate = std::string(*line);
    }
  }
  if (!candidate) return std::nullopt;
  // The choice is final: a header link refused here is not replaced by one from the body.
  return accepted_link(*candidate);
}

}  // namespace provider_headers
