#include "desktop/model/dictated_settings.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <variant>

#include "core/base/text.hpp"
#include "core/routing/dns.hpp"
#include "desktop/model/profiles.hpp"

namespace dictated_settings {
namespace {

constexpr std::string_view kAdsRule = "geosite:category-ads";

bool is_ads_rule(std::string_view rule) {
  const std::string lowered = text::to_lower(rule);
  return lowered.size() >= kAdsRule.size() && lowered.starts_with(kAdsRule);
}

// The header texts go through the same enumeration readers as the stored settings; an unknown
// or miscapitalised name leaves the setting alone.
template <class Enum, class Reader>
void set_enum(const std::optional<std::string>& value, Reader read, Enum& target) {
  if (!value) return;
  if (auto parsed = read(json::Value(*value))) target = *parsed;
}

// Appends the rules of `old` the list does not hold yet, in their order.
void append_missing(std::vector<std::string>& list, const std::vector<std::string>& old) {
  for (const auto& rule : old)
    if (std::ranges::find(list, rule) == list.end()) list.push_back(rule);
}

}  // namespace

std::optional<std::string> changed_header_value(const std::optional<std::optional<std::string>>& previous,
                                                const std::optional<std::string>& next) {
  if (!next) return std::nullopt;
  if (!previous || !*previous || **previous != *next) return next;
  return std::nullopt;
}

RoutingImportResult apply_routing_import(const routing_import::RoutingProfile& profile, settings::Settings& settings) {
  RoutingImportResult result;
  settings.route.mode = profile.global_proxy ? settings::RoutingMode::global : settings::RoutingMode::blocked_only;
  settings.route.customProxy = routing_import::collect_valid_rules(profile.proxy, result.invalid);
  settings.route.customDirect = routing_import::collect_valid_rules(profile.direct, result.invalid);
  bool ads = false;
  for (const auto& rule : profile.block) {
    if (is_ads_rule(rule))
      ads = true;
    else
      result.dropped.push_back(rule);
  }
  settings.route.blockAds = ads;
  if (profile.remote_dns && dns::parse_dns_server(*profile.remote_dns)) settings.dns.remote = *profile.remote_dns;
  if (profile.domestic_dns && dns::parse_direct_dns_server(*profile.domestic_dns))
    settings.dns.direct = *profile.domestic_dns;
  return result;
}

bool apply_dictated_settings(const std::optional<SubscriptionMeta>& previous, const SubscriptionMeta& next,
                             settings::Settings& settings) {
  const settings::Settings before = settings;
  // The previous record's value of one member; none (no record at all) on a first download.
  const auto earlier = [&](auto member) -> std::optional<std::optional<std::string>> {
    if (!previous) return std::nullopt;
    return member(*previous);
  };

  set_enum(
      changed_header_value(earlier([](const SubscriptionMeta& m) { return m.tarvel.routing; }), next.tarvel.routing),
      profiles::routing_mode_from_json, settings.route.mode);
  set_enum(
      changed_header_value(earlier([](const SubscriptionMeta& m) { return m.tarvel.pingType; }), next.tarvel.pingType),
      profiles::ping_type_from_json, settings.ping.kind);
  set_enum(changed_header_value(earlier([](const SubscriptionMeta& m) { return m.pingMode; }), next.pingMode),
           profiles::ping_mode_from_json, settings.ping.proxyMode);
  if (auto remote = changed_header_value(earlier([](const SubscriptionMeta& m) { return m.tarvel.dnsRemote; }),
                                         next.tarvel.dnsRemote))
    settings.dns.remote = std::move(*remote);
  if (auto direct = changed_header_value(earlier([](const SubscriptionMeta& m) { return m.tarvel.dnsDirect; }),
                                         next.tarvel.dnsDirect))
    settings.dns.direct = std::move(*direct);

  // A provider that starts sending a routing link for a key whose last download had none does
  // not get it applied: the user may have set the routing up by hand meanwhile.
  if (!previous || previous->tarvel.happRouting) {
    const auto link = changed_header_value(earlier([](const SubscriptionMeta& m) { return m.tarvel.happRouting; }),
                                           next.tarvel.happRouting);
    const auto parsed = link ? routing_import::parse_routing_import_link(*link) : std::nullopt;
    const auto* add = parsed ? std::get_if<routing_import::RoutingAdd>(&*parsed) : nullptr;
    if (add && add->enable) {
      const std::vector<std::string> old_proxy = settings.route.customProxy;
      const std::vector<std::string> old_direct = settings.route.customDirect;
      (void)apply_routing_import(add->profile, settings);
      append_missing(settings.route.customProxy, old_proxy);
      append_missing(settings.route.customDirect, old_direct);
    }
  }
  return settings != before;
}

}  // namespace dictated_settings
