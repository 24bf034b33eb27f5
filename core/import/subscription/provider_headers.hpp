#pragma once
// What a subscription provider says in its response headers: traffic figures, title, links, and
// the product settings it dictates; and the routing-import link a download may carry in a header
// or in its body. Parsing never fails: a header that is missing, not printable ASCII or not
// valid leaves its field absent (or its list empty).
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/subscription_meta.hpp"

namespace provider_headers {

// Response headers as received: names in any case, the first of a repeated name counts.
using HeaderList = std::span<const std::pair<std::string, std::string>>;

// Most mirror hosts and fragment entries one response may name.
inline constexpr std::size_t kMaxMirrors = 5;
inline constexpr std::size_t kMaxFragmentEntries = 200;
// Longest fallback-url and new-url values kept (the manifest URL has no limit).
inline constexpr std::size_t kMaxProviderUrl = 4096;
// Longest routing-import link kept.
inline constexpr std::size_t kMaxRoutingLink = 0x40000;

// The first value of that header name (ASCII case ignored) when every byte is 0x20..0x7E or a
// tab; absent otherwise.
std::optional<std::string_view> printable_header(HeaderList headers, std::string_view name);
// The printable value trimmed, with the "base64:" form decoded; absent when empty.
std::optional<std::string> header_text(HeaderList headers, std::string_view name);
// Printable, and "true" in any ASCII case once trimmed.
bool header_is_true(HeaderList headers, std::string_view name);
// The trimmed, non-empty pieces of a value split at ',' and ' '.
std::vector<std::string_view> split_header_list(std::string_view value);
// One mirror piece as a host: trimmed, leading "https://" (repeated) and trailing '/' removed,
// lower-cased; absent unless it is a dotted host with an optional port.
std::optional<std::string> parse_mirror_host(std::string_view piece);

// Every field of the metadata but `tarvel.happRouting`, which the download fills.
SubscriptionMeta parse_subscription_headers(HeaderList headers);

// The routing-import link of a download: none when `routing-enable` is "0"; else the `routing`
// header when it is such a link, else the first such line of the body, else of the body
// decoded as base64. Dropped when longer than kMaxRoutingLink or not a readable link.
std::optional<std::string> find_routing_link(HeaderList headers, std::string_view body);

}  // namespace provider_headers
