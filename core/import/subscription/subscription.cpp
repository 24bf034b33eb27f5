#include "core/import/subscription/subscription.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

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
  auto document = json::parse_value(text);
  if (!document) {
    out.skipped.push_back(links::new_skipped("подписка", {RefusalCode::invalid_json, "некорректный JSON"}));
    return;
  }
  if (document->is_array()) {
    out.nodes.reserve(document->size());
    for (json::Value& config : *document) import_xray_json_config(std::move(config), out);
  } else {
    import_xray_json_config(std::move(*document), out);
  }
}

bool is_ascii_space(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// text::trim without walking the whole text: ASCII white space is taken byte by byte from each
// end, and text::trim looks only at the non-ASCII code points met there. A byte that is not a
// UTF-8 continuation byte always begins a code point, so the end can be searched from the back.
std::string_view trim_view(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  if (!s.empty() && static_cast<unsigned char>(s.front()) >= 0x80) s = text::trim_start(s);
  for (;;) {
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    if (s.empty() || static_cast<unsigned char>(s.back()) < 0x80) break;
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const std::string_view tail = text::trim_end(s.substr(start));
    s = s.substr(0, start + tail.size());
    if (!tail.empty()) break;
  }
  return s;
}

// One server a line. With `owner` (the string `text` is), the part already read is handed back
// as the reading passes half of what is left: a large body is then not held beside all its
// servers at the end.
void parse_link_lines(std::string_view text, std::string* owner, ParsedSubscription& out) {
  // Room for a node a line, so the list never moves while it grows; a line of a server is far
  // longer than 32 bytes, and the bound keeps a body of blank lines from reserving much.
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  out.nodes.reserve(out.nodes.size() + std::min(lines, text.size() / 32 + 1));
  constexpr std::size_t kSmallestHandBack = 64 * 1024;
  std::size_t start = 0;
  while (start <= text.size()) {
    if (owner != nullptr && start >= kSmallestHandBack && start >= text.size() / 2) {
      *owner = std::string(text.substr(start));
      text = *owner;
      start = 0;
    }
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim_view(text.substr(start, end - start));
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

// Section headers give the following nodes their `section`; placeholders become notices. The
// list is filtered in place: nodes kept move down over the entries taken out.
void finish_nodes(ParsedSubscription& out) {
  std::vector<Node>& nodes = out.nodes;
  std::size_t kept = 0;
  std::optional<std::string> section;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    Node& node = nodes[i];
    if (auto title = section_title(node.name)) {
      section = std::move(title);
      continue;
    }
    node.section = section;
    if (is_placeholder(node)) {
      out.notices.push_back(std::move(node.name));
      continue;
    }
    if (kept != i) nodes[kept] = std::move(node);
    ++kept;
  }
  nodes.erase(nodes.begin() + static_cast<std::ptrdiff_t>(kept), nodes.end());
  assign_unique_ids(nodes);
}

// The part `view` of `owner` as a string of its own, in the owner's buffer.
std::string take_part(std::string_view view, std::string& owner) {
  const auto offset = static_cast<std::size_t>(view.data() - owner.data());
  owner.erase(offset + view.size());
  owner.erase(0, offset);
  return std::move(owner);
}

// `body` is a part of `owned` when the caller hands its text over; the text is then reused.
void parse_body(std::string_view body, std::string* owned, ParsedSubscription& out) {
  if (body.starts_with('[') || body.starts_with('{')) {
    parse_json_body(body, out);
  } else if (body.find("://") != std::string_view::npos) {
    if (owned != nullptr) {
      std::string text = take_part(body, *owned);
      parse_link_lines(text, &text, out);
    } else {
      parse_link_lines(body, nullptr, out);
    }
  } else {
    auto decoded =
        owned != nullptr ? codec::decode_base64_lenient(take_part(body, *owned)) : codec::decode_base64_lenient(body);
    if (decoded) {
      // Read as UTF-8 with invalid sequences replaced; most decoded text is valid already.
      if (!codec::is_valid_utf8(*decoded)) decoded = text::to_valid_utf8(*decoded);
      parse_link_lines(*decoded, &*decoded, out);
    }
  }
  finish_nodes(out);
}

std::string_view body_without_marks(std::string_view body) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  while (body.starts_with(kByteOrderMark)) body.remove_prefix(kByteOrderMark.size());
  return trim_view(body);
}

}  // namespace

void assign_unique_ids(std::vector<Node>& nodes) {
  // Most lists repeat no id: a sorted list of views tells so in one small block, beside a list
  // of servers that may be large.
  {
    std::vector<std::string_view> ids;
    ids.reserve(nodes.size());
    for (const Node& node : nodes) ids.emplace_back(node.id);
    std::sort(ids.begin(), ids.end());
    if (std::adjacent_find(ids.begin(), ids.end()) == ids.end()) return;
  }
  // The set holds views of the ids in the list: an id is added once it has its place in a node
  // and the list is not resized, so the views stay valid.
  std::unordered_set<std::string_view> used;
  used.reserve(nodes.size());
  // The set only grows, so a suffix once found taken for an id stays taken: resuming from the
  // last one keeps a body of many equal ids linear.
  std::unordered_map<std::string_view, std::size_t> next_suffix;
  for (Node& node : nodes) {
    const auto [first, inserted] = used.insert(node.id);
    if (inserted) continue;
    std::size_t& n = next_suffix.try_emplace(*first, 2).first->second;
    for (;; ++n) {
      std::string candidate = fmt::format("{}-{}", node.id, n);
      if (!used.contains(candidate)) {
        node.id = std::move(candidate);
        used.insert(node.id);
        break;
      }
    }
  }
}

ParsedSubscription parse_subscription_body(std::string_view body) {
  ParsedSubscription out;
  parse_body(body_without_marks(body), nullptr, out);
  return out;
}

ParsedSubscription parse_subscription_body_in_place(std::string&& body) {
  ParsedSubscription out;
  parse_body(body_without_marks(body), &body, out);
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

}  // namespace subscription
