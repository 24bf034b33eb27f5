#pragma once
// The least TUN options a start_tun request is accepted with.
#include "core/model/options.hpp"

namespace test_support {

inline options::TunOptions tun_options() {
  options::TunOptions t;
  t.socksPort = 10808;
  t.dnsPort = 10853;
  t.interfaceName = "mine";
  t.mtu = 1500;
  t.logLevel = "debug";
  return t;
}

}  // namespace test_support
