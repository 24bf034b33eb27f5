/*
 * Explains which way a site's traffic would go for a given location and settings, and writes the
 * answer as JSON. It builds an xray configuration with the options a connection would use, loads
 * the geodata that document refers to, and walks its routing rules for the requested host and
 * addresses. The same xray document is used when another engine is chosen, and the answer is then
 * marked approximate. Building comes before loading, because the document decides which geodata
 * codes are wanted. A configuration that cannot be built ends the work with the builder's refusal.
 */
#include "desktop/measurements/site_route.hpp"

#include <cstdint>
#include <set>
#include <utility>

#include "core/engines/common/route_plan.hpp"
#include "core/engines/mihomo/mihomo.hpp"
#include "core/engines/singbox/singbox_proxy.hpp"
#include "desktop/model/dns_fallback.hpp"

namespace measurements {
namespace {

// The document is never started: its local ports only have to be valid.
constexpr std::uint16_t kSocksPort = 1;
// Each port differs from the others, so no two inbounds of the document claim the same one.
constexpr std::uint16_t kHttpPort = 2;
constexpr std::uint16_t kProbePort = 3;
constexpr std::uint16_t kMetricsPort = 4;
constexpr std::uint16_t kDnsPort = 5;

using engine_types::EngineKind;

// Not connected: the settings' engine when it carries the location, as a connect would choose.
EngineKind engine_for(const ExplainRequest& request) {
  // A running connection decides alone, even if the engine in the settings was changed after it
  // started.
  if (request.running) return request.running->engine;
  switch (request.settings.core) {
    case settings::EngineKind::sing_box:
      // The check yields a value when the engine cannot carry the location, so a true result falls
      // back to xray.
      return singbox_proxy::check_node_for_singbox(request.node) ? EngineKind::xray : EngineKind::sing_box;
    case settings::EngineKind::mihomo:
      return mihomo::check_node_for_mihomo(request.node) ? EngineKind::xray : EngineKind::mihomo;
    case settings::EngineKind::xray: break;
  }
  return EngineKind::xray;
}

// `mode` is passed apart from the request because explain_route may take it from the running
// connection or turn panel into smart.
options::XrayOptions build_options(const ExplainRequest& request, EngineKind engine, options::RoutingMode mode) {
  const auto dns = dns_fallback::effective_dns_servers(request.settings);
  options::XrayOptions o;
  o.listen = "127.0.0.1";
  o.logLevel = "warning";
  o.remoteDns = dns.remote;
  o.directDns = dns.direct;
  o.route = request.settings.route;
  // Must follow the copy of the whole route above, which would otherwise put the mode from the
  // settings back.
  o.route.mode = mode;
  o.ipMode = request.settings.ipMode;
  // mihomo has no TLS fragmentation.
  if (engine != EngineKind::mihomo) o.fragment = request.fragment;
  o.socksPort = kSocksPort;
  o.httpPort = kHttpPort;
  o.probePort = kProbePort;
  o.metricsPort = kMetricsPort;
  // Without the tunnel the DNS port stays unset, and the builder sees the same difference between
  // the two cases as the request has.
  if (request.tun) o.dnsPort = kDnsPort;
  return o;
}

// The user's own rules in the form the builder writes them into the document.
std::set<std::string, std::less<>> custom_rules(const options::RouteOptions& route) {
  // The walk compares the entries it matches with this set, so they have to be spelled as in the
  // document and not as the user typed them. Domains and addresses share one set, and an entry
  // present in both lists is kept once.
  const route_plan::UserRules user = route_plan::split_user_rules(route);
  std::set<std::string, std::less<>> out;
  for (const rules::UserRules* list : {&user.proxy, &user.direct}) {
    out.insert(list->domains.begin(), list->domains.end());
    out.insert(list->ips.begin(), list->ips.end());
  }
  return out;
}

void write_optional(json::Writer& w, const std::optional<std::string>& text) {
  if (text)
    w.string(*text);
  else
    w.null();
}

}  // namespace

std::expected<RouteExplanation, xray::BuildRefusal> explain_route(const ExplainRequest& request,
                                                                  storage::GeodataCache& geodata) {
  const EngineKind engine = engine_for(request);
  RouteExplanation out;
  // Set before the mode is settled, since the replacement of panel below depends on it.
  out.approximate = engine != EngineKind::xray;
  out.mode = request.running ? request.running->mode : request.settings.route.mode;
  // The provider's panel configuration exists only for xray.
  if (out.approximate && out.mode == options::RoutingMode::panel) out.mode = options::RoutingMode::smart;
  // Choosing panel mode is not enough: a location without a panel configuration reports false here
  // while `mode` still says panel.
  out.panel = out.mode == options::RoutingMode::panel && request.node.panel != nullptr;
  out.node_name = request.node.name;
  // The condition covers both parts of the `&&`: per-app splitting is reported only with the
  // tunnel on and at least one app listed. With the tunnel on and an empty list the result is off,
  // whatever split mode the settings hold.
  out.split = request.tun && !request.settings.splitApps.empty() ? request.settings.split : options::SplitMode::off;

  auto document = [&] {
    // The option record goes with this scope, before the walk.
    const options::XrayOptions record = build_options(request, engine, out.mode);
    // Built from the same engine and mode that the answer reports, so the walk and the reported
    // mode agree.
    return xray::build_xray_config(request.node, record);
  }();
  // Leaves before any geodata is requested; the partly filled answer is dropped and the caller
  // gets the refusal itself.
  if (!document) return std::unexpected(std::move(document.error()));

  // Only the codes the document mentions are asked for, so a configuration without geo rules does
  // not need the full tables.
  const routecheck::RouteGeoData geo = geodata.tables(request.cores, sitecheck::wanted_geo_codes(*document));
  // The walk receives the address of this set, so it has to stay alive until walk_route returns.
  const auto custom = custom_rules(request.settings.route);
  out.walk = sitecheck::walk_route(
      *document, {.host = request.host, .addresses = request.addresses, .tun = request.tun, .custom_rules = &custom},
      geo);
  return out;
}

// Flattens the walk and the facts around it into one object. Absent optional values are written as
// null instead of being left out, so their keys are present in every answer.
void write_route_explanation(json::Writer& w, const RouteExplanation& e) {
  const sitecheck::RouteWalk& walk = e.walk;
  w.begin_object();
  w.key("ruleIndex");
  // Tests whether an index is present, not its value: rule 0 is written as 0, and null is kept for
  // a walk without a rule index.
  if (walk.rule_index)
    w.unsigned_integer(*walk.rule_index);
  else
    w.null();
  w.key("field");
  w.string(field_code(walk.field));
  w.key("entry");
  write_optional(w, walk.entry);
  w.key("byResolvedIp");
  w.boolean(walk.by_resolved_ip);
  w.key("matchedIp");
  write_optional(w, walk.matched_ip);
  w.key("outboundTag");
  w.string(walk.outbound_tag);
  w.key("balancer");
  w.boolean(walk.balancer);
  w.key("target");
  w.string(target_code(walk.target));
  w.key("loopback");
  w.begin_array();
  for (const std::string& tag : walk.loopback) w.string(tag);
  w.end_array();
  w.key("domainStrategy");
  w.string(walk.domain_strategy);
  w.key("notes");
  w.begin_array();
  for (const routecheck::RouteProblem& note : walk.notes) {
    w.begin_object();
    w.key("index");
    w.unsigned_integer(note.index);
    w.key("code");
    w.string(note_code(note.code));
    w.key("detail");
    write_optional(w, note.detail);
    w.end_object();
  }
  w.end_array();
  w.key("custom");
  w.boolean(walk.custom);
  w.key("nodeName");
  w.string(e.node_name);
  // No key is written before this call or the split-mode call below; both helpers get the writer
  // inside the open object and have to supply key and value themselves.
  settings::write_routing_mode(w, e.mode);
  w.key("panel");
  w.boolean(e.panel);
  w.key("approximate");
  w.boolean(e.approximate);
  settings::write_split_mode(w, e.split);
  w.key("domainHidden");
  w.boolean(walk.domain_hidden);
  w.key("ipsIgnored");
  w.boolean(e.ips_ignored);
  w.end_object();
}

// These strings are the "target" values of the JSON answer, so renaming one changes what its
// readers receive. The enumerators are listed without a default, which lets compiler warnings
// point at a new one not handled here.
std::string_view target_code(sitecheck::RouteTarget target) {
  switch (target) {
    case sitecheck::RouteTarget::proxy: return "proxy";
    case sitecheck::RouteTarget::direct: return "direct";
    case sitecheck::RouteTarget::direct_fragment: return "direct_fragment";
    case sitecheck::RouteTarget::block: return "block";
  }
  // Reached only by a value outside the enumerators listed above, which then reads as proxy.
  return "proxy";
}

// A second spelling of the same targets, apart from the JSON codes; a new target needs an entry in
// both functions.
std::string_view target_name(sitecheck::RouteTarget target) {
  switch (target) {
    case sitecheck::RouteTarget::proxy: return "Proxy";
    case sitecheck::RouteTarget::direct: return "Direct";
    case sitecheck::RouteTarget::direct_fragment: return "DirectFragment";
    case sitecheck::RouteTarget::block: return "Block";
  }
  return "Proxy";
}

// `default_` carries an underscore because `default` is a C++ keyword; the written code has none.
// A value outside the list also reads as "default".
std::string_view field_code(routecheck::RouteField field) {
  using routecheck::RouteField;
  switch (field) {
    case RouteField::domain: return "domain";
    case RouteField::ip: return "ip";
    case RouteField::port: return "port";
    case RouteField::network: return "network";
    case RouteField::inbound: return "inbound";
    case RouteField::default_: return "default";
  }
  return "default";
}

// Gives the "code" of each note in the JSON answer. The detail is written separately and may be
// null, so the code has to tell the kinds of problem apart on its own.
std::string_view note_code(routecheck::RouteProblemCode code) {
  using routecheck::RouteProblemCode;
  switch (code) {
    case RouteProblemCode::protocol: return "protocol";
    case RouteProblemCode::unsupported_field: return "unsupported_field";
    case RouteProblemCode::geo_missing: return "geo_missing";
    case RouteProblemCode::ext_file: return "ext_file";
    case RouteProblemCode::regex_invalid: return "regex_invalid";
    case RouteProblemCode::missing_outbound: return "missing_outbound";
    case RouteProblemCode::loopback_depth: return "loopback_depth";
  }
  return "protocol";
}

}  // namespace measurements
