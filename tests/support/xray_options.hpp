#pragma once
// The options of a default connection, as the q58-core xray verb fills them when none are given.
#include "core/model/options.hpp"
#include "core/routing/dns.hpp"

namespace test_support {

inline options::XrayOptions default_xray_options() {
  options::XrayOptions o;
  o.listen = "127.0.0.1";
  o.remoteDns = *dns::parse_dns_server("https://1.1.1.1/dns-query");
  o.directDns = *dns::parse_dns_server("77.88.8.8");
  o.logLevel = "warning";
  o.socksPort = 10808;
  o.httpPort = 10809;
  o.probePort = 10810;
  o.metricsPort = 10811;
  return o;
}

}  // namespace test_support
