#pragma once
// Subscription bodies into server lists, and the small rules the subscription machinery shares:
// header values, personal servers, the server pool and numeric range settings.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/codec.hpp"
#include "core/import/subscription/parsed.hpp"
#include "core/model/node.hpp"
#include "core/model/subscription_meta.hpp"

namespace subscription {

// A link list, a base64 link list, or complete xray configurations in JSON. Never fails:
// everything refused is listed in `skipped`.
ParsedSubscription parse_subscription_body(std::string_view body);
// The same, using the body's own buffer for the decoded text of a base64 body, so a large body
// is never held twice; the body is left in an unspecified state.
ParsedSubscription parse_subscription_body_in_place(std::string&& body);

// Gives every repeated id the first free "-2", "-3", ... suffix, so each node of one list stays
// addressable.
void assign_unique_ids(std::vector<Node>& nodes);

// Clears what a fetch that was not HTTPS end to end must not be trusted with: the provider's
// links and announcement and every product setting. Traffic figures and title stay.
SubscriptionMeta drop_untrusted_header_settings(SubscriptionMeta meta);

// "base64:" followed by lenient base64 (empty when it does not decode); other texts unchanged.
std::string decode_base64_prefixed(std::string_view text);

// The trimmed, lower-cased value when it is one of `allowed`; absent otherwise.
std::optional<std::string> keep_if_allowed(const std::optional<std::string>& value,
                                           std::span<const std::string_view> allowed);

// Begins with "https://", "http://" or "tg://" once trimmed, in any letter case.
bool is_web_or_telegram_link(std::string_view text);

// The first line of the body that is a routing-import link ("happ://routing/" in any case),
// trimmed; absent when there is none.
std::optional<std::string_view> find_routing_link_line(std::string_view body);

// The name holds "(личная)", "(личный)" or "(personal)" in any letter case.
bool is_personal_name(std::string_view name);

// The nodes automatic selection may pick from, in list order: subscription servers that are
// not personal, else any subscription server, else local ones that are not personal, else all.
std::vector<const Node*> pick_server_pool(const std::vector<Node>& nodes);

// Numeric range settings and the plain split live in the codec, below the engine builders that
// check the same fragment parameters.
using codec::next_split_by_chars_piece;
using codec::range_within_bounds;
using codec::SplitByChars;

}  // namespace subscription
