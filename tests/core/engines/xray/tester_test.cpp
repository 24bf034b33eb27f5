/*
 * Checks the engine configuration that build_test_config makes for trying several servers at once.
 * A test passes pairs of node and local port, a resolver, local credentials and certificate pins,
 * then compares parts of the returned document. The first pair becomes entrance in0, outbound t0
 * and a rule joining the two, the next one in1 and t1, while direct stays first in the outbound
 * list. Nothing is started or connected, and the tests share constants but no changing state.
 */
#include "core/engines/xray/tester.hpp"

#include <gtest/gtest.h>

namespace {

json::Value j(std::string_view text) { return json::Value::parse(text); }

const options::LocalAuth kAuth{"u", "p"};

Node node_of(std::string_view outbound) {
  Node n;
  n.outbound = j(outbound);
  return n;
}

constexpr std::string_view kSecured =
    R"({"protocol":"vless","settings":{"vnext":[{"address":"a.example","port":443,"users":[{"id":"x"}]}]},"streamSettings":{"security":"tls"}})";
constexpr std::string_view kSecuredIp =
    R"({"protocol":"trojan","settings":{"servers":[{"address":"203.0.113.5","port":443,"password":"x"}]},"streamSettings":{"security":"tls"}})";
// No streamSettings, so nothing encrypts the connection to a public address; the builder refuses
// to place it as a working outbound.
constexpr std::string_view kPlain =
    R"({"protocol":"vless","settings":{"vnext":[{"address":"203.0.113.9","port":80,"users":[{"id":"x"}]}]}})";

// Dereferences the parse result unchecked, so the text has to be a resolver that parse_dns_server
// accepts.
dns::DnsServer dns_of(std::string_view text) { return *dns::parse_dns_server(text); }

TEST(Tester, EmptyListKeepsDirectAndTheDnsRule) {
  const json::Value doc = tester::build_test_config({}, dns_of("77.88.8.8"), kAuth, {});
  EXPECT_EQ(doc["outbounds"], j(R"([{"tag":"direct","protocol":"freedom"}])"));
  EXPECT_EQ(doc["inbounds"], json::Value::array());
  EXPECT_EQ(doc["routing"],
            j(R"({"domainStrategy":"AsIs","rules":[{"ip":["77.88.8.8"],"port":"53","outboundTag":"direct"}]})"));
  EXPECT_EQ(doc["log"], j(R"({"loglevel":"warning","access":"none","dnsLog":false})"));
  EXPECT_EQ(doc["dns"]["queryStrategy"], "UseIPv4");
}

TEST(Tester, DnsOverTcpOrHttpsIsLocalWithoutARule) {
  for (const std::string_view text : {"tcp://8.8.8.8", "https://1.1.1.1/dns-query"}) {
    SCOPED_TRACE(text);
    const json::Value doc = tester::build_test_config({}, dns_of(text), kAuth, {});
    EXPECT_TRUE(doc["routing"]["rules"].empty());
    // The +local schemes make the engine connect to the resolver itself, outside routing, which is
    // why no rule is expected.
    EXPECT_EQ(doc["dns"]["servers"][0], dns::xray_dns_server(dns_of(text), true));
    EXPECT_NE(doc["dns"]["servers"].dump().find("+local"), std::string::npos);
  }
}

TEST(Tester, TwoServersGetEntrancesOutboundsAndRulesInOrder) {
  const Node a = node_of(kSecured);
  const Node b = node_of(kSecuredIp);
  const json::Value doc = tester::build_test_config({{&a, 20001}, {&b, 20002}}, dns_of("77.88.8.8"), kAuth, {});
  const json::Value& in = doc["inbounds"];
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0], j(R"({"tag":"in0","listen":"127.0.0.1","port":20001,"protocol":"socks",
                         "settings":{"auth":"password","accounts":[{"user":"u","pass":"p"}],"udp":false}})"));
  EXPECT_EQ(in[1]["tag"], "in1");
  const json::Value& out = doc["outbounds"];
  // One more than the entrances: direct is at 0, so server 0 is at index 1 and server 1 at index
  // 2.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1]["tag"], "t0");
  EXPECT_EQ(out[2]["tag"], "t1");
  // A host name is resolved over IPv4; an IP literal needs no strategy.
  EXPECT_EQ(out[1]["streamSettings"]["sockopt"]["domainStrategy"], "UseIPv4");
  // Passes with no sockopt at all or with one that holds other keys; asking contains first avoids
  // looking up a missing key.
  EXPECT_FALSE(out[2]["streamSettings"].contains("sockopt") &&
               out[2]["streamSettings"]["sockopt"].contains("domainStrategy"));
  const json::Value& rules = doc["routing"]["rules"];
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[1], j(R"({"inboundTag":["in0"],"outboundTag":"t0"})"));
  EXPECT_EQ(rules[2], j(R"({"inboundTag":["in1"],"outboundTag":"t1"})"));
}

TEST(Tester, PlaintextToPublicBecomesABlackholeThatKeepsItsEntrance) {
  const Node plain = node_of(kPlain);
  const json::Value doc = tester::build_test_config({{&plain, 30000}}, dns_of("tcp://8.8.8.8"), kAuth, {});
  // Leaving the server out would send port 30000 to the first outbound, direct, and make a refused
  // server look reachable. The blackhole keeps tag t0 and fails the connection instead.
  EXPECT_EQ(doc["outbounds"][1], j(R"({"tag":"t0","protocol":"blackhole"})"));
  EXPECT_EQ(doc["inbounds"][0]["tag"], "in0");
  EXPECT_EQ(doc["routing"]["rules"], j(R"([{"inboundTag":["in0"],"outboundTag":"t0"}])"));
}

TEST(Tester, ChainedOutboundsArePrefixed) {
  Node n = node_of(
      R"({"protocol":"vless","settings":{"vnext":[{"address":"a.example","port":443,"users":[{"id":"x"}]}]},
          "streamSettings":{"security":"tls","sockopt":{"dialerProxy":"frag"}}})");
  n.extraOutbounds = {
      j(R"({"tag":"frag","protocol":"freedom"})"),
      j(R"({"tag":"hop","protocol":"trojan","settings":{"servers":[{"address":"b.example","port":443}]},"streamSettings":{"security":"tls"}})")};
  const json::Value doc = tester::build_test_config({{&n, 1}}, dns_of("77.88.8.8"), kAuth, {});
  const json::Value& out = doc["outbounds"];
  // direct, the main outbound and its two extras: 1 + 1 + 2 = 4. The prefix goes on the extra tags
  // and on the dialerProxy text alike; if one were missed, the chain would name an outbound that
  // does not exist.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[1]["streamSettings"]["sockopt"]["dialerProxy"], "t0-frag");
  // Chained through another outbound: its strategy is that outbound's business.
  EXPECT_FALSE(out[1]["streamSettings"]["sockopt"].contains("domainStrategy"));
  EXPECT_EQ(out[2]["tag"], "t0-frag");
  EXPECT_FALSE(out[2].contains("streamSettings") && out[2]["streamSettings"].contains("sockopt") &&
               out[2]["streamSettings"]["sockopt"].contains("domainStrategy"));
  EXPECT_EQ(out[3]["tag"], "t0-hop");
  // hop has a host name and no dialerProxy, so unlike t0 it does its own lookup and gets the
  // strategy.
  EXPECT_EQ(out[3]["streamSettings"]["sockopt"]["domainStrategy"], "UseIPv4");
}

TEST(Tester, PrefixDialerProxyOnlyTouchesAText) {
  struct Case {
    std::string_view name, input, expected;
  };
  const Case cases[] = {
      {"text", R"({"streamSettings":{"sockopt":{"dialerProxy":"x"}}})",
       R"({"streamSettings":{"sockopt":{"dialerProxy":"p-x"}}})"},
      {"number", R"({"streamSettings":{"sockopt":{"dialerProxy":1}}})",
       R"({"streamSettings":{"sockopt":{"dialerProxy":1}}})"},
      {"no sockopt", R"({"streamSettings":{}})", R"({"streamSettings":{}})"},
      {"not an object", R"([1])", R"([1])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value v = j(c.input);
    // Edits the value in place and has to leave unexpected shapes as they are: a number is not
    // turned into text and no missing section is created.
    tester::prefix_dialer_proxy(v, "p-");
    EXPECT_EQ(v, j(c.expected));
  }
}

TEST(Tester, PinsGivenReachEveryPlacedOutbound) {
  constexpr std::string_view kInsecure =
      R"({"protocol":"trojan","settings":{"servers":[{"address":"203.0.113.5","port":8443}]},
          "streamSettings":{"security":"tls","tlsSettings":{"serverName":"b.example","allowInsecure":true}}})";
  Node n = node_of(kInsecure);
  n.extraOutbounds = {
      j(R"({"tag":"hop","protocol":"trojan","settings":{"servers":[{"address":"198.51.100.7","port":443}]},
                             "streamSettings":{"security":"tls","tlsSettings":{"allowInsecure":true}}})")};
  const std::string digest(64, 'e');
  // A key reads name@address:port. The hop has no serverName, so its address fills both halves.
  const options::PinMap pins{{"b.example@203.0.113.5:8443", digest}, {"198.51.100.7@198.51.100.7:443", digest}};
  const json::Value pinned = tester::build_test_config({{&n, 1}}, dns_of("77.88.8.8"), kAuth, pins);
  EXPECT_EQ(pinned["outbounds"][1]["streamSettings"]["tlsSettings"],
            j(R"({"serverName":"b.example","pinnedPeerCertSha256":")" + digest + "\"}"));
  EXPECT_EQ(pinned["outbounds"][2]["streamSettings"]["tlsSettings"],
            j(R"({"pinnedPeerCertSha256":")" + digest + "\"}"));
  // Nothing is remembered from the build before.
  const json::Value unpinned = tester::build_test_config({{&n, 1}}, dns_of("77.88.8.8"), kAuth, {});
  // Without a pin allowInsecure is still removed, so the engine goes back to its normal
  // certificate checks.
  EXPECT_EQ(unpinned["outbounds"][1]["streamSettings"]["tlsSettings"], j(R"({"serverName":"b.example"})"));
  EXPECT_EQ(unpinned["outbounds"][2]["streamSettings"]["tlsSettings"], json::Value::object());
}

TEST(Tester, DamagedOutboundStillGetsItsTag) {
  Node n;
  n.outbound = j("[1]");
  n.extraOutbounds = {j("2")};
  const json::Value doc = tester::build_test_config({{&n, 1}}, dns_of("77.88.8.8"), kAuth, {});
  // The two are direct and t0: the extra outbound, a bare number, is skipped, while the array in
  // the main place still gives an entry tagged t0.
  ASSERT_EQ(doc["outbounds"].size(), 2u);
  EXPECT_EQ(doc["outbounds"][1]["tag"], "t0");
}

}  // namespace
