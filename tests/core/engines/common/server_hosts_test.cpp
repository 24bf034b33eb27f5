/*
 * Checks which server hosts are collected from a node, and which of them are reached directly and
 * not through a front or a dialer proxy. list_server_hosts gathers hosts from the node's own
 * address, balancer members, extra outbounds and xhttp download settings, without duplicates.
 * list_direct_server_hosts keeps the part whose transport leads straight to the server, for which
 * reality is one of the signs. Malformed outbounds must be passed over without losing the node's
 * own address.
 */
#include "core/engines/common/server_hosts.hpp"

#include <gtest/gtest.h>

namespace {

json::Value j(std::string_view text) { return json::Value::parse(text); }

using Hosts = std::vector<std::string>;

// The address and the outbound are set separately, as a node holds both. Most rows use the same
// host in each, so the result also shows that it is listed once.
Node node_with(std::string address, std::string_view outbound) {
  Node n;
  n.address = std::move(address);
  n.outbound = j(outbound);
  return n;
}

TEST(ServerHosts, Cases) {
  struct Case {
    std::string_view name;
    Node node;
    Hosts all, direct;
  };
  Node balanced = node_with("a.example", R"({"protocol":"vless","settings":{"vnext":[{"address":"a.example"}]}})");
  // The optional needs a value before its members can be reached through -> below.
  balanced.balancer = Balancer{};
  // The first member repeats the node's address and must not appear twice. The second uses "WS" in
  // upper case and still has to be treated as fronted. The third has its host in a peer endpoint,
  // from which the port is removed.
  balanced.balancer->outbounds = {
      j(R"({"protocol":"vless","settings":{"vnext":[{"address":"a.example"}]}})"),
      j(R"({"protocol":"trojan","settings":{"servers":[{"address":"m.example"}]},
                                        "streamSettings":{"network":"WS"}})"),
      j(R"({"protocol":"wireguard","settings":{"peers":[{"endpoint":"192.0.2.9:51820"}]}})")};
  // A freedom outbound connects to no server of its own, so f.example is not listed, but its
  // download host is. That host comes last, after hop.example, although its outbound stands first.
  balanced.extraOutbounds = {
      j(R"({"protocol":"freedom","settings":{"address":"f.example"},"streamSettings":{"xhttpSettings":{"downloadSettings":{"address":"dl.example"}}}})"),
      j(R"({"protocol":"socks","settings":{"servers":[{"address":"hop.example"}]}})")};

  // A ws host is listed but not direct, because the address may belong to a front. Reality or a
  // dialer proxy makes the same host direct again. The download side is judged by its own
  // security, so a plain main address can be direct while its download host is not. Brackets
  // around an IPv6 address are removed.
  const Case cases[] = {
      {"raw tcp",
       node_with("a.example", R"({"protocol":"vless","settings":{"vnext":[{"address":"a.example"}]}})"),
       {"a.example"},
       {"a.example"}},
      {"ws is fronted",
       node_with(
           "a.example",
           R"({"protocol":"vless","settings":{"vnext":[{"address":"a.example"}]},"streamSettings":{"network":"ws"}})"),
       {"a.example"},
       {}},
      {"ws with reality",
       node_with(
           "a.example",
           R"({"protocol":"vless","settings":{"vnext":[{"address":"a.example"}]},"streamSettings":{"network":"ws","security":"REALITY"}})"),
       {"a.example"},
       {"a.example"}},
      {"ws through a dialer proxy",
       node_with(
           "a.example",
           R"({"protocol":"vless","settings":{"vnext":[{"address":"a.example"}]},"streamSettings":{"network":"ws","sockopt":{"dialerProxy":"x"}}})"),
       {"a.example"},
       {"a.example"}},
      {"xhttp download without reality",
       node_with(
           "192.0.2.1",
           R"({"protocol":"vless","settings":{"address":"192.0.2.1"},"streamSettings":{"network":"raw","xhttpSettings":{"downloadSettings":{"address":"[2001:db8::1]"}}}})"),
       {"192.0.2.1", "2001:db8::1"},
       {"192.0.2.1"}},
      {"xhttp download with reality",
       node_with(
           "192.0.2.1",
           R"({"protocol":"vless","settings":{"address":"192.0.2.1"},"streamSettings":{"xhttpSettings":{"downloadSettings":{"address":"[2001:db8::1]","security":"reality"}}}})"),
       {"192.0.2.1", "2001:db8::1"},
       {"192.0.2.1", "2001:db8::1"}},
      // Members in order (a WireGuard member by its first peer), a member on the node's own
      // address once, the freedom extra only by its download host.
      {"balancer and extras",
       balanced,
       {"a.example", "m.example", "192.0.2.9", "hop.example", "dl.example"},
       {"a.example", "192.0.2.9", "hop.example"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(server_hosts::list_server_hosts(c.node), c.all);
    // Compared in order as well: the direct list keeps the sequence of the full one.
    EXPECT_EQ(server_hosts::list_direct_server_hosts(c.node), c.direct);
  }
}

// The outbounds here are an array, a string, null and a number. None of them has settings to read,
// so the node's address is the one host left, and without a transport that speaks against it, it
// also counts as direct.
TEST(ServerHosts, DamagedOutboundsAreSkipped) {
  Node n = node_with("a.example", "[1,2]");
  n.extraOutbounds = {json::Value("x"), json::Value()};
  // Gives the optional a value so that a damaged member can be stored in it.
  n.balancer = Balancer{};
  n.balancer->outbounds = {json::Value(5)};
  EXPECT_EQ(server_hosts::list_server_hosts(n), Hosts{"a.example"});
  EXPECT_EQ(server_hosts::list_direct_server_hosts(n), Hosts{"a.example"});
}

TEST(RealitySecurity, Cases) {
  struct Case {
    std::string_view name, outbound;
    bool expected;
  };
  // Reality on the main stream or on either download location is enough, and the spelling may vary
  // in case. A streamSettings that is the bare text "reality" must give false, as the value is
  // looked up under the security key and not taken from the text.
  const Case cases[] = {
      {"stream", R"({"streamSettings":{"security":"Reality"}})", true},
      {"extra download",
       R"({"streamSettings":{"xhttpSettings":{"extra":{"downloadSettings":{"security":"reality"}}}}})", true},
      {"download", R"({"streamSettings":{"xhttpSettings":{"downloadSettings":{"security":"reality"}}}})", true},
      {"tls", R"({"streamSettings":{"security":"tls"}})", false},
      {"stream not an object", R"({"streamSettings":"reality"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(server_hosts::uses_reality_security(j(c.outbound)), c.expected);
  }
}

}  // namespace
