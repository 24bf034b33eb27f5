/*
 * Checks how a node and the user's options become a complete mihomo configuration, and how that
 * tree is written out as text. The tests follow the same path as the data: list codes are
 * validated, domain and IP entries become rule bodies, the routing mode arranges them into a rule
 * list and a matching DNS policy, and the document builder adds proxies, listeners and controller
 * settings. Order matters throughout, since the first matching rule or DNS entry wins. The policy
 * therefore travels as a list of pairs and becomes an object only in the renderer, whose output
 * must also be readable as YAML.
 */
#include "core/engines/mihomo/mihomo.hpp"
#include "core/routing/rules.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

// A geosite code may carry an @attribute or a "!" inside it, but may not begin with either; a
// geoip code may contain neither. Empty text, spaces and non-ASCII letters are refused for both,
// which keeps them out of the comma-separated rules built from these codes.
TEST(MihomoCodes, GeositeAndGeoip) {
  struct Case {
    std::string_view text;
    bool geosite, geoip;
  };
  const Case cases[] = {
      {"category-ru", true, true},
      {"category-games@cn", true, false},
      {"social-media-!cn", true, false},
      {"!cn", false, false},
      {"@ads", false, false},
      {"", false, false},
      {"a b", false, false},
      {"ру", false, false},
      {"Private_1.x", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rules::geosite_code(c.text).has_value(), c.geosite);
    EXPECT_EQ(rules::geoip_code(c.text).has_value(), c.geoip);
    if (c.geosite) {
      // An accepted code comes back exactly as typed, with its letter case kept.
      EXPECT_EQ(rules::geosite_code(c.text), std::string(c.text));
    }
  }
}

using json::Value;
using options::RoutingMode;

Value parse(std::string_view text) { return Value::parse(text); }

// Each entry yields a rule body that still lacks its target, plus a DNS policy key where one
// exists. Entries that cannot be expressed give no body at all.
TEST(MihomoRules, DomainRules) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> rule;  // toward proxy
    // The key under which the same names go into the DNS policy. A keyword or a regular expression
    // has none, so such an entry affects routing but not name resolution.
    std::optional<std::string_view> key;
  };
  // The regexp rows turn (?P<x> into (?<x>. Inside a bracket class the same characters are
  // literals and stay, while an escaped \[ opens no class, so the group after it is still
  // rewritten. A comma is allowed in a regexp but refused in a domain, where it would split the
  // rule into extra fields. Spaces are refused in both, and a no-break space is refused in a
  // keyword.
  const Case cases[] = {
      {"domain:example.org", "DOMAIN-SUFFIX,example.org,proxy", "+.example.org"},
      {"full:a.example.org", "DOMAIN,a.example.org,proxy", "a.example.org"},
      {"keyword:tube", "DOMAIN-KEYWORD,tube,proxy", std::nullopt},
      {"ext:custom.dat:tag", std::nullopt, std::nullopt},
      // the group-name form is rewritten outside brackets only
      {"regexp:^(?P<x>a)[(?P<]b$", "DOMAIN-REGEX,^(?<x>a)[(?P<]b$,proxy", std::nullopt},
      {R"(regexp:a\[(?P<n>b))", R"(DOMAIN-REGEX,a\[(?<n>b),proxy)", std::nullopt},
      {"regexp:a,(b)", "DOMAIN-REGEX,a,(b),proxy", std::nullopt},
      {"regexp:a b", std::nullopt, std::nullopt},
      {"domain:a,b", std::nullopt, std::nullopt},
      {"full:a(b", std::nullopt, std::nullopt},
      {"keyword:a\u00a0b", std::nullopt, std::nullopt},
      {"geosite:a b", std::nullopt, std::nullopt},
      {"geosite:!cn", std::nullopt, std::nullopt},
      {"geosite:category-social-media-!cn", "GEOSITE,category-social-media-!cn,proxy",
       "geosite:category-social-media-!cn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto body = mihomo::domain_rule(c.text);
    // Stops the test when only one side has a value, because the lines below dereference both.
    ASSERT_EQ(body.has_value(), c.rule.has_value());
    if (!body) continue;
    EXPECT_EQ(mihomo::rule_with_target(*body, "proxy"), *c.rule);
    // The expected key is held as a string_view, so it is converted to an optional string of the
    // same type before comparing.
    EXPECT_EQ(body->policyKey, c.key ? std::optional<std::string>(*c.key) : std::nullopt);
  }
}

// Bare addresses get the full prefix length, /32 for IPv4 and /128 for IPv6. rule_with_target puts
// the target before no-resolve, not at the end of the text, so a body cannot simply be joined with
// a target.
TEST(MihomoRules, IpRules) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> rule;  // toward direct
  };
  // The negated country needs two parts. With no-resolve, a connection known only by name does not
  // match GEOIP, so NOT alone would catch it. The OR over both whole address families demands that
  // an IP address is present. Here no-resolve sits inside the parts and the target comes last.
  const Case cases[] = {
      {"geoip:ru", "GEOIP,ru,direct,no-resolve"},
      {"geoip:!ru",
       "AND,((OR,((IP-CIDR,0.0.0.0/0,no-resolve),(IP-CIDR6,::/0,no-resolve))),(NOT,((GEOIP,ru,no-resolve)))),direct"},
      {"geoip:!r u", std::nullopt},
      {"geoip:", std::nullopt},
      {"10.0.0.1", "IP-CIDR,10.0.0.1/32,direct,no-resolve"},
      {"2001:db8::1", "IP-CIDR6,2001:db8::1/128,direct,no-resolve"},
      {"2001:db8::/32", "IP-CIDR6,2001:db8::/32,direct,no-resolve"},
      {"example.org", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto body = mihomo::ip_rule(c.text);
    ASSERT_EQ(body.has_value(), c.rule.has_value());
    if (body) {
      EXPECT_EQ(mihomo::rule_with_target(*body, "direct"), *c.rule);
    }
  }
}

// The braces select the iterator-range constructor, which builds a std::string from each
// string_view.
std::vector<std::string> lines(std::initializer_list<std::string_view> parts) { return {parts.begin(), parts.end()}; }

// Compares whole rule lists, since mihomo takes the first rule that matches and a changed order
// changes the routing. The sequence is custom rules, ads, private networks, blocked lists,
// services, Russian sites, extras of the mode, and a final MATCH; each mode leaves some of these
// out.
TEST(MihomoRules, RuleListByMode) {
  const auto ru_direct = lines({"GEOSITE,category-ru,direct", "DOMAIN-SUFFIX,ru,direct", "DOMAIN-SUFFIX,su,direct",
                                "DOMAIN-SUFFIX,xn--p1ai,direct", "GEOIP,ru,direct,no-resolve"});
  // The expected lists below reuse this result, so its size and first entry are pinned here
  // separately. Adding a service means changing the count, and also the DNS policy expectations
  // further down.
  const auto services = mihomo::service_rules();
  ASSERT_EQ(services.size(), 6u);
  EXPECT_EQ(services.front(), "GEOSITE,supercell,proxy");
  const auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const auto privates = lines({"GEOSITE,private,direct", "GEOIP,private,direct,no-resolve"});
  const auto blocked = lines({"GEOSITE,ru-blocked,proxy", "GEOIP,ru-blocked,proxy,no-resolve"});

  struct Case {
    std::string_view name;
    options::RouteOptions route;
    // Whether a separate listener for games exists. If so, a rule for the inbound name games-in is
    // added, but after the Russian sites, which therefore stay direct even for traffic from that
    // listener.
    bool games_inbound;
    std::vector<std::string> expected;
  };
  // Voice calls are on unless callsViaVpn is false, which is why the row "with calls" does not set
  // it. In the last row proxy entries come before direct ones, and within each group domains come
  // before IP rules whatever the input order. So a.example.org goes to the proxy:
  // DOMAIN-SUFFIX,example.org stands before its own direct rule. The ext entry has no rule and
  // disappears.
  const Case cases[] = {
      {"global", {.mode = RoutingMode::global}, false, join({privates, lines({"MATCH,proxy"})})},
      {"panel is smart",
       {.mode = RoutingMode::panel},
       false,
       join({privates, blocked, services, ru_direct, lines({"MATCH,proxy"})})},
      {"blocked_only with calls",
       {.mode = RoutingMode::blocked_only, .blockAds = true},
       false,
       join({lines({"GEOSITE,category-ads-all,block"}), privates, blocked, services,
             lines({"GEOSITE,discord,proxy", "GEOSITE,telegram,proxy", "GEOSITE,whatsapp,proxy", "GEOSITE,signal,proxy",
                    "GEOSITE,viber,proxy", "GEOIP,telegram,proxy,no-resolve", "GEOIP,facebook,proxy,no-resolve",
                    "AND,((NETWORK,UDP),(DST-PORT,50000-65535)),proxy", "MATCH,direct"})})},
      {"blocked_only without calls",
       {.mode = RoutingMode::blocked_only, .callsViaVpn = false},
       false,
       join({privates, blocked, services, lines({"MATCH,direct"})})},
      {"games without a port",
       {.mode = RoutingMode::games},
       false,
       join({privates, services, ru_direct,
             lines({"GEOSITE,category-games,proxy", "GEOSITE,discord,proxy", "MATCH,direct"})})},
      {"games with a port",
       {.mode = RoutingMode::games},
       true,
       join({privates, services, ru_direct,
             lines({"IN-NAME,games-in,proxy", "GEOSITE,category-games,proxy", "GEOSITE,discord,proxy",
                    "MATCH,direct"})})},
      {"custom rules first",
       {.mode = RoutingMode::global,
        .customDirect = {"geoip:ru", "full:a.example.org", "ext:x.dat:y"},
        .customProxy = {"10.0.0.1", "domain:example.org"}},
       false,
       join({lines({"DOMAIN-SUFFIX,example.org,proxy", "IP-CIDR,10.0.0.1/32,proxy,no-resolve",
                    "DOMAIN,a.example.org,direct", "GEOIP,ru,direct,no-resolve"}),
             privates, lines({"MATCH,proxy"})})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mihomo::mihomo_rules(c.route, c.games_inbound), c.expected);
  }
  // Checks the tail by counting from the end, so a change in the shared rules at the front does
  // not move these positions.
  const auto media = mihomo::mihomo_rules({.mode = RoutingMode::games_media}, false);
  EXPECT_EQ(media[media.size() - 6], "GEOSITE,tiktok,proxy");
  EXPECT_EQ(media[media.size() - 2], "GEOIP,netflix,proxy,no-resolve");
}

// Builds a Trojan server with TLS, the least that the converter accepts for this protocol. The
// address is set both on the node and in the outbound. It is pasted into the JSON unescaped, so it
// must not contain a quote or a backslash.
Node node_at(std::string_view address) {
  Node n;
  n.address = std::string(address);
  n.outbound = parse(fmt::format(R"({{"protocol":"trojan","settings":{{"servers":[{{"address":"{}","port":443,
      "password":"p"}}]}},"streamSettings":{{"security":"tls"}}}})",
                                 address));
  return n;
}

// The policy mirrors the rule list for names: proxied names ask the remote servers, direct names
// the direct ones. The server's own name comes first and is always resolved directly, because
// asking through the proxy would need the very connection that is being set up.
TEST(MihomoDnsPolicy, EntriesInOrder) {
  const std::vector<std::string> R = {"R"}, D = {"D"};
  const auto keys = [](const mihomo::DnsPolicy& p) {
    std::vector<std::string> out;
    // Shortens an entry to its key and one letter for the list it uses; front() relies on each
    // entry having at least one server.
    for (const auto& e : p) out.push_back(e.key + (e.servers.front() == "R" ? ">R" : ">D"));
    return out;
  };
  // A custom direct rule for a service's own key keeps the direct list: the first entry wins.
  const options::RouteOptions route{.mode = RoutingMode::blocked_only,
                                    .customDirect = {"geosite:openai", "keyword:x"},
                                    .customProxy = {"domain:example.org", "full:srv.example.com"}};
  // "full:srv.example.com" asks for the proxy, yet the server's own entry already holds that key
  // and stays direct. "keyword:x" has no key and leaves no trace.
  EXPECT_EQ(
      keys(mihomo::mihomo_dns_policy(node_at("srv.example.com"), route, R, D)),
      lines({"srv.example.com>D", "+.example.org>R", "geosite:openai>D", "geosite:ru-blocked>R", "geosite:supercell>R",
             "geosite:anthropic>R", "geosite:google-gemini>R", "geosite:spotify>R", "geosite:netflix>R",
             "geosite:discord>R", "geosite:telegram>R", "geosite:whatsapp>R", "geosite:signal>R", "geosite:viber>R"}));
  // A server given by IP address has no name to resolve, and the global mode adds no entries, so
  // the policy is empty.
  EXPECT_TRUE(mihomo::mihomo_dns_policy(node_at("203.0.113.5"), {.mode = RoutingMode::global}, R, D).empty());
  EXPECT_EQ(keys(mihomo::mihomo_dns_policy(node_at("2001:db8::1"), {.mode = RoutingMode::smart}, R, D)),
            lines({"geosite:ru-blocked>R", "geosite:supercell>R", "geosite:openai>R", "geosite:anthropic>R",
                   "geosite:google-gemini>R", "geosite:spotify>R", "geosite:netflix>R", "geosite:category-ru>D",
                   "+.ru>D", "+.su>D", "+.xn--p1ai>D"}));
  const auto games = keys(mihomo::mihomo_dns_policy(node_at("203.0.113.5"), {.mode = RoutingMode::games}, R, D));
  EXPECT_EQ(games.back(), "geosite:discord>R");
  // Six services, then category-ru with the three Russian top-level domains, then the games
  // category and discord. GEOIP rules add nothing, as they have no name key.
  EXPECT_EQ(games.size(), 6u + 4u + 2u);
}

// An IPv6 address needs brackets, or its colons would run into the port. The flag adds #proxy,
// which makes mihomo send the query through the proxy of that name.
TEST(MihomoDocument, NameserverTexts) {
  EXPECT_EQ(mihomo::nameserver_text({"2001:db8::53", "/dns-query", 443, dns::DnsKind::doh}, true),
            "https://[2001:db8::53]:443/dns-query#proxy");
  EXPECT_EQ(mihomo::nameserver_text({"8.8.8.8", "", 53, dns::DnsKind::udp}, false), "udp://8.8.8.8:53");
  EXPECT_EQ(mihomo::nameserver_text({"1.1.1.1", "", 53, dns::DnsKind::tcp}, true), "tcp://1.1.1.1:53#proxy");
}

// A balancer member is the outbound tree of a complete node. An empty tag leaves the key out,
// which is how the tests get an unnamed member.
Value member(std::string_view tag, std::string_view address = "m.example") {
  Value m = node_at(address).outbound.tree();
  if (!tag.empty()) m["tag"] = tag;
  return m;
}

// The node itself has an IP address, so any server name in the DNS policy must come from the
// members.
Node balanced(std::vector<Value> members) {
  Node n = node_at("203.0.113.5");
  n.balancer = Balancer{.outbounds = std::move(members)};
  return n;
}

// Returns the member names of the first group, or a single "refused: ..." line, so both outcomes
// can be compared with the same kind of list.
std::vector<std::string> group_names(const Node& node) {
  auto built = mihomo::build_proxies_and_groups(node, options::IpMode::ipv4);
  if (!built) return {"refused: " + built.error()};
  return built->groups.at(0)["proxies"].get<std::vector<std::string>>();
}

// A usable tag becomes the proxy name; otherwise the member is called b- and its index. Names must
// be unique regardless of case and must not hit a built-in one: DIRECT becomes b-0, and "A"
// clashes with "a" and becomes b-2. Empty tags, a tag of 65 characters and one with a space are
// numbered as well.
TEST(MihomoDocument, BalancerMemberNames) {
  EXPECT_EQ(group_names(balanced({member("DIRECT"), member("a"), member("A"), member("b-1")})),
            lines({"b-0", "a", "b-2", "b-1"}));
  EXPECT_EQ(group_names(balanced({member("x"), member("X")})), lines({"x", "b-1"}));
  EXPECT_EQ(group_names(balanced({member(""), member(std::string(65, 'a')), member("a b"), member("reject-drop")})),
            lines({"b-0", "b-1", "b-2", "b-3"}));
  // b-0 taken by a tag: the numbered name moves on
  EXPECT_EQ(group_names(balanced({member("b-1"), member("")})), lines({"b-1", "b-2"}));

  Value broken = member("bad");
  broken["settings"]["servers"][0].erase("password");
  // A member that cannot be converted is skipped, and the others keep their names.
  EXPECT_EQ(group_names(balanced({member("one"), broken, member("three")})), lines({"one", "three"}));
  // When no member is left, the refusal of the first one is reported, here the missing password
  // and not the empty address of the second.
  EXPECT_EQ(group_names(balanced({broken, member("", "")})), lines({"refused: trojan: нет пароля"}));
  EXPECT_EQ(group_names(balanced({})), lines({"refused: в балансировщике нет серверов"}));

  auto built = mihomo::build_proxies_and_groups(balanced({member("one")}), options::IpMode::ipv4);
  ASSERT_TRUE(built);
  // The group carries the name proxy, the same as a single server does, so the rules need not know
  // whether a balancer is in use.
  EXPECT_EQ(built->groups.at(0), parse(R"({"expected-status":"204","interval":180,"lazy":false,"name":"proxy",
      "proxies":["one"],"timeout":5000,"tolerance":50,"type":"url-test",
      "url":"https://www.gstatic.com/generate_204"})"));

  // Any extra outbound is enough for a refusal; this one is a plain freedom outbound that nothing
  // refers to.
  Node chained = node_at("203.0.113.5");
  chained.extraOutbounds.push_back(parse(R"({"protocol":"freedom"})"));
  EXPECT_EQ(mihomo::check_node_for_mihomo(chained), "цепочки dialerProxy (fragment) есть только в Xray");
  // No value means the node can be used with mihomo.
  EXPECT_EQ(mihomo::check_node_for_mihomo(node_at("203.0.113.5")), std::nullopt);
}

TEST(MihomoDnsPolicy, ServerAddressesThatReadAsPatternsGetNoKey) {
  // mihomo reads these keys as site lists or wildcards: as server names they would send whole
  // lists to the direct resolver ahead of the mode's own entries.
  std::vector<Value> members;
  // The first five are patterns to mihomo. The others test the limits of a name: Cyrillic,
  // underscores and capitals are kept as written, and 253 characters pass while 254 do not.
  for (const std::string& address :
       {std::string("geosite:ru-blocked"), std::string("+.com"), std::string("*.example.org"),
        std::string(".example.net"), std::string("rule-set:x"), std::string("ok.example"), std::string("сервер.рф"),
        std::string("a_b-1.EXAMPLE"), std::string(254, 'a'), std::string(253, 'b')})
    members.push_back(member("", address));
  const auto policy = mihomo::mihomo_dns_policy(balanced(members), {.mode = RoutingMode::smart}, {"R"}, {"D"});
  std::vector<std::string> keys;
  for (const auto& e : policy) keys.push_back(e.key + ">" + e.servers.front());
  // Guards the iterator arithmetic below, which would run past the end of a shorter list.
  ASSERT_GE(keys.size(), 5u);
  // Four server names followed at once by the first entry of the mode show that none of the six
  // refused addresses slipped in between.
  EXPECT_EQ(
      std::vector<std::string>(keys.begin(), keys.begin() + 5),
      lines({"ok.example>D", "сервер.рф>D", "a_b-1.EXAMPLE>D", std::string(253, 'b') + ">D", "geosite:ru-blocked>R"}));
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "+.com>D"), 0);
}

// Thirty-two hex digits, a form the builder accepts; the rows with "secret" and with 32 times "g"
// show what it turns down.
const std::string kSecret(32, 'a');

// The common starting point for the document tests. The ports all differ, so a value in the output
// can be traced to its option. Options not listed keep their defaults: no DNS or games port and no
// login.
mihomo::MihomoOptions sample_options() {
  return {.listen = "127.0.0.1",
          .socksPort = 10808,
          .httpPort = 10809,
          .probePort = 10810,
          .clashApiPort = 9090,
          .clashSecret = kSecret,
          .logLevel = "warning",
          .route = {.mode = RoutingMode::global},
          .remoteDns = {"2001:db8::53", "/dns-query", 443, dns::DnsKind::doh},
          .directDns = {"8.8.8.8", "", 53, dns::DnsKind::udp}};
}

// A refusal is returned as a JSON string, so callers can compare a document and an error in the
// same way.
Value build(const Node& node, const mihomo::MihomoOptions& o) {
  auto config = mihomo::build_mihomo_config(node, o);
  return config ? *config : Value(config.error());
}

// Pins the entire document for the simplest case, so any added, removed or renamed key has to be
// entered here too.
TEST(MihomoDocument, WholeTreeForOneServer) {
  const Value config = build(node_at("203.0.113.5"), sample_options());
  // The SOCKS port feeds mixed-port and the HTTP port feeds port. The probe listener names its
  // proxy directly and so bypasses the rules. The main nameserver goes through the proxy, while
  // the one for proxy servers is direct. There is no policy, because the server is an IP address
  // and the mode is global.
  EXPECT_EQ(config, parse(R"({
    "allow-lan":false,"bind-address":"127.0.0.1",
    "dns":{"default-nameserver":["udp://8.8.8.8:53"],"direct-nameserver":["udp://8.8.8.8:53"],
           "direct-nameserver-follow-policy":false,"enable":true,"enhanced-mode":"redir-host","ipv6":false,
           "nameserver":["https://[2001:db8::53]:443/dns-query#proxy"],
           "proxy-server-nameserver":["udp://8.8.8.8:53"],"respect-rules":false},
    "external-controller":"127.0.0.1:9090",
    "external-controller-cors":{"allow-origins":["http://127.0.0.1"],"allow-private-network":false},
    "find-process-mode":"off","geo-auto-update":false,"geodata-mode":true,"ipv6":false,
    "listeners":[{"listen":"127.0.0.1","name":"probe-in","port":10810,"proxy":"proxy","type":"socks","udp":true,
                  "users":[]}],
    "log-level":"warning","mixed-port":10808,"mode":"rule","port":10809,
    "profile":{"store-fake-ip":false,"store-selected":false},
    "proxies":[{"ip-version":"ipv4","name":"proxy","password":"p","port":443,"server":"203.0.113.5",
                "sni":"203.0.113.5","type":"trojan","udp":true,"client-fingerprint":"chrome"},
               {"ip-version":"ipv4","name":"direct","type":"direct"},{"name":"block","type":"reject"}],
    "rules":["GEOSITE,private,direct","GEOIP,private,direct,no-resolve","MATCH,proxy"],
    "secret":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","skip-auth-prefixes":[],
    "sniffer":{"enable":true,"force-dns-mapping":true,"override-destination":false,"parse-pure-ip":true,
               "sniff":{"HTTP":{"ports":[80,"8080-8880"]},"QUIC":{"ports":[443,8443]},"TLS":{"ports":[443,8443]}}}
  })"));
}

// Changes one aspect of the sample options per row and looks at a single place in the result, so a
// failure names the option responsible.
TEST(MihomoDocument, OptionsShapeTheTree) {
  const Node node = node_at("srv.example.com");
  struct Case {
    std::string_view name;
    // A plain function pointer is enough because the lambdas capture nothing; the generic ones are
    // instantiated for MihomoOptions on conversion.
    void (*change)(mihomo::MihomoOptions&);
    // A JSON Pointer; a number in it is an array index, so /proxies/1 is the direct entry and
    // /listeners/1 the listener after the probe.
    std::string_view pointer;
    std::optional<Value> expected;  // absent: the key is left out
  };
  const Case cases[] = {
      {"any address", [](auto& o) { o.listen = "0.0.0.0"; }, "/bind-address", Value("*")},
      {"any address allows lan", [](auto& o) { o.listen = "0.0.0.0"; }, "/allow-lan", Value(true)},
      {"listen with a space", [](auto& o) { o.listen = "0.0.0.0 "; }, "/bind-address", Value("0.0.0.0 ")},
      {"listen ::", [](auto& o) { o.listen = "::"; }, "/allow-lan", Value(false)},
      {"WARNING", [](auto& o) { o.logLevel = "WARNING"; }, "/log-level", Value("warning")},
      {"Info", [](auto& o) { o.logLevel = "Info"; }, "/log-level", Value("info")},
      {"trace", [](auto& o) { o.logLevel = "trace"; }, "/log-level", Value("debug")},
      {"panic", [](auto& o) { o.logLevel = "panic"; }, "/log-level", Value("error")},
      {"none", [](auto& o) { o.logLevel = "none"; }, "/log-level", Value("silent")},
      {"empty level", [](auto& o) { o.logLevel = ""; }, "/log-level", Value("warning")},
      {"dual", [](auto& o) { o.ipMode = options::IpMode::dual; }, "/proxies/1/ip-version", Value("ipv4-prefer")},
      {"dual dns", [](auto& o) { o.ipMode = options::IpMode::dual; }, "/dns/ipv6", Value(true)},
      {"dns port", [](auto& o) { o.dnsPort = 5353; }, "/dns/listen", Value("127.0.0.1:5353")},
      {"no dns port", [](auto&) {}, "/dns/listen", std::nullopt},
      {"no games port", [](auto&) {}, "/listeners/1", std::nullopt},
      {"games port",
       [](auto& o) {
         // The login is set along with the port because the games listener takes its users from
         // inboundAuth, while the probe listener uses probeAuth.
         o.gamesPort = 7000;
         o.inboundAuth = options::LocalAuth{"u", "p"};
       },
       "/listeners/1", parse(R"({"listen":"127.0.0.1","name":"games-in","port":7000,"type":"socks","udp":true,
                 "users":[{"password":"p","username":"u"}]})")},
      {"probe auth", [](auto& o) { o.probeAuth = options::LocalAuth{"pu", "pp"}; }, "/listeners/0/users",
       parse(R"([{"password":"pp","username":"pu"}])")},
      {"inbound auth", [](auto& o) { o.inboundAuth = options::LocalAuth{"u", "p:q"}; }, "/authentication",
       parse(R"(["u:p:q"])")},
      {"no inbound auth", [](auto&) {}, "/authentication", std::nullopt},
      {"no group for one server", [](auto&) {}, "/proxy-groups", std::nullopt},
      {"games keeps direct dns", [](auto& o) { o.route.mode = RoutingMode::games; }, "/dns/nameserver",
       parse(R"(["udp://8.8.8.8:53"])")},
      {"server names resolve directly", [](auto&) {}, "/dns/nameserver-policy",
       parse(R"([["srv.example.com",["udp://8.8.8.8:53"]]])")},
      // a weak secret would open the controller to every local program
      {"short secret", [](auto& o) { o.clashSecret = "secret"; }, "/secret", std::nullopt},
      {"empty secret", [](auto& o) { o.clashSecret = ""; }, "/external-controller", std::nullopt},
      {"secret not hex", [](auto& o) { o.clashSecret = std::string(32, 'g'); }, "/external-controller-cors",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row, so that one row's change does not reach the next.
    mihomo::MihomoOptions o = sample_options();
    c.change(o);
    const Value config = build(node, o);
    const Value::json_pointer pointer{std::string(c.pointer)};
    // Presence is checked first, since at() throws on a missing path. The whole document, or the
    // refusal text, is printed on failure.
    ASSERT_EQ(config.contains(pointer), c.expected.has_value()) << config.dump();
    if (c.expected) {
      EXPECT_EQ(config.at(pointer), *c.expected);
    }
  }
  Node wireguard;
  wireguard.outbound = parse(R"({"protocol":"wireguard"})");
  EXPECT_EQ(build(wireguard, sample_options()), Value("WireGuard поднимает только Xray"));
}

// A JSON object would sort its keys and put "+.zz.example" before "srv.example.com". The text must
// keep the order of the policy instead, or a custom entry could overtake the server's own name.
TEST(MihomoRender, PolicyKeepsEntryOrder) {
  mihomo::MihomoOptions o = sample_options();
  o.route = {.mode = RoutingMode::smart, .customProxy = {"domain:zz.example"}};
  const auto config = mihomo::build_mihomo_config(node_at("srv.example.com"), o);
  ASSERT_TRUE(config);
  const std::string text = mihomo::render_mihomo_config_text(*config);
  EXPECT_NE(text.find(R"("nameserver-policy":{"srv.example.com":["udp://8.8.8.8:53"],)"
                      R"("+.zz.example":["https://[2001:db8::53]:443/dns-query#proxy"],"geosite:ru-blocked":)"),
            std::string::npos)
      << text;
  // The renderer's internal marker must not remain in the finished text.
  EXPECT_EQ(text.find("tarvel-nameserver-policy"), std::string::npos);
  // The output is compact; this check works because no value in the sample contains a space.
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
  // Same inputs, same bytes: the document is compared and cached by its text.
  const auto again = mihomo::build_mihomo_config(node_at("srv.example.com"), o);
  EXPECT_EQ(mihomo::render_mihomo_config_text(*again), text);
}

TEST(MihomoRender, PolicyShapes) {
  struct Case {
    std::string_view name, tree, text;
  };
  // A malformed policy never stops the rendering. Something other than a list becomes null, and
  // elements that are not arrays or lack a text key are skipped. A key without a value gets null,
  // and anything after the second item is ignored. The keys z, a, m keep the order of the list,
  // while other objects are written sorted.
  const Case cases[] = {
      {"no policy", R"({"dns":{"enable":true},"a":1})", R"({"a":1,"dns":{"enable":true}})"},
      {"no dns", R"({"b":[1]})", R"({"b":[1]})"},
      {"empty list", R"({"dns":{"nameserver-policy":[]}})", R"({"dns":{"nameserver-policy":{}}})"},
      {"not a list", R"({"dns":{"nameserver-policy":{"a":1}}})", R"({"dns":{"nameserver-policy":null}})"},
      {"odd elements skipped", R"({"dns":{"nameserver-policy":[["z",["x"]],[1,2],"s",["a"],["m",1,2]]}})",
       R"({"dns":{"nameserver-policy":{"z":["x"],"a":null,"m":1}}})"},
      // a key that spells the marker comes through as written
      {"marker in a key", R"({"dns":{"nameserver-policy":[["\u0001tarvel-nameserver-policy\u0001",[]]]}})",
       R"({"dns":{"nameserver-policy":{"\u0001tarvel-nameserver-policy\u0001":[]}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mihomo::render_mihomo_config_text(parse(c.tree)), c.text);
  }
}

TEST(MihomoRender, CharactersYamlReadsOtherwiseAreEscaped) {
  // Raw, YAML reads U+0085, U+2028 and U+2029 as line breaks inside the quotes (the value changes)
  // and refuses U+007F, the other C1 controls, U+FFFE and U+FFFF (mihomo refuses the document).
  const std::string password =
      "a\u2028b\xc2\x85"
      "c\x7f"
      "d\uffffe\u00a0f\xc2\x80\xc2\x9f\ufffe";
  Value proxy = Value::object();
  proxy["password"] = password;
  Value tree = Value::object();
  tree["proxies"] = Value::array({proxy});
  // Puts one of these characters in a policy key, as keys need the same escaping as values.
  tree["dns"]["nameserver-policy"] = Value::array({Value::array({"k\u2029", Value::array({"x"})})});
  const std::string text = mihomo::render_mihomo_config_text(tree);
  // In the raw parts the escapes are literal text, six characters each. The no-break space between
  // them is a real character, since YAML accepts it and it must stay unescaped.
  EXPECT_EQ(text, R"({"dns":{"nameserver-policy":{"k\u2029":["x"]}},)"
                  R"("proxies":[{"password":"a\u2028b\u0085c\u007fd\uffffe)"
                  "\u00a0"
                  R"(f\u0080\u009f\ufffe"}]})");
  // Reading the text back proves that only the spelling has changed and not the value.
  const Value back = parse(text);
  EXPECT_EQ(back["proxies"][0]["password"], password);
  EXPECT_TRUE(back["dns"]["nameserver-policy"].contains("k\u2029"));
}

TEST(MihomoRender, KeysTooLongForYamlAreLeftOut) {
  // YAML reads a key only when its colon stands at most 1024 characters after the opening quote.
  const std::string fits(1022, 'k'), too_long(1023, 'k');
  // Counting from the opening quote as 0, 1022 letters put the closing quote at 1023 and the colon
  // at 1024, which is just allowed. One more letter puts the colon at 1025.
  Value headers = Value::object();
  headers[fits] = "a";
  headers[too_long] = "b";
  headers["Host"] = "h";
  Value proxy = Value::object();
  proxy["ws-opts"]["headers"] = headers;
  Value tree = Value::object();
  tree["proxies"] = Value::array({proxy});
  // The policy is written separately from the sorted objects, so the limit is tested there as well
  // as in the nested headers.
  tree["dns"]["nameserver-policy"] =
      Value::array({Value::array({too_long, Value::array({"x"})}), Value::array({fits, Value::array({"y"})})});
  const Value back = parse(mihomo::render_mihomo_config_text(tree));
  // Only the long key may go; its neighbours must survive unchanged.
  headers.erase(too_long);
  EXPECT_EQ(back["proxies"][0]["ws-opts"]["headers"], headers);
  Value policy = Value::object();
  policy[fits] = Value::array({"y"});
  EXPECT_EQ(back["dns"]["nameserver-policy"], policy);
  // escapes count as they are written: 511 quotation marks take 1022 characters
  for (const std::size_t n : {511u, 512u}) {
    // Each quotation mark is written as two characters, so 511 give 1022 and fit, while 512 give
    // 1024 and the key is dropped, leaving an empty object.
    Value one = Value::object();
    one[std::string(n, '"')] = 1;
    EXPECT_EQ(parse(mihomo::render_mihomo_config_text(one)).size(), n == 511u ? 1u : 0u) << n;
  }
}

}  // namespace
