#pragma once
// Which rule, outbound and kind of route an xray document gives a TLS connection to one site on
// port 443, worked out by walking the document the way xray routes: the target the router sees,
// the domain strategy's passes, loopback outbounds and the final outbound's class.
#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/json.hpp"
#include "core/checks/routecheck.hpp"
#include "core/checks/site_verdict.hpp"

namespace sitecheck {

inline constexpr std::size_t kMaxLoopbacks = 4;

struct RouteWalkInput {
  std::string_view host;  // a name, or an address (brackets allowed)
  // The site's addresses as text; ignored for an address host.
  std::span<const std::string> addresses = {};
  bool tun = false;
  // The user's own rules as the engines normalise them (domain and IP rules of both lists).
  const std::set<std::string, std::less<>>* custom_rules = nullptr;
};

struct RouteWalk {
  std::optional<std::size_t> rule_index;
  routecheck::RouteField field = routecheck::RouteField::default_;
  std::optional<std::string> entry;
  bool by_resolved_ip = false;
  std::optional<std::string> matched_ip;
  std::string outbound_tag;
  bool balancer = false;
  RouteTarget target = RouteTarget::proxy;
  std::vector<std::string> loopback;
  std::string domain_strategy;
  std::vector<routecheck::RouteProblem> notes;
  bool custom = false;
  bool domain_hidden = false;
  bool operator==(const RouteWalk&) const = default;
};

// The geosite and geoip codes the document's rules name, each once, lower case: "geosite:" entries
// of `domain`/`domains` (attributes dropped), "geoip:" entries of `ip` ("!" markers dropped).
struct WantedCodes {
  std::vector<std::string> geosite;
  std::vector<std::string> geoip;
  bool operator==(const WantedCodes&) const = default;
};
WantedCodes wanted_geo_codes(const json::Value& document);

// Never fails: whatever cannot be evaluated becomes a note or the default route.
RouteWalk walk_route(const json::Value& document, const RouteWalkInput& input, const routecheck::RouteGeoData& geo);

}  // namespace sitecheck
