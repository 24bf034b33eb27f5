#include "desktop/model/lan_config.hpp"

#include <gtest/gtest.h>

namespace {

using json::Value;

const Value kBlock =
    Value::parse(R"({"action":"block","network":"tcp,udp","ip":["127.0.0.0/8","0.0.0.0/8","::1/128"]})");

// The port shows up as text in the expected allow rules: 53 by default, 5353 where a case sets it.
dns::DnsServer server(std::string host, std::uint16_t port = 53) { return dns::DnsServer{std::move(host), "", port}; }

// A null argument leaves the "settings" key out altogether, which is how the case without settings
// is made.
Value freedom(Value settings) {
  Value out = {{"protocol", "freedom"}, {"tag", "direct"}};
  if (!settings.is_null()) out["settings"] = std::move(settings);
  return out;
}

Value tree_with(Value outbound) { return {{"outbounds", Value::array({std::move(outbound)})}}; }

}  // namespace

TEST(LanConfig, DirectOutboundsBlockLoopbackFirst) {
  const Value own = Value::parse(R"({"action":"allow","ip":["10.0.0.1"]})");
  struct Case {
    std::string_view name;
    dns::DnsServer dns;
    Value rules_before_block;
  };
  const Case cases[] = {
      {"public direct DNS", server("77.88.8.8"), Value::array()},
      {"loopback direct DNS", server("127.0.0.1", 5353),
       Value::parse(R"([{"action":"allow","network":"tcp,udp","ip":["127.0.0.1"],"port":"5353"}])")},
      {"IPv6 loopback", server("::1"),
       Value::parse(R"([{"action":"allow","network":"tcp,udp","ip":["::1"],"port":"53"}])")},
      {"other loopback address", server("127.0.0.53"),
       Value::parse(R"([{"action":"allow","network":"tcp,udp","ip":["127.0.0.53"],"port":"53"}])")},
      // A name is not a literal: it cannot be allowed by address.
      {"host name", server("dns.example"), Value::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value tree = tree_with(freedom({{"domainStrategy", "UseIP"}, {"finalRules", Value::array({own})}}));
    lan_config::build_local_xray_config(tree, c.dns, false, std::nullopt);
    Value expected = c.rules_before_block;
    expected.push_back(kBlock);
    expected.push_back(own);
    EXPECT_EQ(tree["outbounds"][0]["settings"]["finalRules"], expected);
    // Other keys in the settings must survive the change to finalRules.
    EXPECT_EQ(tree["outbounds"][0]["settings"]["domainStrategy"], "UseIP");
  }
}

TEST(LanConfig, OnlyPlainFreedomOutboundsChange) {
  struct Case {
    std::string_view name;
    Value outbound;
    Value expected;
  };
  const Value chained = {{"protocol", "freedom"}, {"streamSettings", {{"sockopt", {{"dialerProxy", "fragment"}}}}}};
  // A dialerProxy of null counts as no proxy, so this outbound is treated as plain and gets the
  // block rule, unlike the chained one.
  const Value null_dialer = {{"protocol", "freedom"}, {"streamSettings", {{"sockopt", {{"dialerProxy", nullptr}}}}}};
  Value null_dialer_after = null_dialer;
  null_dialer_after["settings"] = {{"finalRules", Value::array({kBlock})}};
  // A "settings" or "finalRules" of the wrong type is replaced, not merged, so the string cases
  // end with the block rule alone.
  const Case cases[] = {
      // The fragmenting direct outbound goes through another one: unchanged.
      {"chained", chained, chained},
      {"null dialer", null_dialer, null_dialer_after},
      {"settings a string", freedom("text"), freedom({{"finalRules", Value::array({kBlock})}})},
      {"no settings", freedom(nullptr), freedom({{"finalRules", Value::array({kBlock})}})},
      {"finalRules not a list", freedom({{"finalRules", "x"}}), freedom({{"finalRules", Value::array({kBlock})}})},
      {"proxy outbound", Value{{"protocol", "vless"}}, Value{{"protocol", "vless"}}},
      {"not an object", Value(3), Value(3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value tree = tree_with(c.outbound);
    lan_config::build_local_xray_config(tree, server("77.88.8.8"), false, std::nullopt);
    EXPECT_EQ(tree, tree_with(c.expected));
  }
}

// One starting tree is run with http-in pinned, with it shared, and without an account.
TEST(LanConfig, InboundsTakeTheLanAccount) {
  const Value before = Value::parse(R"({"inbounds":[
    {"tag":"socks-in","listen":"0.0.0.0","settings":{"auth":"noauth","accounts":[{"user":"a","pass":"b"}],"udp":true}},
    {"tag":"http-in","listen":"0.0.0.0","settings":{"timeout":5}},
    {"tag":"probe-in","listen":"127.0.0.1","settings":{}},
    7]})");
  const options::LocalAuth account{"q58", "pw"};

  Value pinned = before;
  lan_config::build_local_xray_config(pinned, server("77.88.8.8"), true, account);
  EXPECT_EQ(pinned, Value::parse(R"({"inbounds":[
    {"tag":"socks-in","listen":"0.0.0.0","settings":{"auth":"password","accounts":[{"user":"a","pass":"b"},{"user":"q58","pass":"pw"}],"udp":true}},
    {"tag":"http-in","listen":"127.0.0.1","settings":{}},
    {"tag":"probe-in","listen":"127.0.0.1","settings":{}},
    7]})"));

  Value shared = before;
  // With the flag false, http-in keeps its address and timeout, and an account list is created
  // beside them.
  lan_config::build_local_xray_config(shared, server("77.88.8.8"), false, account);
  EXPECT_EQ(
      shared["inbounds"][1],
      Value::parse(
          R"({"tag":"http-in","listen":"0.0.0.0","settings":{"timeout":5,"accounts":[{"user":"q58","pass":"pw"}]}})"));

  Value without = before;
  lan_config::build_local_xray_config(without, server("77.88.8.8"), false, std::nullopt);
  EXPECT_EQ(without, before);
}

TEST(LanConfig, TreesOfAnyShapeAreTolerated) {
  // There is nothing to compare in this loop; a case passes when the call returns without
  // throwing.
  for (const char* text : {"null", "[]", "3", R"({"inbounds":{},"outbounds":"x"})", R"({"inbounds":[{"tag":5}]})",
                           R"({"inbounds":[{"tag":"socks-in","settings":"x"}]})"}) {
    SCOPED_TRACE(text);
    Value tree = Value::parse(text);
    lan_config::build_local_xray_config(tree, server("127.0.0.1"), false, options::LocalAuth{"q58", "pw"});
  }
  // Settings that are not an object are replaced by one, so the account still takes effect.
  Value tree = Value::parse(R"({"inbounds":[{"tag":"socks-in","settings":"x"}]})");
  lan_config::build_local_xray_config(tree, server("127.0.0.1"), false, options::LocalAuth{"q58", "pw"});
  EXPECT_EQ(
      tree,
      Value::parse(
          R"({"inbounds":[{"tag":"socks-in","settings":{"auth":"password","accounts":[{"user":"q58","pass":"pw"}]}}]})"));
}
