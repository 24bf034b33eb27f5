#pragma once
// tester: one temporary xray configuration that gives every server its own local SOCKS
// entrance, so a probe sent into entrance i leaves through server i and nowhere else.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json/json.hpp"
#include "core/model/node.hpp"
#include "core/model/options.hpp"
#include "core/routing/dns.hpp"

namespace tester {

// A server and the local port of its entrance; its position names the tags built for it.
using TestServer = std::pair<const Node*, std::uint16_t>;

// Never fails: a server that would send probes unencrypted to a public address gets a blackhole.
// `pins` are the certificate pins engine control holds, as for the main configuration.
json::Value build_test_config(const std::vector<TestServer>& servers, const dns::DnsServer& dns,
                              const options::LocalAuth& credentials, const options::PinMap& pins);
// The SOCKS entrance "in" + i on 127.0.0.1 with password auth and no UDP.
json::Value test_inbound(std::size_t i, std::uint16_t port, const options::LocalAuth& credentials);
// Prefixes streamSettings.sockopt.dialerProxy when it is a string.
void prefix_dialer_proxy(json::Value& outbound, std::string_view prefix);

}  // namespace tester
