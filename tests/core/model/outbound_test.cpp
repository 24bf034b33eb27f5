/*
 * Checks the helpers that read outbound objects in JSON: where the server is, which tags lead
 * directly out or through a proxy, and which domain rules follow from the servers. Further tests
 * cover address and CIDR parsing, early-data parts and some JSON tools the engines share. Most
 * cases are tables of odd input, where the expected result is an empty optional or a skipped entry
 * and not an error. Two helpers are iterators: the caller keeps a position and calls them until
 * they return nothing.
 */
#include "core/model/outbound.hpp"
#include "core/base/json/tree.hpp"
#include "core/base/text.hpp"
#include "core/engines/common/proxy_fields.hpp"
#include "core/engines/singbox/singbox.hpp"
#include "core/routing/rules.hpp"

#include <gtest/gtest.h>

namespace {

json::Value j(std::string_view text) { return json::Value::parse(text); }

TEST(Outbound, ServerEndpoint) {
  struct Case {
    std::string_view name, outbound;
    std::optional<outbound::Endpoint> expected;
  };
  // The sources have an order: for WireGuard the peers come first, then `vnext`, `servers` and the
  // flat settings. Only the first `vnext` entry counts. A peer without a usable port is passed
  // over, so `bad` gives way to the second peer, whose brackets are removed. With `x:0` as the
  // only peer, the address in the settings is used. An endpoint needs a non-empty address and a
  // numeric port in range, so 65536, -1 and `"443"` give none.
  const Case cases[] = {
      {"vnext", R"({"protocol":"vless","settings":{"vnext":[{"address":"a.example","port":443},{"address":"b"}]}})",
       outbound::Endpoint{"a.example", 443}},
      {"servers", R"({"protocol":"trojan","settings":{"servers":[{"address":"192.0.2.1","port":8443}]}})",
       outbound::Endpoint{"192.0.2.1", 8443}},
      {"flat settings", R"({"protocol":"hysteria","settings":{"address":"h.example","port":1}})",
       outbound::Endpoint{"h.example", 1}},
      // An empty vnext hides the address that settings also holds.
      {"empty vnext", R"({"settings":{"vnext":[],"address":"x.example","port":1}})", std::nullopt},
      {"empty address", R"({"settings":{"address":"","port":1}})", std::nullopt},
      {"port too big", R"({"settings":{"address":"x","port":65536}})", std::nullopt},
      {"negative port", R"({"settings":{"address":"x","port":-1}})", std::nullopt},
      {"port as text", R"({"settings":{"address":"x","port":"443"}})", std::nullopt},
      {"no settings", R"({"protocol":"freedom"})", std::nullopt},
      {"not an object", R"([1,2])", std::nullopt},
      {"wireguard second peer",
       R"({"protocol":"wireguard","settings":{"address":"ignored","port":9,"peers":[{"endpoint":"bad"},{"endpoint":"[2001:db8::1]:51820"}]}})",
       outbound::Endpoint{"2001:db8::1", 51820}},
      {"wireguard without usable peers falls back",
       R"({"protocol":"wireguard","settings":{"address":"wg.example","port":7,"peers":[{"endpoint":"x:0"}]}})",
       outbound::Endpoint{"wg.example", 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outbound::outbound_endpoint(j(c.outbound)), c.expected);
  }
  // The address can be read without a port, though `outbound_endpoint` needs both.
  EXPECT_EQ(outbound::outbound_server_address(j(R"({"settings":{"address":"x.example"}})")), "x.example");
  EXPECT_FALSE(outbound::outbound_server_port(j(R"({"settings":{"address":"x.example"}})")));
}

TEST(Outbound, WireguardPeers) {
  // Of six peers two remain. A number, a missing endpoint, an empty host in brackets and port
  // 65536 are skipped without stopping the scan. Spaces around ` b:+2 ` are trimmed and the plus
  // sign is accepted, which gives port 2.
  const auto peers = outbound::wireguard_peer_endpoints(j(
      R"({"protocol":"wireguard","settings":{"peers":[{"endpoint":"a.example:1"},{"endpoint":5},{},{"endpoint":" b:+2 "},{"endpoint":"[]:3"},{"endpoint":"c:65536"}]}})"));
  EXPECT_EQ(peers, (std::vector<outbound::Endpoint>{{"a.example", 1}, {"b", 2}}));
  // The protocol decides: the same kind of peer list under `vless` is ignored.
  EXPECT_TRUE(outbound::wireguard_peer_endpoints(j(R"({"protocol":"vless","settings":{"peers":[{"endpoint":"a:1"}]}})"))
                  .empty());
}

TEST(Outbound, TagsAndChaining) {
  // `F` is a freedom outbound, but the first outbound dials through it, so it is not listed as
  // direct and only `D` remains. Outbounds without a tag are left out of both lists, and
  // `blackhole` belongs to neither.
  const json::Value config = j(R"({"outbounds":[
      {"protocol":"vless","tag":"proxy","streamSettings":{"sockopt":{"dialerProxy":"F"}}},
      {"protocol":"freedom","tag":"F"},
      {"protocol":"freedom","tag":"D"},
      {"protocol":"freedom"},
      {"protocol":"socks","tag":"s"},
      {"protocol":"vmess"},
      {"protocol":"blackhole","tag":"block"}]})");
  EXPECT_EQ(outbound::direct_outbound_tags(config), (std::vector<std::string>{"D"}));
  EXPECT_EQ(outbound::proxy_outbound_tags(config), (std::vector<std::string>{"proxy", "s"}));
  EXPECT_TRUE(outbound::proxy_outbound_tags(j(R"({"outbounds":{}})")).empty());
  EXPECT_EQ(outbound::outbound_dialer_proxy(config["outbounds"][0]), "F");
  EXPECT_FALSE(outbound::outbound_dialer_proxy(j(R"({"streamSettings":{"sockopt":{"dialerProxy":1}}})")));
  EXPECT_EQ(outbound::outbound_tag(config["outbounds"][1]), "F");
  EXPECT_FALSE(outbound::outbound_tag(j(R"("tag")")));
  EXPECT_EQ(outbound::json_string(j(R"("x")")), "x");
  EXPECT_FALSE(outbound::json_string(j("1")));
}

TEST(Outbound, SelectedProxyOutbound) {
  // The strings are prefixes, so `auto-` selects `auto-1`. The protocol is checked too: a
  // WireGuard outbound with a matching tag is refused.
  const std::vector<std::string> prefixes{"auto-", "eu"};
  EXPECT_TRUE(outbound::is_selected_proxy_outbound(prefixes, j(R"({"protocol":"vless","tag":"auto-1"})")));
  EXPECT_FALSE(outbound::is_selected_proxy_outbound(prefixes, j(R"({"protocol":"wireguard","tag":"auto-1"})")));
  EXPECT_FALSE(outbound::is_selected_proxy_outbound(prefixes, j(R"({"protocol":"trojan"})")));
  // A missing tag is treated as empty text. It matches the empty prefix here but neither of the
  // two above.
  const std::vector<std::string> any{""};
  EXPECT_TRUE(outbound::is_selected_proxy_outbound(any, j(R"({"protocol":"trojan"})")));
}

TEST(Outbound, ServerDomainRules) {
  const json::Value outbounds = j(R"([
      {"protocol":"vless","settings":{"vnext":[{"address":"a.example"}]}},
      {"protocol":"vless","settings":{"vnext":[{"address":"192.0.2.1"}]}},
      {"protocol":"freedom","settings":{"address":"f.example"}},
      {"protocol":"trojan","settings":{}},
      {"protocol":"socks","settings":{"servers":[{"address":"s.example"}]}}])");
  const std::vector<json::Value> list(outbounds.begin(), outbounds.end());
  std::vector<std::string> out;
  // The function moves `pos` past the entries it has looked at, so it has to start at 0 and be
  // kept between calls. Servers given as an IP address, freedom outbounds and entries without an
  // address yield no rule and are skipped within a call.
  std::size_t pos = 0;
  while (auto rule = outbound::next_server_domain_rule(list, pos)) out.push_back(*rule);
  EXPECT_EQ(out, (std::vector<std::string>{"full:a.example", "full:s.example"}));
}

TEST(Outbound, AddressKind) {
  struct Case {
    std::string_view address;
    int kind;
  };
  const Case cases[] = {{"0.0.0.0", 0},        {"::", 0},  {"127.0.0.1", 1}, {"::ffff:127.0.0.1", 1},
                        {"::ffff:0.0.0.0", 0}, {"::1", 2}, {"127.0.0.2", 2}, {"192.0.2.1", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // The parse result is dereferenced unchecked, so each row must hold a valid address.
    EXPECT_EQ(outbound::address_kind(*ip::parse_address(c.address)), c.kind);
  }
}

TEST(Outbound, Cidr) {
  struct Case {
    std::string_view input;
    std::optional<std::string> normalized;
  };
  // An address without a prefix gets the full length, 32 or 128. The prefix may have a plus sign
  // or leading zeros, so `/032` becomes `/32`, and letters are written in lower case. Trailing
  // characters, a second slash and lengths above the family's limit are refused.
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8"},
      {" ::1 ", "::1/128"},
      {"10.0.0.0/+8", "10.0.0.0/8"},
      {"10.0.0.1", "10.0.0.1/32"},
      {"2001:DB8::/032", "2001:db8::/32"},
      {"10.0.0.0/33", std::nullopt},
      {"10.0.0.0/", std::nullopt},
      {"10.0.0.0/-1", std::nullopt},
      {"10.0.0.0/8a", std::nullopt},
      {"10.0.0.0/+", std::nullopt},
      {"::/129", std::nullopt},
      {"example.com/8", std::nullopt},
      {"10.0.0.0/8/8", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(singbox::normalize_cidr(c.input), c.normalized);
  }
  EXPECT_EQ(outbound::parse_cidr("10.0.0.0/+8")->prefix, 8);
}

TEST(Outbound, FirstUnbracketedAddress) {
  const json::Value doc = j(R"({"a":{"b":" [] "},"c":[1,"[2001:db8::1]"],"d":"x"})");
  // Pointers are tried in order until one gives text that is not empty once spaces and brackets
  // are removed. Five fail here, among them a malformed pointer, a number and ` [] `. `/c/1`
  // succeeds, so `/d` is not used.
  const std::string_view pointers[] = {"/missing", "bad pointer", "/a/b", "/c/0", "/c/x", "/c/1", "/d"};
  EXPECT_EQ(outbound::first_unbracketed_address(doc, pointers), "2001:db8::1");
  const std::string_view none[] = {"/a/b", "/c/9"};
  EXPECT_FALSE(outbound::first_unbracketed_address(doc, none));
}

TEST(Outbound, EarlyDataPieces) {
  // Valid `ed=` parts are taken out and their value is stored, the last one winning: 2048 is
  // replaced by 7. Parts whose value is empty, not a number or too large for 32 bits, such as
  // 4294967296, are passed on like ordinary ones. The final `ed=+7` is consumed by the call that
  // returns nothing, so `early` is complete only after the loop.
  const std::string_view pieces[] = {"ed=2048", "x=1", "ed=", "ed=+", "ed=4294967296", "ed=12ab", "ed=+7"};
  std::optional<std::uint32_t> early;
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (auto piece = proxy_fields::next_non_early_data_part(pieces, pos, early)) out.push_back(*piece);
  EXPECT_EQ(out, (std::vector<std::string>{"x=1", "ed=", "ed=+", "ed=4294967296", "ed=12ab"}));
  EXPECT_EQ(early, 7u);
}

TEST(Outbound, TextBeforeFirstDot) {
  EXPECT_EQ(text::text_before_first_dot("1.2.3"), "1");
  // Without a dot the whole text is returned.
  EXPECT_EQ(text::text_before_first_dot("abc"), "abc");
}

TEST(Outbound, JsonUtilities) {
  json::Value object = j(R"({"Host":1,"HOST":2,"host":3,"path":4})");
  // Every spelling of the key is removed, not just the first one found.
  json::remove_keys_ignoring_case(object, "host");
  EXPECT_EQ(object.dump(), R"({"path":4})");
  // Case folding, as the engine compares keys: a long s is an "s", the Kelvin sign a "k".
  EXPECT_EQ(json::fold_key("Rever\u017Fe \u212A"), "reverse k");
  object = j(R"({"ho\u017FT":1,"path":4})");
  json::remove_keys_ignoring_case(object, "host");
  EXPECT_EQ(object.dump(), R"({"path":4})");

  json::Value target = j(R"([0])");
  const std::vector<json::Value> source{j(R"({"a":1,"k":"old"})"), j(R"({"b":2})")};
  // Appends behind what the target already holds. The key is set on each added object and replaces
  // an existing value, so `old` becomes `v`.
  json::extend_with_key(target, source, "k", "v");
  EXPECT_EQ(target.dump(), R"([0,{"a":1,"k":"v"},{"b":2,"k":"v"}])");

  const std::optional<std::vector<std::string>> absent, empty = std::vector<std::string>{},
                                                        full = std::vector<std::string>{"x", "y"};
  // An absent list and an empty one are both passed over, and the result holds only the first list
  // with elements. If there is none, no object is returned.
  EXPECT_EQ(json::first_nonempty_list_object({{"a", absent}, {"b", empty}, {"c", full}})->dump(), R"({"c":["x","y"]})");
  EXPECT_FALSE(json::first_nonempty_list_object({{"a", absent}, {"b", empty}}));
}

// `xn--p1ai` is the ASCII form of the Cyrillic domain `.рф`.
TEST(Outbound, RuTldsJson) { EXPECT_EQ(rules::ru_tlds_json().dump(), R"(["ru","su","xn--p1ai"])"); }

}  // namespace
