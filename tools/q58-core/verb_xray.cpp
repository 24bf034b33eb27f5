// q58-core xray: {"node":…,"options":…} in, the xray document as the program writes it out.
//
// The node holds the members the builder reads: "address", "outbound", "extraOutbounds" and
// "balancer" ({"outbounds","selector","strategy","fallbackTag","observatory","burstObservatory"}).
// The options are this tool's own form (see kXrayInput); every member may be left out.
#include <iostream>
#include <optional>
#include <string>

#include "core/base/json/json.hpp"
#include "core/base/json/reader.hpp"
#include "core/engines/xray/xray.hpp"
#include "core/engines/xray/xray_parts.hpp"
#include "core/model/options.hpp"
#include "core/routing/dns.hpp"
#include "tools/q58-core/engine_input.hpp"
#include "tools/q58-core/verb_table.hpp"

namespace q58_core_tool {
namespace {

options::XrayOptions read_options(const json::Value& v) {
  options::XrayOptions o;
  o.listen = get_or<std::string>(v, "listen", "127.0.0.1");
  o.route = read_route(v);
  o.remoteDns = read_dns(v, "remoteDns", "https://1.1.1.1/dns-query");
  o.directDns = read_dns(v, "directDns", "77.88.8.8");
  o.logLevel = get_or<std::string>(v, "logLevel", "warning");
  o.inboundAuth = read_auth(v, "inboundAuth");
  o.probeAuth = read_auth(v, "probeAuth");
  if (const json::Value* f = member(v, "fragment"))
    o.fragment = options::FragmentRule{get_or<std::vector<std::string>>(*f, "domains", {}),
                                       get_or<std::string>(*f, "packets", ""), get_or<std::string>(*f, "length", ""),
                                       get_or<std::string>(*f, "interval", "")};
  o.dnsPort = read_port(v, "dnsPort");
  o.gamesPort = read_port(v, "gamesPort");
  o.socksPort = read_port(v, "socksPort").value_or(10808);
  o.httpPort = read_port(v, "httpPort").value_or(10809);
  o.probePort = read_port(v, "probePort").value_or(10810);
  o.metricsPort = read_port(v, "metricsPort").value_or(10811);
  o.ipMode = read_ip_mode(v);
  o.pins = read_pins(v);
  return o;
}

}  // namespace

int verb_xray(std::istream& in, std::ostream& out) {
  return run_node_verb("xray", in, out, [](const Node& node, const json::Value& options, std::ostream& answer) {
    const auto doc = xray::build_xray_config(node, read_options(options));
    if (doc) {
      answer << json::write_compact(*doc) << "\n";
    } else {
      answer << json::write_compact(json::Value{{"refusal", {{"message", doc.error().message}}}}) << "\n";
    }
  });
}

}  // namespace q58_core_tool
