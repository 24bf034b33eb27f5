#pragma once
// The site check's route explanation: the xray document an engine start would build for one
// location, with placeholder ports (it is never started), walked for a TLS connection to the site.
// When the connection runs, or would run, on sing-box or mihomo the walk only approximates their
// routing, and the answer says so.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/json.hpp"
#include "core/checks/route_explain.hpp"
#include "core/checks/routecheck.hpp"
#include "core/checks/site_verdict.hpp"
#include "core/engines/xray/xray.hpp"
#include "core/model/node.hpp"
#include "core/model/options.hpp"
#include "desktop/model/engine_types.hpp"
#include "desktop/model/settings.hpp"
#include "desktop/storage/site_geodata.hpp"

namespace measurements {

// The connection that runs, as the engine access reports it.
struct RunningRoute {
  engine_types::EngineKind engine = engine_types::EngineKind::xray;
  options::RoutingMode mode = options::RoutingMode::smart;
};

struct ExplainRequest {
  Node node;  // the location explained
  settings::Settings settings;
  std::optional<RunningRoute> running;  // absent when not connected
  std::optional<options::FragmentRule> fragment;
  bool tun = false;
  std::string host;                    // as normalised: a lower-case name or an address
  std::vector<std::string> addresses;  // the site's addresses to route by; empty when not to be used
  std::filesystem::path cores;         // where geosite.dat and geoip.dat are
};

struct RouteExplanation {
  sitecheck::RouteWalk walk;
  std::string node_name;
  options::RoutingMode mode = options::RoutingMode::smart;  // the mode explained
  bool panel = false;        // the panel mode on a location that carries a provider configuration
  bool approximate = false;  // explained on xray's rules for sing-box or mihomo
  options::SplitMode split = options::SplitMode::off;
  bool ips_ignored = false;  // the caller's: the DNS answer looked forged, so no address was used
  bool operator==(const RouteExplanation&) const = default;
};

// Blocking (geodata files). Fails only when the builder refuses the location: a walk over no
// document would report a block route nobody computed.
std::expected<RouteExplanation, xray::BuildRefusal> explain_route(const ExplainRequest& request,
                                                                  storage::GeodataCache& geodata);

// The answer's object: ruleIndex, field, entry, byResolvedIp, matchedIp, outboundTag, balancer,
// target, loopback, domainStrategy, notes ({index, code, detail}), custom, nodeName, mode, panel,
// approximate, split, domainHidden, ipsIgnored.
void write_route_explanation(json::Writer& w, const RouteExplanation& explanation);

// "proxy", "direct", "direct_fragment", "block": the answer's form.
std::string_view target_code(sitecheck::RouteTarget target);
// "Proxy", "Direct", "DirectFragment", "Block": the log line's form.
std::string_view target_name(sitecheck::RouteTarget target);
// "domain", "ip", "port", "network", "inbound", "default".
std::string_view field_code(routecheck::RouteField field);
// "protocol", "unsupported_field", "geo_missing", "ext_file", "regex_invalid", "missing_outbound",
// "loopback_depth".
std::string_view note_code(routecheck::RouteProblemCode code);

}  // namespace measurements
