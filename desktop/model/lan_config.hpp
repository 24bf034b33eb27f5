#pragma once
// Sharing the local xray with the LAN: its direct outbounds must not become a way into this
// machine's loopback services, and its inbounds take the LAN account.
#include <optional>

#include "core/base/json/json.hpp"
#include "core/model/options.hpp"
#include "core/routing/dns.hpp"

namespace lan_config {

// Adjusts `config` in place: every freedom outbound not chained through another one first blocks
// 127.0.0.0/8, 0.0.0.0/8 and ::1 (after allowing a loopback direct DNS server on its port);
// with `pin_http` "http-in" stays on 127.0.0.1 without accounts, else it takes `account`;
// "socks-in" takes `account` with password auth. Any JSON tree is accepted; what does not
// have the builder's shape is left alone.
void build_local_xray_config(json::Value& config, const dns::DnsServer& direct_dns, bool pin_http,
                             const std::optional<options::LocalAuth>& account);

}  // namespace lan_config
