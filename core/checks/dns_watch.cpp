/*
 * Reads the engine's DNS failure lines and decides when failures form a burst. A line yields a
 * record only if its marker, wording and quoted server can all be read; the length failure alone
 * yields an empty one. record_dns_event prunes, extends and counts the caller's window on each
 * call, so events must arrive in time order. The coverage test keeps no state and tries server
 * addresses before rules.
 */
#include "core/checks/dns_watch.hpp"

#include <algorithm>
#include <set>

#include "core/base/text.hpp"
#include "core/model/outbound.hpp"

namespace dns_watch {
namespace {

constexpr std::string_view kMarker = "app/dns: ";
constexpr std::string_view kRetrieveFailed = "failed to retrieve response for ";
constexpr std::string_view kLengthFailed = "failed to read response length";
constexpr std::size_t kBurstEvents = 8;

// The last two labels, or the whole name when it has at most one dot.
std::string_view parent_domain(std::string_view name) {
  const std::size_t last = name.rfind('.');
  // A dot at index 0 must stop here: `last - 1` would wrap to npos, the second search would find
  // the same dot, and ".com" would come back as "com".
  if (last == std::string_view::npos || last == 0) return name;
  const std::size_t second = name.rfind('.', last - 1);
  return second == std::string_view::npos ? name : name.substr(second + 1);
}

// Equal, or a subdomain of `value`, byte for byte.
bool domain_or_subdomain(std::string_view q, std::string_view value) {
  // The character before the suffix must be a dot, so "notexample.com" does not match
  // "example.com". The size test comes first and keeps that index in range.
  return q == value || (q.size() > value.size() && q.ends_with(value) && q[q.size() - value.size() - 1] == '.');
}

}  // namespace

std::optional<DnsFailureLine> parse_dns_failure_line(std::string_view line) {
  const std::size_t at = line.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = line.substr(at + kMarker.size());
  if (rest.starts_with(kLengthFailed)) return DnsFailureLine{};
  if (!rest.starts_with(kRetrieveFailed)) return std::nullopt;
  const std::string_view a = rest.substr(kRetrieveFailed.size());
  const std::size_t arrow = a.find(" > ");
  if (arrow == std::string_view::npos) return std::nullopt;
  std::string_view domain = a.substr(0, arrow);
  const std::string_view after = a.substr(arrow + 3);
  const std::size_t open = after.find('"');
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = after.find('"', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  auto server = dns::parse_dns_server(after.substr(open + 1, close - open - 1));
  if (!server) return std::nullopt;
  while (domain.ends_with('.')) domain.remove_suffix(1);
  // Differing spellings must not count as separate names in a window: "Example.COM." becomes
  // "example.com".
  return DnsFailureLine{text::to_lower(domain), std::move(*server)};
}

bool domain_covered_by_rules(std::span<const json::Value> outbounds,
                             const std::optional<std::span<const std::string>>& rules, std::string_view domain) {
  for (const json::Value& o : outbounds) {
    const auto address = outbound::outbound_server_address(o);
    if (address && text::iequals_ascii(*address, domain)) return true;
  }
  if (!rules) return false;
  for (const std::string& rule : *rules) {
    // A rule without a colon matches like "domain:", subdomains included. Prefixes other than
    // "domain" and "full" match nothing.
    const std::size_t colon = rule.find(':');
    if (colon == std::string::npos) {
      if (domain_or_subdomain(domain, rule)) return true;
      continue;
    }
    const std::string_view prefix = std::string_view(rule).substr(0, colon);
    const std::string_view value = std::string_view(rule).substr(colon + 1);
    if (prefix == "domain" && domain_or_subdomain(domain, value)) return true;
    if (prefix == "full" && text::iequals_ascii(value, domain)) return true;
  }
  return false;
}

std::pair<bool, std::size_t> record_dns_event(DnsWatchWindow& window, std::int64_t now, std::uint8_t kind,
                                              std::string name) {
  auto& events = window.events;
  while (!events.empty() && now - events.front().time > kWindowSpanMs) events.pop_front();
  events.push_back(DnsEvent{now, kind, std::move(name)});

  std::size_t same_kind = 0;
  bool any_named = false;
  std::set<std::string_view> names;
  for (const DnsEvent& e : events) {
    if (e.kind != kind) continue;
    ++same_kind;
    if (!e.name.empty()) {
      any_named = true;
      names.insert(e.name);
    }
  }
  // With eight events, three names fire and two do not, nor does one name among unnamed events.
  // With no name at all the count alone decides, and the answer carries 0.
  if ((names.size() <= 2 && any_named) || same_kind < kBurstEvents) return {false, names.size()};

  std::set<std::string_view> parents;
  for (std::string_view n : names) parents.insert(parent_domain(n));
  // The views in `names` and `parents` point into the events' strings, so the count is taken
  // before the erase. Names a.example.com, b.example.com and c.example.com give 1.
  const std::size_t count = parents.size();
  std::erase_if(events, [kind](const DnsEvent& e) { return e.kind == kind; });
  return {true, count};
}

}  // namespace dns_watch
