/*
 * Works out which rule and outbound of an xray document take one host's HTTPS connection, and what
 * kind of route that is. walk_route turns the input into the target the router sees, has the rules
 * evaluated, and looks up the outbound they name. A loopback outbound sends it round again under
 * another inbound tag, so the result describes the last round. The lookup helpers treat an absent
 * member and one of the wrong type alike, which lets a malformed document end in defaults or
 * notes. wanted_geo_codes goes through the same rules separately and collects the geo codes they
 * mention.
 */
#include "core/checks/route_explain.hpp"

#include <algorithm>
#include <utility>

#include "core/base/ip.hpp"
#include "core/base/text.hpp"

namespace sitecheck {
namespace {

constexpr std::string_view kTunInbound = "socks-in";
constexpr std::string_view kProxyInbound = "http-in";
constexpr std::uint16_t kHttpsPort = 443;

// The pointer aims into `object` itself, so it is good only while the document lives unchanged.
// Null covers both a missing key and a parent that is not an object, which lets callers chain
// lookups.
const json::Value* member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(std::string(key));
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> text_member(const json::Value& object, std::string_view key) {
  const json::Value* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Only a real JSON true counts; the string "true" or the number 1 reads as false.
bool true_member(const json::Value& object, std::string_view key) {
  const json::Value* value = member(object, key);
  return value && value->is_boolean() && value->get<bool>();
}

// The first item wins when tags repeat. An item without a text tag gives nullopt, which equals no
// tag, not even an empty one.
const json::Value* tagged(const json::Value* list, std::string_view tag) {
  if (!list || !list->is_array()) return nullptr;
  for (const json::Value& item : *list)
    if (text_member(item, "tag") == tag) return &item;
  return nullptr;
}

// The router sees a name in TUN mode only when the TUN front's inbound sniffs TLS for it.
struct Sniffed {
  bool visible = false;
  // Set when the sniffed name serves routing only; walk_route then offers the addresses to the
  // rules together with the name.
  bool route_only = false;
};
// The name is visible only if sniffing is enabled, "tls" is among the overrides and the domain is
// not excluded. Each missing piece returns the default, a hidden name.
Sniffed sniffing_of(const json::Value& document, const std::string& domain, const routecheck::RouteGeoData& geo) {
  const json::Value* inbound = tagged(member(document, "inbounds"), kTunInbound);
  const json::Value* sniffing = inbound ? member(*inbound, "sniffing") : nullptr;
  if (!sniffing || !true_member(*sniffing, "enabled")) return {};
  const json::Value* over = member(*sniffing, "destOverride");
  const auto overrides = over ? routecheck::read_string_or_list(*over) : std::vector<std::string>{};
  if (std::ranges::find(overrides, "tls") == overrides.end()) return {};
  if (const json::Value* excluded = member(*sniffing, "domainsExcluded")) {
    const auto entries = routecheck::read_string_or_list(*excluded);
    // Only a sure hit hides the name. An undetermined result, such as an exclusion whose geosite
    // code is not loaded, leaves it visible.
    if (routecheck::match_rule_domains(entries, domain, geo.geosite).state == routecheck::ConditionState::holds)
      return {};
  }
  return {.visible = true, .route_only = true_member(*sniffing, "routeOnly")};
}

// Fragmenting can be set in two places: an object at settings.fragment, where even an empty one
// counts, or an item of type "fragment" in the list streamSettings.finalmask.tcp.
bool fragmenting(const json::Value& outbound) {
  const json::Value* settings = member(outbound, "settings");
  if (const json::Value* fragment = settings ? member(*settings, "fragment") : nullptr;
      fragment && fragment->is_object())
    return true;
  const json::Value* stream = member(outbound, "streamSettings");
  const json::Value* mask = stream ? member(*stream, "finalmask") : nullptr;
  const json::Value* tcp = mask ? member(*mask, "tcp") : nullptr;
  if (!tcp || !tcp->is_array()) return false;
  return std::ranges::any_of(*tcp, [](const json::Value& e) { return text_member(e, "type") == "fragment"; });
}

// Whatever is not recognised counts as proxy, including an outbound without a protocol and a
// loopback that walk_route could not follow.
RouteTarget classify(const json::Value& outbound) {
  const std::string protocol = text_member(outbound, "protocol").value_or("");
  if (protocol == "dns" || protocol == "blackhole") return RouteTarget::block;
  if (protocol == "freedom") return fragmenting(outbound) ? RouteTarget::direct_fragment : RouteTarget::direct;
  return RouteTarget::proxy;
}

}  // namespace

WantedCodes wanted_geo_codes(const json::Value& document) {
  WantedCodes wanted;
  const json::Value* routing = member(document, "routing");
  const json::Value* rules = routing ? member(*routing, "rules") : nullptr;
  if (!rules || !rules->is_array()) return wanted;
  for (const json::Value& rule : *rules) {
    for (const std::string_view key : {"domain", "domains"}) {
      const json::Value* list = member(rule, key);
      if (!list) continue;
      // Codes are lower-cased because the rule matchers look them up that way: "geosite:CN@ads"
      // adds "cn".
      for (const std::string& entry : routecheck::read_string_or_list(*list))
        if (auto site = routecheck::parse_geosite_rule(text::trim(entry)))
          routecheck::push_unique_string(wanted.geosite, text::ascii_lower(site->code));
    }
    if (const json::Value* list = member(rule, "ip")) {
      for (const std::string& entry : routecheck::read_string_or_list(*list)) {
        // Markers in front of the prefix go here, and parse_geoip_rule takes the one after it, so
        // "!geoip:!cn" still adds "cn".
        std::string_view e = text::trim(entry);
        while (e.starts_with('!')) e.remove_prefix(1);
        if (auto geoip = routecheck::parse_geoip_rule(e))
          routecheck::push_unique_string(wanted.geoip, text::ascii_lower(geoip->code));
      }
    }
  }
  return wanted;
}

RouteWalk walk_route(const json::Value& document, const RouteWalkInput& input, const routecheck::RouteGeoData& geo) {
  RouteWalk walk;
  // The target the router sees.
  std::string_view bare = input.host;
  // "[::1]" becomes "::1", which the address parser can take; the size test keeps a lone "[" from
  // being cut.
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  routecheck::RouteTarget target{.domain = std::nullopt, .network = "tcp", .port = kHttpsPort};
  std::vector<ip::Address> addresses;
  bool route_only = false;
  if (const auto address = ip::parse_address(bare)) {
    addresses.push_back(*address);
  } else {
    // Lower case is required here: the domain matchers compare the name byte by byte with
    // lower-cased patterns.
    target.domain = text::ascii_lower(input.host);
    for (const std::string& text : input.addresses)
      if (const auto address = ip::parse_address(text)) addresses.push_back(*address);
    if (input.tun) {
      const Sniffed sniffed = sniffing_of(document, *target.domain, geo);
      if (sniffed.visible) {
        route_only = sniffed.route_only;
      } else {
        // Without a sniffed name the router knows only the addresses, so domain conditions must
        // not see the name. domain_hidden keeps that fact for the caller.
        target.domain.reset();
        walk.domain_hidden = true;
      }
    }
  }
  std::string inbound(input.tun ? kTunInbound : kProxyInbound);

  const json::Value* routing = member(document, "routing");
  walk.domain_strategy = (routing ? text_member(*routing, "domainStrategy") : std::nullopt).value_or("AsIs");
  const bool on_demand = text::iequals_ascii(walk.domain_strategy, "IPOnDemand");
  const bool if_non_match = text::iequals_ascii(walk.domain_strategy, "IPIfNonMatch");
  const json::Value* listed = routing ? member(*routing, "rules") : nullptr;
  // Anything but an array becomes an empty one, so no rule matches and the default outbound is
  // used. Indexes into this copy equal those in the document.
  const json::Value rules = listed && listed->is_array() ? *listed : json::Value::array();
  const json::Value* outbounds = member(document, "outbounds");

  // One round of the domain strategy. The addresses join the first pass if there is no name, under
  // IPOnDemand, or with a route-only name; otherwise `ip` conditions fail in it. IPIfNonMatch adds
  // a second pass with addresses, but only when the first had none and matched nothing. Repeating
  // a pass does not repeat notes, because the evaluator drops duplicates.
  const auto evaluate = [&]() -> std::optional<routecheck::RouteMatch> {
    const bool with_addresses = !target.domain || on_demand || route_only;
    const std::span<const ip::Address> first =
        with_addresses ? std::span<const ip::Address>(addresses) : std::span<const ip::Address>();
    auto match = routecheck::evaluate_routing_rules(rules, target, inbound, first, geo, walk.notes);
    if (!match && if_non_match && target.domain && first.empty() && !addresses.empty())
      match = routecheck::evaluate_routing_rules(rules, target, inbound, addresses, geo, walk.notes);
    return match;
  };

  // This ends because each further round adds to walk.loopback, whose size is capped: with
  // kMaxLoopbacks at 4 there are at most five rounds.
  while (true) {
    const auto match = evaluate();
    std::string tag;
    if (match) {
      walk.rule_index = match->ruleIndex;
      walk.field = match->field;
      walk.entry = match->entry;
      walk.matched_ip = match->matchedIp ? std::optional(ip::to_string(*match->matchedIp)) : std::nullopt;
      // True only when a known name was routed by one of its addresses; for an address host or a
      // hidden name there is no domain, so it stays false.
      walk.by_resolved_ip = target.domain && match->field == routecheck::RouteField::ip;
      const json::Value& rule = rules[match->ruleIndex];
      // outboundTag takes precedence when a rule has both tags.
      if (auto outbound = text_member(rule, "outboundTag")) {
        tag = std::move(*outbound);
      } else if (auto balancer = text_member(rule, "balancerTag")) {
        // The walk stops at a balancer: its tag is reported in place of an outbound's, and the
        // route is classed as proxy without looking up an outbound.
        walk.outbound_tag = std::move(*balancer);
        walk.balancer = true;
        walk.target = RouteTarget::proxy;
        break;
      }
    } else {
      // An earlier round that ended in a loopback may have filled these fields, so they are
      // cleared before the default outbound, the first in the list, is reported.
      walk.rule_index.reset();
      walk.field = routecheck::RouteField::default_;
      walk.entry.reset();
      walk.matched_ip.reset();
      walk.by_resolved_ip = false;
      if (outbounds && outbounds->is_array() && !outbounds->empty())
        tag = text_member((*outbounds)[0], "tag").value_or("");
    }
    walk.outbound_tag = tag;
    const json::Value* outbound = tagged(outbounds, tag);
    // A tag that names no outbound is reported as a blocked route with a note. The note carries
    // index 0 when the default route, not a rule, led here.
    if (!outbound) {
      walk.notes.push_back({walk.rule_index.value_or(0), routecheck::RouteProblemCode::missing_outbound, tag});
      walk.target = RouteTarget::block;
      break;
    }
    if (text_member(*outbound, "protocol") == "loopback") {
      const json::Value* settings = member(*outbound, "settings");
      const auto next = settings ? text_member(*settings, "inboundTag") : std::nullopt;
      // Following a loopback only replaces the inbound tag; target and addresses stay the same, so
      // in the next round only inboundTag conditions can turn out differently.
      if (next && !next->empty() && walk.loopback.size() < kMaxLoopbacks) {
        walk.loopback.push_back(tag);
        inbound = *next;
        continue;
      }
      // Reached at the cap and also when the loopback has no usable inboundTag; classify then
      // reports it as proxy.
      walk.notes.push_back({walk.rule_index.value_or(0), routecheck::RouteProblemCode::loopback_depth, tag});
    }
    walk.target = classify(*outbound);
    break;
  }
  // The entry is compared as the matcher reported it, so custom_rules must hold the same spelling.
  // Matches on other fields are never custom.
  walk.custom = (walk.field == routecheck::RouteField::domain || walk.field == routecheck::RouteField::ip) &&
                walk.entry && input.custom_rules && input.custom_rules->contains(*walk.entry);
  return walk;
}

}  // namespace sitecheck
