// q58-core mihomo: {"node":…,"options":…} in, the mihomo configuration text out (or a refusal).
#include <iostream>
#include <string>

#include "core/engines/mihomo/mihomo.hpp"
#include "tools/q58-core/engine_input.hpp"
#include "tools/q58-core/verb_table.hpp"

namespace q58_core_tool {
namespace {

// The first member that cannot be read throws, so a run reports one bad option at a time.
mihomo::MihomoOptions read_options(const json::Value& v) {
  mihomo::MihomoOptions o;
  o.listen = get_or<std::string>(v, "listen", "127.0.0.1");
  // The default covers a missing or null port only; 70000 throws and does not become 10808.
  o.socksPort = read_port(v, "socksPort").value_or(10808);
  o.httpPort = read_port(v, "httpPort").value_or(10809);
  o.probePort = read_port(v, "probePort").value_or(10810);
  // These two ports have no default and are passed on unset when absent.
  o.gamesPort = read_port(v, "gamesPort");
  o.dnsPort = read_port(v, "dnsPort");
  o.clashApiPort = read_port(v, "clashApiPort").value_or(9090);
  o.clashSecret = get_or<std::string>(v, "clashSecret", "");
  o.logLevel = get_or<std::string>(v, "logLevel", "warning");
  o.ipMode = read_ip_mode(v);
  o.route = read_route(v);
  o.remoteDns = read_dns(v, "remoteDns", "https://1.1.1.1/dns-query");
  o.directDns = read_dns(v, "directDns", "77.88.8.8");
  o.inboundAuth = read_auth(v, "inboundAuth");
  o.probeAuth = read_auth(v, "probeAuth");
  return o;
}

}  // namespace

int verb_mihomo(std::istream& in, std::ostream& out) {
  return run_node_verb("mihomo", in, out, [](const Node& node, const json::Value& options, std::ostream& answer) {
    // Bad options throw out of this callback and become status 1 in run_node_verb, while a node
    // the builder refuses is an answer with status 0.
    const auto config = mihomo::build_mihomo_config(node, read_options(options));
    if (config) {
      // The text goes out with no line break added; the refusal is a JSON line.
      answer << mihomo::render_mihomo_config_text(*config);
    } else {
      answer << json::write_compact(json::Value{{"refusal", {{"message", config.error()}}}}) << "\n";
    }
  });
}

}  // namespace q58_core_tool
