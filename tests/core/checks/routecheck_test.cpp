/*
 * Checks the rule evaluator that decides which routing rule takes a connection, along with the
 * parsers, pattern matcher and reserved address list around it. Geodata is read from fixture files
 * for a few codes and kept in a RouteGeoData; evaluate() parses a rule list, runs it against a
 * target and returns both the match and the problems found on the way. Two large tables cover
 * rules that match and rules that do not, and the remaining tests call the helper functions
 * directly. The geodata shared between cases is const, and each evaluate() call starts with an
 * empty problem list.
 */
#include "core/checks/routecheck.hpp"

#include <gtest/gtest.h>

#include "tests/support/fixture.hpp"

namespace {

using routecheck::RouteField;
using routecheck::RouteMatch;
using routecheck::RouteProblem;
using routecheck::RouteProblemCode;
using routecheck::RouteTarget;

// The call must stay qualified: a plain read_fixture here would find this function and call
// itself.
std::string read_fixture(const std::string& name) { return test_support::read_fixture("geo/" + name); }

// Only for literals known to parse, since the result is dereferenced unchecked.
ip::Address addr(const char* s) { return *ip::parse_address(s); }

// The fixture files hold geosite cn (Baidu.com, qq.com with attribute ads, a regex), ru
// (full yandex.ru, substring vk, a broken regex) and odd; geoip ru, cn, bad and notru (reversed).
routecheck::RouteGeoData fixture_geo() {
  const std::vector<std::string> site_codes = {"cn", "ru", "odd"};
  // Only two of the geoip codes are asked for, so rules naming any other code have no entry to
  // use, apart from "private", which needs no file.
  const std::vector<std::string> ip_codes = {"ru", "notru"};
  routecheck::RouteGeoData geo;
  geo.geosite = routecheck::share_entries(*routecheck::read_geosite_entries(read_fixture("geosite.dat"), site_codes));
  geo.geoip = routecheck::share_entries(*routecheck::read_geoip_entries(read_fixture("geoip.dat"), ip_codes));
  return geo;
}

// The evaluator returns the match but appends problems to a vector it is given; this keeps the two
// together for one call.
struct Eval {
  std::optional<RouteMatch> match;
  std::vector<RouteProblem> problems;
};

Eval evaluate(const char* rules_json, const RouteTarget& target, std::vector<ip::Address> addresses = {},
              std::string_view inbound = "socks-in") {
  // Read once, on the first call, and used by all later ones.
  static const routecheck::RouteGeoData geo = fixture_geo();
  Eval e;
  e.match =
      routecheck::evaluate_routing_rules(json::Value::parse(rules_json), target, inbound, addresses, geo, e.problems);
  return e;
}

// Without a domain, domain conditions cannot hold. Port 443 over tcp is what the port and network
// cases count on when they pass no port of their own.
RouteTarget tcp(std::optional<std::string> domain = std::nullopt, std::uint16_t port = 443) {
  return {std::move(domain), "tcp", port};
}

// The entry stays empty where no single entry decided, as for an inbound tag or a rule without
// conditions. The address is given only for ip matches.
RouteMatch at(std::size_t index, RouteField field, std::optional<std::string> entry = std::nullopt,
              std::optional<ip::Address> matched = std::nullopt) {
  return {index, field, std::move(entry), matched};
}

TEST(Routecheck, ReadsWantedEntriesFromFiles) {
  const routecheck::RouteGeoData geo = fixture_geo();
  // One entry for each code asked for.
  ASSERT_EQ(geo.geosite.size(), 3u);
  // The first "cn" entry counts; the second (second.example) is skipped.
  const auto& cn = *geo.geosite.at("cn");
  ASSERT_EQ(cn.domains.size(), 3u);
  EXPECT_EQ(cn.domains[0].value, "baidu.com");  // lower-cased for matching
  // Compiled expressions are keyed by their position in domains: the regex is the third pattern of
  // cn, so its key is 2.
  EXPECT_TRUE(cn.regexes.contains(2));
  // The broken pattern is left out of the map and does not fail the whole read.
  EXPECT_FALSE(geo.geosite.at("ru")->regexes.contains(2));  // "(" does not compile
  EXPECT_TRUE(geo.geoip.at("notru")->reverse);
  // A read error is returned whole.
  EXPECT_EQ(routecheck::read_geoip_entries("\x0b", std::vector<std::string>{"x"}).error(), geodata::kBadWireType);
}

TEST(Routecheck, MatchingRules) {
  struct Case {
    std::string_view name;
    // JSON text of the rule list, parsed anew for each case.
    const char* rules;
    RouteTarget target;
    // Tried against ip conditions; the match reports the one that held, which need not be the
    // first.
    std::vector<ip::Address> addresses;
    RouteMatch expected;
  };
  const Case cases[] = {
      {"network list holds for udp",
       R"([{"network":"tcp,udp","outboundTag":"p"}])",
       {std::nullopt, "udp", 53},
       {},
       at(0, RouteField::network, "tcp,udp")},
      {"network ignores case",
       R"([{"network":"tcp,udp","outboundTag":"p"}])",
       {std::nullopt, "TCP", 53},
       {},
       at(0, RouteField::network, "tcp,udp")},
      {"rule without conditions",
       R"([{"type":"field","outboundTag":"direct"}])",
       tcp(),
       {},
       at(0, RouteField::network)},
      {"empty balancer tag counts", R"([{"balancerTag":""}])", tcp(), {}, at(0, RouteField::network)},
      {"rules without a tag are passed over",
       R"([{"domain":["x"]},"text",{"outboundTag":"d"}])",
       tcp("x"),
       {},
       at(2, RouteField::network)},
      {"null keys are passed over",
       R"([{"outboundTag":"p","source":null,"ip":null}])",
       tcp(),
       {},
       at(0, RouteField::network)},
      {"port range",
       R"([{"port":"80,1000-2000","outboundTag":"p"}])",
       tcp(std::nullopt, 1500),
       {},
       at(0, RouteField::port, "1000-2000")},
      {"port number", R"([{"port":443,"outboundTag":"p"}])", tcp(), {}, at(0, RouteField::port, "443")},
      {"port array with a number",
       R"([{"port":["22",443],"outboundTag":"p"}])",
       tcp(),
       {},
       at(0, RouteField::port, "443")},
      {"port with plus", R"([{"port":" +443 ","outboundTag":"p"}])", tcp(), {}, at(0, RouteField::port, "+443")},
      {"domain wins over port",
       R"([{"port":"443","domain":["domain:baidu.com"],"outboundTag":"p"}])",
       tcp("www.baidu.com"),
       {},
       at(0, RouteField::domain, "domain:baidu.com")},
      // "network" comes first in key order, but port comes first among fields.
      {"port reported before network",
       R"([{"network":"tcp","port":"443","outboundTag":"p"}])",
       tcp(),
       {},
       at(0, RouteField::port, "443")},
      {"domain entry reported trimmed",
       R"([{"domain":"  keyword:BAIDU ","outboundTag":"p"}])",
       tcp("baidu.com"),
       {},
       at(0, RouteField::domain, "keyword:BAIDU")},
      {"geosite",
       R"([{"domain":["geosite:CN"],"outboundTag":"p"}])",
       tcp("map.baidu.com"),
       {},
       at(0, RouteField::domain, "geosite:CN")},
      {"geosite attribute",
       R"([{"domain":["geosite:cn@ads"],"outboundTag":"p"}])",
       tcp("x.qq.com"),
       {},
       at(0, RouteField::domain, "geosite:cn@ads")},
      {"geosite regex",
       R"([{"domain":["geosite:cn"],"outboundTag":"p"}])",
       tcp("cn-12.test"),
       {},
       at(0, RouteField::domain, "geosite:cn")},
      {"geosite full",
       R"([{"domain":["geosite:ru"],"outboundTag":"p"}])",
       tcp("yandex.ru"),
       {},
       at(0, RouteField::domain, "geosite:ru")},
      {"geosite kind 7 is a substring",
       R"([{"domain":["geosite:odd"],"outboundTag":"p"}])",
       tcp("a-weird-site"),
       {},
       at(0, RouteField::domain, "geosite:odd")},
      {"regexp keeps its case",
       R"([{"domain":["REGEXP:^Api\\."],"outboundTag":"p"}])",
       tcp("Api.example"),
       {},
       at(0, RouteField::domain, "REGEXP:^Api\\.")},
      {"full",
       R"([{"domain":["full:a.example"],"outboundTag":"p"}])",
       tcp("a.example"),
       {},
       at(0, RouteField::domain, "full:a.example")},
      {"plain substring",
       R"([{"domain":["Example"],"outboundTag":"p"}])",
       tcp("www.example.org"),
       {},
       at(0, RouteField::domain, "Example")},
      {"inbound tag", R"([{"inboundTag":["socks-in"],"outboundTag":"p"}])", tcp(), {}, at(0, RouteField::inbound)},
      {"local os", R"([{"localOS":"Windows","outboundTag":"p"}])", tcp(), {}, at(0, RouteField::network)},
      {"cidr",
       R"([{"ip":["10.0.0.0/8"],"outboundTag":"p"}])",
       tcp(),
       {addr("192.0.2.1"), addr("10.1.1.1")},
       at(0, RouteField::ip, "10.0.0.0/8", addr("10.1.1.1"))},
      {"mapped address in a v4 block",
       R"([{"ip":"10.0.0.0/8","outboundTag":"p"}])",
       tcp(),
       {addr("::ffff:10.1.2.3")},
       at(0, RouteField::ip, "10.0.0.0/8", addr("::ffff:10.1.2.3"))},
      {"geoip private is the reserved list",
       R"([{"ip":["geoip:private"],"outboundTag":"d"}])",
       tcp(),
       {addr("fe80::1")},
       at(0, RouteField::ip, "geoip:private", addr("fe80::1"))},
      {"geoip entry",
       R"([{"ip":["geoip:ru"],"outboundTag":"d"}])",
       tcp(),
       {addr("2a00:1fa0::5")},
       at(0, RouteField::ip, "geoip:ru", addr("2a00:1fa0::5"))},
      // Reverse mark without negation: an exclude matcher, holding for an address outside ru.
      {"geoip reverse mark",
       R"([{"ip":["geoip:!ru"],"outboundTag":"d"}])",
       tcp(),
       {addr("5.8.1.1"), addr("1.1.1.1")},
       at(0, RouteField::ip, "geoip:!ru", addr("1.1.1.1"))},
      {"negated reverse mark includes ru",
       R"([{"ip":["!geoip:!ru"],"outboundTag":"d"}])",
       tcp(),
       {addr("5.8.1.1")},
       at(0, RouteField::ip, "!geoip:!ru", addr("5.8.1.1"))},
      {"reversed entry",
       R"([{"ip":["geoip:notru"],"outboundTag":"d"}])",
       tcp(),
       {addr("1.1.1.1")},
       at(0, RouteField::ip, "geoip:notru", addr("1.1.1.1"))},
      {"exclude names joined",
       R"([{"ip":["!10.0.0.0/8","! 192.168.0.0/16"],"outboundTag":"d"}])",
       tcp(),
       {addr("10.0.0.1"), addr("8.8.8.8")},
       at(0, RouteField::ip, "!10.0.0.0/8, ! 192.168.0.0/16", addr("8.8.8.8"))},
      {"cidr beats a missing code",
       R"([{"ip":["10.0.0.0/8","geoip:zz"],"outboundTag":"p"}])",
       tcp(),
       {addr("10.0.0.1")},
       at(0, RouteField::ip, "10.0.0.0/8", addr("10.0.0.1"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Eval e = evaluate(c.rules, c.target, c.addresses);
    // An assertion and not an expectation, because the next line dereferences the match.
    ASSERT_TRUE(e.match);
    EXPECT_EQ(*e.match, c.expected);
    EXPECT_TRUE(e.problems.empty());
  }
}

// A rule can fail in two ways: its conditions plainly do not hold, or something in it cannot be
// judged. Only the second leaves a problem.
TEST(Routecheck, RulesThatDoNotMatch) {
  struct Case {
    std::string_view name;
    const char* rules;
    RouteTarget target;
    std::vector<ip::Address> addresses;
    // Compared whole and in order; an empty list says the rule failed without any doubt.
    std::vector<RouteProblem> problems;
  };
  // The detail is the text of the entry or key at fault, such as "geosite:zz" or "source".
  const auto problem = [](std::size_t i, RouteProblemCode code, std::optional<std::string> detail) {
    return RouteProblem{i, code, std::move(detail)};
  };
  // A problem is raised only if it could have changed the result. A protocol condition beside a
  // matching domain is reported, but beside a failing domain it is not, and geosite:zz goes
  // unmentioned when the target has no domain. A bad port piece ends the reading: "http,443" does
  // not match port 443, because "http" comes first. Port details carry the piece, as in "port
  // 70000", or just "port" for a value such as true. The range 500-100 is well formed but holds no
  // port, so it fails without a problem.
  const Case cases[] = {
      {"empty network string", R"([{"network":"","outboundTag":"p"}])", tcp(), {}, {}},
      {"source key",
       R"([{"source":["10.0.0.1"],"outboundTag":"p"}])",
       tcp(),
       {},
       {problem(0, RouteProblemCode::unsupported_field, "source")}},
      {"protocol with a matching domain",
       R"([{"protocol":["http","tls"],"domain":["a.example"],"outboundTag":"p"}])",
       tcp("a.example"),
       {},
       {problem(0, RouteProblemCode::protocol, "http,tls")}},
      {"protocol with a failing domain",
       R"([{"protocol":["http"],"domain":["b.example"],"outboundTag":"p"}])",
       tcp("a.example"),
       {},
       {}},
      {"geosite attribute not carried",
       R"([{"domain":["geosite:cn@ads"],"outboundTag":"p"}])",
       tcp("baidu.com"),
       {},
       {}},
      {"geosite alone is a plain entry", R"([{"domain":["geosite:"],"outboundTag":"p"}])", tcp("geosite"), {}, {}},
      {"missing geosite",
       R"([{"domain":["geosite:zz","full:b"],"outboundTag":"p"}])",
       tcp("a"),
       {},
       {problem(0, RouteProblemCode::geo_missing, "geosite:zz")}},
      {"external files",
       R"([{"domain":["ext:x.dat:y","Ext-Site:z"],"outboundTag":"p"}])",
       tcp("a"),
       {},
       {problem(0, RouteProblemCode::ext_file, "ext:x.dat:y"), problem(0, RouteProblemCode::ext_file, "Ext-Site:z")}},
      {"bad regexp",
       R"([{"domain":["regexp:("],"outboundTag":"p"}])",
       tcp("a"),
       {},
       {problem(0, RouteProblemCode::regex_invalid, "regexp:(")}},
      {"dotless passed over", R"([{"domain":["dotless:"],"outboundTag":"p"}])", tcp("a"), {}, {}},
      {"no domain fails", R"([{"domain":["geosite:zz"],"outboundTag":"p"}])", tcp(), {}, {}},
      {"ip without addresses fails", R"([{"ip":["geoip:zz"],"outboundTag":"p"}])", tcp("a.example"), {}, {}},
      {"cidr outside and a missing code",
       R"([{"ip":["10.0.0.0/8","geoip:zz"],"outboundTag":"p"}])",
       tcp(),
       {addr("11.0.0.1")},
       {problem(0, RouteProblemCode::geo_missing, "geoip:zz")}},
      {"ext ip",
       R"([{"ip":["!ext-ip:a.dat:b"],"outboundTag":"p"}])",
       tcp(),
       {addr("1.1.1.1")},
       {problem(0, RouteProblemCode::ext_file, "!ext-ip:a.dat:b")}},
      {"invalid cidr passed over silently",
       R"([{"ip":["10.0.0.0/33","nonsense"],"outboundTag":"p"}])",
       tcp(),
       {addr("10.0.0.1")},
       {}},
      {"every address excluded", R"([{"ip":["!10.0.0.0/8"],"outboundTag":"p"}])", tcp(), {addr("10.0.0.1")}, {}},
      {"first port piece not a number",
       R"([{"port":"http,443","outboundTag":"p"}])",
       tcp(),
       {},
       {problem(0, RouteProblemCode::unsupported_field, "port http")}},
      {"port out of range",
       R"([{"port":"70000","outboundTag":"p"}])",
       tcp(),
       {},
       {problem(0, RouteProblemCode::unsupported_field, "port 70000")}},
      {"port sign alone",
       R"([{"port":"+","outboundTag":"p"}])",
       tcp(),
       {},
       {problem(0, RouteProblemCode::unsupported_field, "port +")}},
      {"negative port number",
       R"([{"port":-1,"outboundTag":"p"}])",
       tcp(),
       {},
       {problem(0, RouteProblemCode::unsupported_field, "port -1")}},
      {"boolean port",
       R"([{"port":true,"outboundTag":"p"}])",
       tcp(),
       {},
       {problem(0, RouteProblemCode::unsupported_field, "port")}},
      {"reversed port range is empty", R"([{"port":"500-100","outboundTag":"p"}])", tcp(std::nullopt, 300), {}, {}},
      {"empty port string", R"([{"port":"","outboundTag":"p"}])", tcp(), {}, {}},
      {"inbound tag is case-sensitive", R"([{"inboundTag":"SOCKS-IN","outboundTag":"p"}])", tcp(), {}, {}},
      {"two rules, one problem each",
       R"([{"source":"a","outboundTag":"p"},{"source":"a","outboundTag":"p"}])",
       tcp(),
       {},
       {problem(0, RouteProblemCode::unsupported_field, "source"),
        problem(1, RouteProblemCode::unsupported_field, "source")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The inbound is left at "socks-in", which is what makes the "SOCKS-IN" case fail.
    const Eval e = evaluate(c.rules, c.target, c.addresses);
    EXPECT_FALSE(e.match);
    EXPECT_EQ(e.problems, c.problems);
  }
}

TEST(Routecheck, ProblemsAreAddedOncePerRule) {
  // Empty geodata is enough, as neither rule names a geo code.
  const routecheck::RouteGeoData geo;
  const json::Value rules = json::Value::parse(R"([{"source":"a","outboundTag":"p"},{"outboundTag":"d"}])");
  // Kept across both rounds, unlike in evaluate(), so the second round meets the problem that the
  // first one added.
  std::vector<RouteProblem> problems;
  for (int i = 0; i < 2; ++i) {
    auto m = routecheck::evaluate_routing_rules(rules, tcp(), "", {}, geo, problems);
    ASSERT_TRUE(m);
    // Rule 0 cannot be judged because of its source key; the evaluator notes that and goes on to
    // rule 1, which has no conditions and takes everything.
    EXPECT_EQ(m->ruleIndex, 1u);
  }
  // A problem already in the list is not added again. The index is part of it, so two rules with
  // the same key still give two problems, as the last case of the test above shows.
  EXPECT_EQ(problems.size(), 1u);
}

TEST(Routecheck, RuleEntryParsers) {
  // What follows the prefix is cut at each @ into " CN ", "ADS", "" and " cn ". The pieces are
  // trimmed and lower-cased, the first is the code, and empty attributes are dropped.
  EXPECT_EQ(routecheck::parse_geosite_rule(" GeoSite: CN @ADS@@ cn "), (routecheck::GeositeRule{"cn", {"ads", "cn"}}));
  // An entry needs a code: attributes alone do not make a rule, nor does a lone "!" for geoip
  // below.
  EXPECT_FALSE(routecheck::parse_geosite_rule("geosite:@ads"));
  EXPECT_FALSE(routecheck::parse_geosite_rule("site:cn"));
  // The "!" after the prefix is taken off the code and returned as the flag.
  EXPECT_EQ(routecheck::parse_geoip_rule("GEOIP:!RU"), (routecheck::GeoipRule{"ru", true}));
  EXPECT_EQ(routecheck::parse_geoip_rule("geoip: ru "), (routecheck::GeoipRule{"ru", false}));
  EXPECT_FALSE(routecheck::parse_geoip_rule("geoip:!"));
  // A string is split at commas, with the pieces trimmed and the empty ones dropped.
  EXPECT_EQ(routecheck::read_string_or_list(json::Value(" a, ,b ")), (std::vector<std::string>{"a", "b"}));
  // An array keeps its strings untouched, spaces and empty ones included, and loses whatever is
  // not a string.
  EXPECT_EQ(routecheck::read_string_or_list(json::Value::parse(R"([" a ","",1])")),
            (std::vector<std::string>{" a ", ""}));
  EXPECT_TRUE(routecheck::read_string_or_list(json::Value(5)).empty());
  std::vector<std::string> list;
  routecheck::push_unique_string(list, "a");
  routecheck::push_unique_string(list, "a");
  // Differs only in case, and so counts as a new string.
  routecheck::push_unique_string(list, "A");
  EXPECT_EQ(list, (std::vector<std::string>{"a", "A"}));
  EXPECT_EQ(routecheck::strip_prefix_ignoring_case("DOMAIN:x", "domain:"), "x");
  // Text shorter than the prefix has no match, even where its letters agree.
  EXPECT_FALSE(routecheck::strip_prefix_ignoring_case("dom", "domain:"));
}

TEST(Routecheck, DomainPatternKinds) {
  // Kind 2 takes the domain and its subdomains: "a.example.com" ends in the pattern with a dot
  // before it.
  EXPECT_TRUE(routecheck::match_domain_pattern(2, "example.com", "a.example.com"));
  // The ending fits here as well, but the character before it is "a" and not a dot.
  EXPECT_FALSE(routecheck::match_domain_pattern(2, "example.com", "aexample.com"));
  // Kind 3 wants the whole name to be equal.
  EXPECT_FALSE(routecheck::match_domain_pattern(3, "example.com", "a.example.com"));
  // As an expression ".*" would fit any name. This function does not run expressions; the compiled
  // ones are kept apart, in the entry's regexes.
  EXPECT_FALSE(routecheck::match_domain_pattern(1, ".*", "a"));
  // The empty pattern is contained in any name.
  EXPECT_TRUE(routecheck::match_domain_pattern(9, "", "a"));  // unknown kinds are substrings
}

// This is the list behind "geoip:private", which matched fe80::1 above with no such code loaded
// from the fixture.
TEST(Routecheck, ReservedBlocks) {
  const auto blocks = routecheck::reserved_cidrs();
  ASSERT_EQ(blocks.size(), 21u);
  // The other five of the 21 are IPv6.
  EXPECT_EQ(std::ranges::count_if(blocks, [](const geodata::CidrBlock& b) { return !b.address.v6; }), 16);
  // The order is fixed too: this one and the next pin an IPv4 block near the start and the last
  // block of all.
  EXPECT_EQ(blocks[2], (geodata::CidrBlock{addr("100.64.0.0"), 10}));
  EXPECT_EQ(blocks[20], (geodata::CidrBlock{addr("ff00::"), 8}));
  EXPECT_TRUE(geodata::any_block_contains(blocks, false, addr("198.19.255.255")));
  EXPECT_FALSE(geodata::any_block_contains(blocks, false, addr("8.8.8.8")));
  // Shares its first 16 bits with 2001:db8::/32, so a block cut too wide there would wrongly take
  // it in.
  EXPECT_FALSE(geodata::any_block_contains(blocks, false, addr("2001:4860::8888")));
}

}  // namespace
