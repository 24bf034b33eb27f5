/*
 * Helpers for reading a subscription: they filter its header values, find a routing line in its
 * body, choose a pool of servers and parse numbers, ranges and lists with two separators. They
 * work independently, except that the range check rests on the strict number parser. Unusable
 * input gives an empty result or false instead of an error. Some results are views or pointers
 * into the caller's data, which must outlive them.
 */
#include "core/subscription.hpp"

#include <array>

#include "core/links.hpp"
#include "core/text.hpp"

namespace subscription {

using namespace std::string_view_literals;

SubscriptionMeta drop_untrusted_header_settings(SubscriptionMeta meta) {
  meta.supportUrl.reset();
  meta.webPageUrl.reset();
  meta.announce.reset();
  meta.tarvel = TarvelHeaders{};
  return meta;
}

// Text without the prefix, which is matched case-sensitively, passes through unchanged; a payload
// that cannot be decoded becomes an empty string.
std::string decode_base64_prefixed(std::string_view text) {
  constexpr std::string_view kPrefix = "base64:";
  if (!text.starts_with(kPrefix)) return std::string(text);
  const auto bytes = links::decode_base64_lenient(text.substr(kPrefix.size()));
  return bytes ? text::to_valid_utf8(*bytes) : std::string();
}

// The result is the trimmed, lower-cased form, not the caller's spelling. Entries of `allowed` are
// compared as they stand, so they must be in lower case to match.
std::optional<std::string> keep_if_allowed(const std::optional<std::string>& value,
                                           std::span<const std::string_view> allowed) {
  if (!value) return std::nullopt;
  std::string v = text::to_lower(text::trim(*value));
  for (std::string_view a : allowed)
    if (v == a) return v;
  return std::nullopt;
}

bool is_web_or_telegram_link(std::string_view text) {
  const std::string v = text::to_lower(text::trim(text));
  return v.starts_with("https://") || v.starts_with("http://") || v.starts_with("tg://");
}

std::optional<std::string_view> find_routing_link_line(std::string_view body) {
  std::size_t start = 0;
  // `<=` lets the last line be read when no newline ends it; an empty body counts as one empty
  // line.
  while (start <= body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view line = text::trim(body.substr(start, end - start));
    // Lower-casing serves the comparison alone: the line returned keeps its own case, since the
    // rest of the link may depend on it.
    if (text::to_lower(line).starts_with("happ://routing/")) return line;
    start = end + 1;
  }
  return std::nullopt;
}

bool is_personal_name(std::string_view name) {
  static constexpr std::array kMarkers = {"(личная)"sv, "(личный)"sv, "(personal)"sv};
  const std::string lower = text::to_lower(name);
  for (std::string_view m : kMarkers)
    if (lower.find(m) != std::string::npos) return true;
  return false;
}

// Tries four filters from the strictest to the loosest and returns the first pool that is not
// empty, in the order of `nodes`. Personal non-local servers therefore win over local ones.
std::vector<const Node*> pick_server_pool(const std::vector<Node>& nodes) {
  const auto pick = [&nodes](auto keep) {
    std::vector<const Node*> pool;
    for (const Node& n : nodes)
      if (keep(n)) pool.push_back(&n);
    return pool;
  };
  if (auto pool = pick([](const Node& n) { return !n.local && !is_personal_name(n.name); }); !pool.empty())
    return pool;
  if (auto pool = pick([](const Node& n) { return !n.local; }); !pool.empty()) return pool;
  if (auto pool = pick([](const Node& n) { return n.local && !is_personal_name(n.name); }); !pool.empty())
    return pool;
  // Reached when every node is both local and personal, or when there are no nodes.
  return pick([](const Node&) { return true; });
}

std::optional<std::uint32_t> parse_u32_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit also keeps the 64-bit sum from overflowing, however long the text
    // is.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// A single number is a range of itself: "5" is checked as 5 to 5. A text such as "-5" has an empty
// start and "1-2-3" has the end "2-3", so both fail.
bool range_within_bounds(std::string_view text, std::uint32_t lower, std::uint32_t upper) {
  std::string_view start_text = text;
  std::string_view end_text = text;
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    start_text = text.substr(0, dash);
    end_text = text.substr(dash + 1);
  }
  const auto start = parse_u32_decimal(text::trim(start_text));
  const auto end = parse_u32_decimal(text::trim(end_text));
  return start && end && lower <= *start && *start <= *end && *end <= upper;
}

std::optional<std::string_view> next_split_by_chars_piece(SplitByChars& split) {
  // The flag tells an exhausted split from an empty last piece: with ',' as a separator, "a,"
  // gives "a", then "", then nothing.
  if (split.done) return std::nullopt;
  const std::size_t at = split.rest.find_first_of(std::array{split.first, split.second}.data(), 0, 2);
  std::string_view piece = split.rest;
  if (at == std::string_view::npos) {
    split.done = true;
    split.rest = {};
  } else {
    piece = split.rest.substr(0, at);
    split.rest.remove_prefix(at + 1);
  }
  return text::trim(piece);
}

}  // namespace subscription
