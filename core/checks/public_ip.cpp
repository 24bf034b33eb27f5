/*
 * Decides whether the address probe could leave outside the tunnel, and parses the answer it gets.
 * probe_bypass_feature checks split tunnelling first, then combines the routing mode with the
 * direct rules, which rule_may_catch_probe compares with the probe hosts.
 */
#include "core/checks/public_ip.hpp"

#include <algorithm>

#include "core/base/text.hpp"

namespace public_ip {
namespace {

using options::RoutingMode;
using options::SplitMode;

bool lists_curl(std::span<const std::string> apps) {
  return std::ranges::any_of(apps, [](const std::string& path) {
    // Cutting at the last slash of either kind lets a full path and a bare file name match alike.
    const std::size_t slash = path.find_last_of("\\/");
    const std::string_view file = slash == std::string::npos ? path : std::string_view(path).substr(slash + 1);
    return text::iequals_ascii(file, "curl.exe") || text::iequals_ascii(file, "curl");
  });
}

bool host_value_may_catch(std::string_view v) {
  // Address ranges and literals cannot be compared with host names, so they count as a possible
  // catch.
  if (v.find('/') != std::string_view::npos || ip::is_literal(v)) return true;
  return std::ranges::any_of(PROBE_HOSTS, [&](std::string_view host) {
    // The dot test keeps suffix matches on label borders: "ipify.org" catches "api4.ipify.org",
    // "pify.org" does not.
    return host == v || (host.size() > v.size() && host.ends_with(v) && host[host.size() - v.size() - 1] == '.');
  });
}

// Whether a direct rule may send a probe host around the tunnel; unknown kinds count as may.
bool rule_may_catch_probe(std::string_view raw) {
  const std::string rule = text::to_lower(text::trim(raw));
  const std::size_t colon = rule.find(':');
  // Without a colon, or with a dot before it, there is no kind prefix and the whole rule is taken
  // as the host value.
  if (colon == std::string::npos || rule.substr(0, colon).find('.') != std::string::npos)
    return host_value_may_catch(rule);
  if (colon == 0) return true;
  const std::string_view prefix = std::string_view(rule).substr(0, colon);
  const std::string_view value = std::string_view(rule).substr(colon + 1);
  if (prefix == "ext" || prefix == "geosite") return false;
  if (prefix == "full") return std::ranges::find(PROBE_HOSTS, value) != PROBE_HOSTS.end();
  if (prefix == "domain") return host_value_may_catch(value);
  if (prefix == "keyword")
    return std::ranges::any_of(PROBE_HOSTS, [&](std::string_view host) { return host.find(value) != host.npos; });
  // An IPv6 literal can also end up here, because its first group reads as an unknown kind.
  return true;
}

}  // namespace

std::optional<std::string_view> probe_bypass_feature(SplitMode split_mode, std::span<const std::string> split_apps,
                                                     RoutingMode routing_mode, bool panel_flag,
                                                     std::span<const std::string> direct_rules) {
  // In the "only" mode the app list is not consulted; in the bypass mode it must name curl.
  if (split_mode == SplitMode::only || (split_mode == SplitMode::bypass && lists_curl(split_apps))) return "split";
  const bool rule_flag =
      std::ranges::any_of(direct_rules, [](const std::string& r) { return rule_may_catch_probe(r); });
  switch (routing_mode) {
    case RoutingMode::blocked_only:
    case RoutingMode::games:
    case RoutingMode::games_media: return "routing";
    case RoutingMode::global:
    case RoutingMode::smart:
      if (rule_flag) return "routing";
      break;
    case RoutingMode::panel:
      if (panel_flag || rule_flag) return "routing";
      break;
  }
  return std::nullopt;
}

std::optional<ip::Address> parse_ip_of_family(std::string_view text, bool want_v6) {
  auto a = ip::parse_address(text::trim(text));
  // An address of the other family is treated like text that does not parse.
  if (!a || a->v6 != want_v6) return std::nullopt;
  return a;
}

}  // namespace public_ip
