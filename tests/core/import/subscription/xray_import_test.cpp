/*
 * Checks how one Xray JSON configuration becomes one server record or one refusal, and how a
 * balanced record is split into its members. Builders make the documents, import_one holds the
 * import to a single outcome, and import_node unwraps the server where success is expected. The
 * tests then follow the chosen outbound, the outbounds it dials through, which are copied under a
 * dep- prefix, and the balancer members, which get a b- prefix. The panel part keeps the tags and
 * settings as the document wrote them. The expansion tests step through a balanced record with a
 * cursor that points to it.
 */
#include <gtest/gtest.h>

#include "core/import/subscription/xray_import.hpp"
#include "core/import/wireguard.hpp"

namespace {

using json::Value;

// The import adds to a result it is given, so a fresh one is passed, and the sum shows that the
// document ended as either one server or one skipped entry. The check is a non-fatal one, since a
// fatal one cannot be used in a function that returns a value.
subscription::ParsedSubscription import_one(const Value& doc) {
  subscription::ParsedSubscription out;
  subscription::import_xray_json_config(doc, out);
  EXPECT_EQ(out.nodes.size() + out.skipped.size(), 1u);
  return out;
}

Node import_node(const Value& doc) {
  auto out = import_one(doc);
  // Puts the reason for the refusal in the failure message and returns a default record, because
  // reading the front of an empty list would be undefined.
  if (out.nodes.empty()) {
    ADD_FAILURE() << "refused: " << out.skipped.at(0).reason;
    return {};
  }
  return std::move(out.nodes.front());
}

// The extra braces make vnext and users arrays of one object each. Reality security is set so that
// the plaintext refusal does not apply; tests of that refusal replace streamSettings as a whole.
Value vless(std::string tag, std::string address, int port, std::string id = "u1") {
  return {{"tag", tag},
          {"protocol", "vless"},
          {"settings", {{"vnext", {{{"address", address}, {"port", port}, {"users", {{{"id", id}}}}}}}}},
          {"streamSettings",
           {{"network", "tcp"}, {"security", "reality"}, {"realitySettings", {{"serverName", "sni.example"}}}}}};
}

// The outbound in the record loses its tag, while the panel remembers the tag and keeps both
// outbounds, the freedom one included. A document without routing gives the panel an empty object.
TEST(XrayImport, SingleServerNode) {
  const Value doc = {{"outbounds", {vless("proxy", "203.0.113.5", 443), {{"tag", "direct"}, {"protocol", "freedom"}}}}};
  const Node n = import_node(doc);
  EXPECT_EQ(n.name, "203.0.113.5:443");  // no remarks
  EXPECT_EQ(n.protocol, "vless");
  EXPECT_EQ(n.transport, "raw");  // "tcp" is written as "raw"
  EXPECT_EQ(n.security, "reality");
  EXPECT_EQ(n.address, "203.0.113.5");
  EXPECT_EQ(n.port, 443);
  EXPECT_FALSE(n.outbound.tree().contains("tag"));
  // The id is a fingerprint of protocol, address, port, user id, transport, security and server
  // name, in this order. The transport goes in as the normalised raw and not as the written tcp.
  EXPECT_EQ(n.id,
            wireguard::fingerprint_strings({"vless", "203.0.113.5", "443", "u1", "raw", "reality", "sni.example"}));
  ASSERT_TRUE(n.panel);
  EXPECT_EQ(n.panel->target.kind, PanelTargetKind::outbound);
  EXPECT_EQ(n.panel->target.tag, "proxy");
  EXPECT_EQ(n.panel->routing, Value::object());
  EXPECT_EQ(n.panel->outbounds.size(), 2u);
  EXPECT_FALSE(n.balancer);
}

// One remarks text feeds four fields: the flag gives the country, x2 after the bar gives the
// multiplier, the part after ?serverDescription= is percent-decoded into the description, and the
// rest is the name.
TEST(XrayImport, NamesAndDescriptions) {
  Value doc = {{"remarks", "🇩🇪 Berlin | x2?serverDescription=from%20remarks"},
               {"outbounds", {vless("proxy", "203.0.113.5", 443)}}};
  Node n = import_node(doc);
  EXPECT_EQ(n.name, "Berlin");
  EXPECT_EQ(n.country, "de");
  EXPECT_EQ(n.multiplier, 2.0f);
  EXPECT_EQ(n.description, "from remarks");

  doc["meta"] = {{"serverDescription", "0J/RgNC40LLQtdGC"}};  // base64 of a Cyrillic word wins
  EXPECT_EQ(import_node(doc).description, "Привет");
  doc["meta"] = {{"serverDescription", "   "}};  // a blank one does not
  EXPECT_EQ(import_node(doc).description, "from remarks");
}

// Several reasons share one code: a missing outbounds list and a list without a proxy are both
// no_proxy. A port out of range is reported as a missing server address, not as a separate fault.
TEST(XrayImport, Refusals) {
  Value wg_proxy = {{"tag", "proxy"}, {"protocol", "wireguard"}, {"settings", Value::object()}};
  Value plain = vless("proxy", "203.0.113.5", 443);
  // Replacing the whole object removes the reality setting, so no security is named at all, while
  // the trojan outbound below names none outright. Both count as plaintext.
  plain["streamSettings"] = {{"network", "tcp"}};
  Value plain_trojan = {{"tag", "t"},
                        {"protocol", "trojan"},
                        {"settings", {{"servers", {{{"address", "198.51.100.7"}, {"port", 443}, {"password", "p"}}}}}},
                        {"streamSettings", {{"security", "none"}}}};
  struct Case {
    std::string_view name;
    Value doc;
    std::string reason;
    std::string code;
  };
  const Case cases[] = {
      {"a number", Value(5), "в конфиге нет outbounds", "no_proxy"},
      {"a text", Value("x"), "в конфиге нет outbounds", "no_proxy"},
      {"outbounds not an array", {{"outbounds", Value::object()}}, "в конфиге нет outbounds", "no_proxy"},
      {"no proxy outbound", {{"outbounds", {{{"protocol", "freedom"}}}}}, "в конфиге нет прокси-outbound", "no_proxy"},
      // the outbound tagged "proxy" is chosen even when another one is usable
      {"proxy tag with wireguard",
       {{"outbounds", {vless("a", "203.0.113.5", 443), wg_proxy}}},
       "протокол wireguard пока не поддерживается",
       "unsupported_protocol"},
      {"no address", {{"outbounds", {vless("proxy", "", 443)}}}, "нет адреса сервера", "incomplete"},
      {"port out of range",
       {{"outbounds", {vless("proxy", "h.example.com", 70000)}}},
       "нет адреса сервера",
       "incomplete"},
      {"plaintext vless",
       {{"outbounds", {plain}}},
       "VLESS без TLS к публичному адресу: тип защиты none в Xray 26 не поддерживается",
       "unsupported_option"},
      {"plaintext trojan",
       {{"remarks", "T"}, {"outbounds", {plain_trojan}}},
       "Trojan без TLS к публичному адресу: тип защиты none в Xray 26 не поддерживается",
       "unsupported_option"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = import_one(c.doc);
    ASSERT_EQ(out.skipped.size(), 1u);
    EXPECT_EQ(out.skipped[0].reason, c.reason);
    EXPECT_EQ(out.skipped[0].code, c.code);
  }
  // The skipped entry takes its name from remarks, which lets a reader tell which configuration
  // was refused.
  EXPECT_EQ(import_one({{"remarks", "T"}, {"outbounds", {plain_trojan}}}).skipped.at(0).name, "T");
}

TEST(XrayImport, PlaintextPlaceholdersAreNotRefused) {
  Value plain = vless("proxy", "0.0.0.0", 443);
  plain["streamSettings"] = {{"network", "tcp"}};
  EXPECT_EQ(import_node({{"outbounds", {plain}}}).address, "0.0.0.0");
  Value port1 = vless("proxy", "203.0.113.5", 1);
  port1["streamSettings"] = Value::object();
  EXPECT_EQ(import_node({{"outbounds", {port1}}}).port, 1);
}

// A dials through B and B through A. The walk adds B, then a copy of A, and stops on meeting B
// again; without a record of visited tags it would go round forever. The copy is needed because
// the main outbound carries no tag for dep-B to point at.
TEST(XrayImport, DialerChainVisitsEachTagOnce) {
  Value a = vless("A", "203.0.113.5", 443);
  a["streamSettings"]["sockopt"] = {{"dialerProxy", "B"}};
  Value b = vless("B", "198.51.100.1", 443);
  b["streamSettings"]["sockopt"] = {{"dialerProxy", "A"}};
  const Node n = import_node({{"outbounds", {a, b}}});
  EXPECT_EQ(n.outbound.tree()["streamSettings"]["sockopt"]["dialerProxy"], "dep-B");
  ASSERT_EQ(n.extraOutbounds.size(), 2u);
  EXPECT_EQ(n.extraOutbounds[0]["tag"], "dep-B");
  EXPECT_EQ(n.extraOutbounds[0]["streamSettings"]["sockopt"]["dialerProxy"], "dep-A");
  EXPECT_EQ(n.extraOutbounds[1]["tag"], "dep-A");
  EXPECT_EQ(n.extraOutbounds[1]["streamSettings"]["sockopt"]["dialerProxy"], "dep-B");
}

// The reference is rewritten although no outbound bears that tag, and nothing is added to the
// list. Code that uses the record cannot assume that each dep- name has a matching entry.
TEST(XrayImport, DialerToMissingTagKeepsTheRewrite) {
  Value a = vless("proxy", "203.0.113.5", 443);
  a["streamSettings"]["sockopt"] = {{"dialerProxy", "gone"}};
  const Node n = import_node({{"outbounds", {a}}});
  EXPECT_EQ(n.outbound.tree()["streamSettings"]["sockopt"]["dialerProxy"], "dep-gone");
  EXPECT_TRUE(n.extraOutbounds.empty());
}

Value balanced_doc(int members, std::string fallback = "m0") {
  Value outbounds = Value::array();
  for (int i = 0; i < members; ++i)
    outbounds.push_back(
        vless("m" + std::to_string(i), "203.0.113." + std::to_string(i + 1), 443, "u" + std::to_string(i)));
  outbounds.push_back({{"tag", "direct"}, {"protocol", "freedom"}});
  // The number 5 among the observatory selectors is there to be dropped by the balancer and kept
  // by the panel. The rule to direct is narrowed by a domain, while the second one sends all tcp
  // and udp to the balancer.
  return {{"outbounds", outbounds},
          {"observatory", {{"subjectSelector", {"m", 5}}, {"probeUrl", "https://x.example"}}},
          {"routing",
           {{"balancers",
             {{{"tag", "bal"}, {"selector", {"m"}}, {"strategy", {{"type", "leastPing"}}}, {"fallbackTag", fallback}}}},
            {"rules",
             {{{"type", "field"}, {"outboundTag", "direct"}, {"domain", {"x"}}},
              {{"type", "field"}, {"network", "tcp,udp"}, {"balancerTag", "bal"}}}}}}};
}

// The record holds the bare literal, as share links store it; the outbound keeps what was written.
TEST(XrayImport, BracketedIpv6AddressIsStoredBare) {
  const Node single = import_node({{"outbounds", {vless("proxy", "[2001:db8::5]", 443)}}});
  EXPECT_EQ(single.address, "2001:db8::5");
  EXPECT_EQ(single.outbound.tree()["settings"]["vnext"][0]["address"], "[2001:db8::5]");
  // Built from the bare literal, so the brackets do not change the id.
  EXPECT_EQ(single.id,
            wireguard::fingerprint_strings({"vless", "2001:db8::5", "443", "u1", "raw", "reality", "sni.example"}));

  Value doc = balanced_doc(2);
  doc["outbounds"][0]["settings"]["vnext"][0]["address"] = "[2001:db8::7]";
  const Node balanced = import_node(doc);
  EXPECT_EQ(balanced.address, "2001:db8::7");
  EXPECT_EQ(balanced.outbound.tree()["settings"]["vnext"][0]["address"], "[2001:db8::7]");
  // A balancer's id starts from the word balancer, followed by address:port:user for each member
  // in order.
  EXPECT_EQ(balanced.id, wireguard::fingerprint_strings({"balancer", "2001:db8::7:443:u0", "203.0.113.2:443:u1"}));
  // The walk holds only a pointer to the record, so the record has to outlive it and stay in
  // place.
  subscription::ExpandedOutbounds walk{.parent = &balanced};
  const auto member = subscription::next_expanded_outbound_node(walk);
  ASSERT_TRUE(member);
  EXPECT_EQ(member->address, "2001:db8::7");

  // Only a whole enclosing pair is taken off.
  struct Case {
    std::string_view name, written, stored;
  };
  const Case cases[] = {
      {"bare literal", "2001:db8::5", "2001:db8::5"},
      {"opening bracket only", "[2001:db8::5", "[2001:db8::5"},
      {"closing bracket only", "2001:db8::5]", "2001:db8::5]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(import_node({{"outbounds", {vless("proxy", std::string(c.written), 443)}}}).address, c.stored);
  }
  // An empty pair leaves no address.
  EXPECT_TRUE(import_one({{"outbounds", {vless("proxy", "[]", 443)}}}).nodes.empty());
}

// Member tags, the selector, the fallback and the observatory selectors get the same b- prefix, so
// b-m still matches b-m0 to b-m2. The record's own address is that of the first member.
TEST(XrayImport, Balancer) {
  const Node n = import_node(balanced_doc(3));
  ASSERT_TRUE(n.balancer);
  const Balancer& b = *n.balancer;
  ASSERT_EQ(b.outbounds.size(), 3u);
  EXPECT_EQ(b.outbounds[1]["tag"], "b-m1");
  EXPECT_EQ(b.selector, std::vector<std::string>{"b-m"});
  EXPECT_EQ(b.strategy, (Value{{"type", "leastPing"}}));
  EXPECT_EQ(b.fallbackTag, "b-m0");
  EXPECT_EQ((*b.observatory)["subjectSelector"], (Value{"b-m"}));  // non-texts dropped
  EXPECT_EQ(n.address, "203.0.113.1");
  EXPECT_FALSE(n.outbound.tree().contains("tag"));
  EXPECT_EQ(n.id, wireguard::fingerprint_strings(
                      {"balancer", "203.0.113.1:443:u0", "203.0.113.2:443:u1", "203.0.113.3:443:u2"}));
  ASSERT_TRUE(n.panel);
  EXPECT_EQ(n.panel->target.kind, PanelTargetKind::balancer);
  EXPECT_EQ(n.panel->target.tag, "bal");
  // the panel keeps the document as written
  EXPECT_EQ(n.panel->observatory->at("subjectSelector"), (Value{"m", 5}));
}

TEST(XrayImport, BalancerDetails) {
  // The outbound direct is not a member of the balancer, so it is dropped as the fallback.
  EXPECT_FALSE(import_node(balanced_doc(2, "direct")).balancer->fallbackTag);

  Value same = balanced_doc(2);
  // Another tag, but the address, port and user of m0. Equal members are not merged: the record
  // stays a balancer, and its id takes in the same text twice.
  same["outbounds"][1] = vless("m1", "203.0.113.1", 443, "u0");
  const Node n = import_node(same);
  ASSERT_TRUE(n.balancer);
  EXPECT_EQ(n.id, wireguard::fingerprint_strings({"balancer", "203.0.113.1:443:u0", "203.0.113.1:443:u0"}));

  // the first member has no address: imported as a single server, which picks another outbound
  Value first_empty = balanced_doc(2);
  first_empty["outbounds"][0]["settings"]["vnext"][0]["address"] = "";
  // m1 still has an address, yet the whole balancer is given up. This outbound carries the
  // preferred proxy tag, so the single-server path picks it although m1 stands earlier in the
  // list.
  first_empty["outbounds"].push_back(vless("proxy", "198.51.100.9", 8443));
  const Node single = import_node(first_empty);
  EXPECT_FALSE(single.balancer);
  EXPECT_EQ(single.address, "198.51.100.9");
}

TEST(XrayImport, BalancerMembersBySelectorPrefix) {
  // Starts without members, so only the tags added below can match.
  Value doc = balanced_doc(0);
  // abz matches both ab and a but is listed once, z is too short for zz, and the number 7 is
  // ignored. The result follows the order of the outbounds and not of the selectors: ac comes
  // before abz although ab is the first selector.
  doc["routing"]["balancers"][0]["selector"] = {"ab", "a", 7, "zz", "ab"};
  for (const char* tag : {"ac", "b", "abz", "zz1", "z", "a"})
    doc["outbounds"].push_back(vless(tag, "203.0.113.9", 443));
  const Node n = import_node(doc);
  ASSERT_TRUE(n.balancer);
  std::vector<std::string> tags;
  for (const Value& o : n.balancer->outbounds) tags.push_back(o["tag"]);
  EXPECT_EQ(tags, (std::vector<std::string>{"b-ac", "b-abz", "b-zz1", "b-a"}));
}

TEST(XrayImport, BalancerSharedDependencyAddedOnce) {
  Value doc = balanced_doc(2);
  // Both members dial through hop, which the selector m does not match, so it is a dependency and
  // not a member. They refer to it by one tag, so a second copy would only repeat that tag.
  for (int i = 0; i < 2; ++i) doc["outbounds"][i]["streamSettings"]["sockopt"] = {{"dialerProxy", "hop"}};
  doc["outbounds"].push_back(vless("hop", "198.51.100.2", 443));
  const Node n = import_node(doc);
  ASSERT_EQ(n.extraOutbounds.size(), 1u);
  EXPECT_EQ(n.extraOutbounds[0]["tag"], "dep-hop");
  EXPECT_EQ(n.balancer->outbounds[1]["streamSettings"]["sockopt"]["dialerProxy"], "dep-hop");
}

TEST(XrayImport, BalancerChainsThroughEachOther) {
  // every member dials through the next one: the chains overlap, each dependency is listed once
  constexpr int kMembers = 2000;
  // m0 dials m1, m1 dials m2, and so on up to m1999, which has no dialer. Nothing dials m0, so the
  // list runs from dep-m1 to dep-m1999. Following each chain to its end would take 1999 + 1998 +
  // ... + 1 = 1,999,000 steps, so it pays to stop where an earlier walk has been.
  Value doc = balanced_doc(kMembers);
  for (int i = 0; i + 1 < kMembers; ++i)
    doc["outbounds"][i]["streamSettings"]["sockopt"] = {{"dialerProxy", "m" + std::to_string(i + 1)}};
  const Node n = import_node(doc);
  ASSERT_EQ(n.extraOutbounds.size(), static_cast<std::size_t>(kMembers - 1));
  EXPECT_EQ(n.extraOutbounds.front()["tag"], "dep-m1");
  EXPECT_EQ(n.extraOutbounds.back()["tag"], "dep-m" + std::to_string(kMembers - 1));
  EXPECT_EQ(n.balancer->outbounds[5]["streamSettings"]["sockopt"]["dialerProxy"], "dep-m6");
}

// The first chain is h0, h1, h2. The second starts at h1 and finds its hops already listed, and
// the third adds h9 and stops at h1. Stopping early must not lose h2 or list it twice, and the
// order is that of first discovery.
TEST(XrayImport, BalancerLaterChainJoinsAnEarlierOne) {
  Value doc = balanced_doc(3);
  doc["outbounds"][0]["streamSettings"]["sockopt"] = {{"dialerProxy", "h0"}};
  doc["outbounds"][1]["streamSettings"]["sockopt"] = {{"dialerProxy", "h1"}};
  doc["outbounds"][2]["streamSettings"]["sockopt"] = {{"dialerProxy", "h9"}};
  for (auto [tag, next] : {std::pair{"h0", "h1"}, {"h1", "h2"}, {"h2", ""}, {"h9", "h1"}}) {
    Value hop = vless(tag, "198.51.100.3", 443);
    // An empty next text ends the chain, so h2 gets no dialerProxy.
    if (*next) hop["streamSettings"]["sockopt"] = {{"dialerProxy", next}};
    doc["outbounds"].push_back(hop);
  }
  const Node n = import_node(doc);
  std::vector<std::string> tags;
  for (const Value& o : n.extraOutbounds) tags.push_back(o["tag"]);
  EXPECT_EQ(tags, (std::vector<std::string>{"dep-h0", "dep-h1", "dep-h2", "dep-h9"}));
}

// dns-in listens on 5353 but forwards to port 53, and dns-own listens on 53 itself; both count as
// dns. The tunnel t has neither and is other, as is the vless inbound. Tags and kinds keep the
// order of the document.
TEST(XrayImport, PanelInbounds) {
  const Value doc = {{"outbounds", {vless("proxy", "203.0.113.5", 443)}},
                     {"dns", {{"servers", {"1.1.1.1"}}}},
                     {"inbounds",
                      {{{"tag", "socks-in"}, {"protocol", "socks"}, {"port", 10808}, {"sniffing", {{"enabled", true}}}},
                       {{"protocol", "socks"}, {"port", 1080}},  // no text tag: in neither list
                       {{"tag", "dns-in"}, {"protocol", "tunnel"}, {"port", 5353}, {"settings", {{"port", 53}}}},
                       {{"tag", "dns-own"}, {"protocol", "dokodemo-door"}, {"port", 53}},
                       {{"tag", "t"}, {"protocol", "tunnel"}, {"port", 8053}},
                       {{"tag", "x"}, {"protocol", "vless"}, {"sniffing", {{"enabled", false}}}}}}};
  const Node n = import_node(doc);
  ASSERT_TRUE(n.panel);
  EXPECT_EQ(n.panel->inboundTags, (std::vector<std::string>{"socks-in", "dns-in", "dns-own", "t", "x"}));
  std::vector<InboundKind> kinds;
  for (const PanelInbound& i : n.panel->inbounds) kinds.push_back(i.kind);
  EXPECT_EQ(kinds, (std::vector<InboundKind>{InboundKind::proxy, InboundKind::dns, InboundKind::dns, InboundKind::other,
                                             InboundKind::other}));
  // Comes from socks-in; the disabled setting of the later inbound x does not replace it.
  EXPECT_EQ(n.panel->sniffing, (Value{{"enabled", true}}));
  EXPECT_EQ(n.panel->dns, (Value{{"servers", {"1.1.1.1"}}}));
}

TEST(XrayImport, PanelTargetFromRuleOrFallback) {
  // a catch-all rule to a proxy outbound wins over the "proxy" tag
  Value doc = {{"outbounds", {vless("proxy", "203.0.113.5", 443), vless("other", "203.0.113.6", 443)}},
               {"routing", {{"rules", {{{"outboundTag", "other"}}}}}}};
  // The rule names a target and no condition, so it applies to all traffic. The preferred tag
  // decides only when there is no such rule.
  EXPECT_EQ(import_node(doc).panel->target.tag, "other");
  // a rule with an extra key is not a catch-all
  doc["routing"]["rules"][0]["domain"] = {"x"};
  EXPECT_EQ(import_node(doc).panel->target.tag, "proxy");
  // a proxy outbound without a text tag: no panel
  Value untagged = vless("", "203.0.113.5", 443);
  // Erased, because an empty tag would still be a text. The server itself is imported all the
  // same; only the panel, which needs a tag to aim at, is left out.
  untagged.erase("tag");
  const Node n = import_node({{"outbounds", {untagged}}});
  EXPECT_FALSE(n.panel);
}

TEST(MemberExpansion, AtMostEightObjectMembers) {
  Node parent = import_node(balanced_doc(12));
  parent.section = "S";
  parent.balancer->outbounds.insert(parent.balancer->outbounds.begin() + 1, Value(7));  // skipped, not counted
  subscription::ExpandedOutbounds walk{.parent = &parent};
  std::vector<Node> expanded;
  while (auto n = subscription::next_expanded_outbound_node(walk)) expanded.push_back(std::move(*n));
  ASSERT_EQ(expanded.size(), 8u);
  EXPECT_EQ(expanded[1].address, "203.0.113.2");
  // Members take the id and section of their parent, so the id alone does not tell them apart.
  // They carry no balancer, so they cannot be expanded again.
  EXPECT_EQ(expanded[1].id, parent.id);
  EXPECT_EQ(expanded[1].section, "S");
  EXPECT_FALSE(expanded[1].outbound.tree().contains("tag"));
  EXPECT_FALSE(expanded[1].balancer);
  EXPECT_FALSE(expanded[1].panel);
}

TEST(MemberExpansion, WireguardEndpointAndParentFallback) {
  Node parent;
  parent.address = "parent.example";
  parent.port = 1234;
  parent.balancer = Balancer{};
  parent.balancer->outbounds = {
      {{"tag", "b-w"}, {"protocol", "wireguard"}, {"settings", {{"peers", {{{"endpoint", "[2001:db8::1]:51820"}}}}}}},
      {{"tag", "b-x"}, {"protocol", "vless"}, {"settings", Value::object()}},
  };
  subscription::ExpandedOutbounds walk{.parent = &parent};
  // Each call moves the walk on, so the two calls stand in separate statements to fix which member
  // comes first.
  const auto first = subscription::next_expanded_outbound_node(walk);
  const auto second = subscription::next_expanded_outbound_node(walk);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->address, "2001:db8::1");
  EXPECT_EQ(first->port, 51820);
  EXPECT_EQ(second->address, "parent.example");
  EXPECT_EQ(second->port, 1234);
  // An empty result marks the end. A record without a balancer, as below, gives it on the first
  // call.
  EXPECT_FALSE(subscription::next_expanded_outbound_node(walk));

  Node plain;
  subscription::ExpandedOutbounds none{.parent = &plain};
  EXPECT_FALSE(subscription::next_expanded_outbound_node(none));
}

}  // namespace
