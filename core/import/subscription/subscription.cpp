#include "core/import/subscription/subscription.hpp"

#include <array>
#include <unordered_map>
#include <unordered_set>

#include "core/base/codec.hpp"
#include "core/base/json/reader.hpp"
#include "core/base/text.hpp"
#include "core/import/links.hpp"
#include "core/import/subscription/xray_import.hpp"

namespace subscription {

using namespace std::string_view_literals;

namespace {

bool is_section_arrow(char32_t c) { return c == 0x1F447 || c == 0x2B07 || c == 0x1F53D; }

// The title of a section header entry ("👇 Germany 👇" gives "Germany"); absent for other names.
std::optional<std::string> section_title(std::string_view name) {
  const std::string_view trimmed = text::trim(name);
  std::size_t pos = 0;
  if (trimmed.empty() || !is_section_arrow(text::next_code_point(trimmed, pos))) return std::nullopt;
  const auto strip = [](char32_t c) { return is_section_arrow(c) || c == 0xFE0F || text::is_white_space(c); };
  std::size_t begin = std::string_view::npos;
  std::size_t end = 0;
  for (pos = 0; pos < trimmed.size();) {
    const std::size_t start = pos;
    if (!strip(text::next_code_point(trimmed, pos))) {
      if (begin == std::string_view::npos) begin = start;
      end = pos;
    }
  }
  if (begin == std::string_view::npos) return std::nullopt;
  return std::string(trimmed.substr(begin, end - begin));
}

bool is_placeholder(const Node& node) {
  return node.address.empty() || node.address == "::" || node.address == "0.0.0.0" || node.address == "127.0.0.1" ||
         node.port == 0 || node.port == 1;
}

void parse_json_body(std::string_view text, ParsedSubscription& out) {
  const auto document = json::parse_value(text);
  if (!document) {
    out.skipped.push_back(links::new_skipped("подписка", {RefusalCode::invalid_json, "некорректный JSON"}));
    return;
  }
  if (document->is_array()) {
    for (const json::Value& config : *document) import_xray_json_config(config, out);
  } else {
    import_xray_json_config(*document, out);
  }
}

void parse_link_lines(std::string_view text, ParsedSubscription& out) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text::trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.starts_with('#')) continue;
    auto result = links::parse_link(line);
    if (result) {
      out.nodes.push_back(std::move(*result));
    } else {
      out.skipped.push_back(links::new_link_error(std::move(result.error())));
    }
  }
}

// Section headers give the following nodes their `section`; placeholders become notices.
void finish_nodes(ParsedSubscription& out) {
  std::vector<Node> kept;
  kept.reserve(out.nodes.size());
  std::optional<std::string> section;
  for (Node& node : out.nodes) {
    if (auto title = section_title(node.name)) {
      section = std::move(title);
      continue;
    }
    node.section = section;
    if (is_placeholder(node)) {
      out.notices.push_back(std::move(node.name));
      continue;
    }
    kept.push_back(std::move(node));
  }
  assign_unique_ids(kept);
  out.nodes = std::move(kept);
}

}  // namespace

void assign_unique_ids(std::vector<Node>& nodes) {
  std::unordered_set<std::string> used;
  used.reserve(nodes.size());
  // The set only grows, so a suffix once found taken for an id stays taken: resuming from the
  // last one keeps a body of many equal ids linear.
  std::unordered_map<std::string, std::size_t> next_suffix;
  for (Node& node : nodes) {
    if (used.insert(node.id).second) continue;
    std::size_t& n = next_suffix.try_emplace(node.id, 2).first->second;
    for (;; ++n) {
      std::string candidate = node.id + "-" + std::to_string(n);
      if (used.insert(candidate).second) {
        node.id = std::move(candidate);
        break;
      }
    }
  }
}

ParsedSubscription parse_subscription_body(std::string_view body) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  while (body.starts_with(kByteOrderMark)) body.remove_prefix(kByteOrderMark.size());
  body = text::trim(body);

  ParsedSubscription out;
  if (body.starts_with('[') || body.starts_with('{')) {
    parse_json_body(body, out);
  } else if (body.find("://") != std::string_view::npos) {
    parse_link_lines(body, out);
  } else {
    const auto decoded = codec::decode_base64_lenient(body);
    parse_link_lines(decoded ? text::to_valid_utf8(*decoded) : std::string(), out);
  }
  finish_nodes(out);
  return out;
}

SubscriptionMeta drop_untrusted_header_settings(SubscriptionMeta meta) {
  meta.supportUrl.reset();
  meta.webPageUrl.reset();
  meta.announce.reset();
  meta.tarvel = TarvelHeaders{};
  return meta;
}

std::string decode_base64_prefixed(std::string_view text) {
  constexpr std::string_view kPrefix = "base64:";
  if (!text.starts_with(kPrefix)) return std::string(text);
  const auto bytes = codec::decode_base64_lenient(text.substr(kPrefix.size()));
  return bytes ? text::to_valid_utf8(*bytes) : std::string();
}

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
  while (start <= body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view line = text::trim(body.substr(start, end - start));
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

std::vector<const Node*> pick_server_pool(const std::vector<Node>& nodes) {
  const auto pick = [&nodes](auto keep) {
    std::vector<const Node*> pool;
    for (const Node& n : nodes)
      if (keep(n)) pool.push_back(&n);
    return pool;
  };
  if (auto pool = pick([](const Node& n) { return !n.local && !is_personal_name(n.name); }); !pool.empty()) return pool;
  if (auto pool = pick([](const Node& n) { return !n.local; }); !pool.empty()) return pool;
  if (auto pool = pick([](const Node& n) { return n.local && !is_personal_name(n.name); }); !pool.empty()) return pool;
  return pick([](const Node&) { return true; });
}

bool range_within_bounds(std::string_view text, std::uint32_t lower, std::uint32_t upper) {
  std::string_view start_text = text;
  std::string_view end_text = text;
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    start_text = text.substr(0, dash);
    end_text = text.substr(dash + 1);
  }
  const auto start = codec::parse_unsigned(text::trim(start_text), UINT32_MAX);
  const auto end = codec::parse_unsigned(text::trim(end_text), UINT32_MAX);
  return start && end && lower <= *start && *start <= *end && *end <= upper;
}

std::optional<std::string_view> next_split_by_chars_piece(SplitByChars& split) {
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
