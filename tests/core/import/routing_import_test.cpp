#include "core/import/routing_import.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/json/json.hpp"
#include "support/base64.hpp"

namespace {

using routing_import::RoutingAdd;
using routing_import::RoutingImport;
using routing_import::RoutingOff;
using routing_import::RoutingProfile;

using test_support::base64;

// The profile of an "add" link whose payload is `payload`; a failed parse fails the test.
RoutingProfile profile_of(const json::Value& payload) {
  // The payload goes through the real link parser instead of a field reader, so a payload that
  // cannot survive encoding and decoding shows up here too.
  const auto parsed = routing_import::parse_routing_import_link("happ://routing/add/" + base64(payload.dump()));
  // The optional must be tested before the variant, because dereferencing an empty one is
  // undefined. After the failure is recorded a default profile is returned, so the caller goes on
  // and its own comparison may fail as well; the message with the payload is the one to read
  // first.
  if (!parsed || !std::holds_alternative<RoutingAdd>(*parsed)) {
    ADD_FAILURE() << "no profile for " << payload.dump();
    return {};
  }
  return std::get<RoutingAdd>(*parsed).profile;
}

// An empty `expected` stands for a refused link. For accepted links the comparison covers the
// profile and the flag beside it, which is true for "onadd" and false for "add".
TEST(RoutingImport, ReadsLinkForms) {
  RoutingProfile my;
  my.name = "My";
  RoutingProfile test;
  test.name = "Test~~";
  struct Case {
    std::string_view name, input;
    std::optional<RoutingImport> expected;
  };
  // Several rows carry the same payload in different spellings: `+` against `-`, with and without
  // `=`, split by line breaks, or with `%2B` and `%3D` for `+` and `=`. In the unused-bits row the
  // last character is R (010001) instead of Q (010000); only the top two bits belong to a byte
  // there, so the stray low bit must cause a refusal, not be ignored.
  const Case cases[] = {
      {"off", "happ://routing/off", RoutingOff{}},
      {"off any case", " HAPP://Routing/OFF/ ", RoutingOff{}},
      {"off with slashes", "happ://routing/off//", RoutingOff{}},
      {"off with more", "happ://routing/off/x", std::nullopt},
      {"nothing after prefix", "happ://routing/", std::nullopt},
      {"other scheme", "hap://routing/off", std::nullopt},
      {"onadd", "happ://routing/onadd/eyJOYW1lIjoiTXkifQ==", RoutingAdd{my, true}},
      {"add", "happ://routing/ADD/eyJOYW1lIjoiTXkifQ", RoutingAdd{my, false}},
      {"standard alphabet", "happ://routing/add/eyJOYW1lIjoiVGVzdH5+In0", RoutingAdd{test, false}},
      {"url-safe alphabet", "happ://routing/add/eyJOYW1lIjoiVGVzdH5-In0", RoutingAdd{test, false}},
      {"padding and line breaks", "happ://routing/add/eyJOYW1l\r\nIjoiVGVzdH5+In0=", RoutingAdd{test, false}},
      {"percent-encoded", "happ://routing/add/eyJOYW1lIjoiVGVzdH5%2BIn0%3D", RoutingAdd{test, false}},
      {"byte order marks", "happ://routing/add/77u/77u/eyJOYW1lIjoiTXkifQ", RoutingAdd{my, false}},
      {"empty payload", "happ://routing/add/", std::nullopt},
      {"array", "happ://routing/add/W10", std::nullopt},
      {"invalid json", "happ://routing/add/eyJO", std::nullopt},
      {"non-utf-8 bytes", "happ://routing/add/_w", std::nullopt},
      {"non-zero unused bits", "happ://routing/add/eyJOYW1lIjoiTXkifR", std::nullopt},
      {"single character over", "happ://routing/add/e30a", std::nullopt},
      {"bad percent bytes", "happ://routing/add/%FF", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(routing_import::parse_routing_import_link(c.input), c.expected);
  }
}

// An object without members is still a valid payload. Absent DNS servers and update time stay
// empty optionals, while name, proxy flag and route order get concrete values.
TEST(RoutingImport, EmptyObjectGivesDefaults) {
  const RoutingProfile p = profile_of(json::Value::object());
  EXPECT_EQ(p.name, "Happ");
  EXPECT_TRUE(p.global_proxy);
  EXPECT_EQ(p.remote_dns, std::nullopt);
  EXPECT_EQ(p.domestic_dns, std::nullopt);
  EXPECT_TRUE(p.direct.empty() && p.proxy.empty() && p.block.empty());
  EXPECT_EQ(p.route_order, (std::array<std::string, 3>{"block", "proxy", "direct"}));
  EXPECT_EQ(p.last_updated, std::nullopt);
}

TEST(RoutingImport, RouteOrderAndName) {
  using Order = std::array<std::string, 3>;
  struct Case {
    std::string_view name;
    json::Value order;
    Order expected;
  };
  // Pieces are matched without regard to case, unknown ones are skipped and repeats stay. The
  // result has three entries even when the input gives two; for "block-proxy" it equals the
  // default order, which is also what a non-string value yields.
  const Case cases[] = {
      {"mixed case", "Direct-Proxy-Block", {"direct", "proxy", "block"}},
      {"repeats kept", "proxy-proxy-block", {"proxy", "proxy", "block"}},
      {"two pieces", "block-proxy", {"block", "proxy", "direct"}},
      {"unknown pieces dropped", "direct-x-proxy-y-block", {"direct", "proxy", "block"}},
      {"not a string", 5, {"block", "proxy", "direct"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(profile_of({{"RouteOrder", c.order}}).route_order, c.expected);
  }
  // The no-break space counts as a blank too, so this name is empty after trimming and the default
  // replaces it.
  EXPECT_EQ(profile_of({{"Name", " \u00a0 "}}).name, "Happ");
  EXPECT_EQ(profile_of({{"Name", std::string(100, 'n')}}).name, std::string(64, 'n'));
  // Each letter takes two bytes in UTF-8, so the input is 70 characters in 140 bytes. Cutting at
  // 64 characters leaves 128 bytes; a cut at 64 bytes would leave only 32 letters.
  std::string cyrillic;
  for (int i = 0; i < 70; ++i) cyrillic += "ж";
  EXPECT_EQ(profile_of({{"Name", cyrillic}}).name.size(), 64u * 2);  // characters, not bytes
}

TEST(RoutingImport, GlobalProxy) {
  struct Case {
    std::string_view name;
    // Held as a JSON value so that each row keeps its type: the string "1", the number 5 and the
    // float 5.0 are read differently.
    json::Value value;
    bool expected;
  };
  // Strings are trimmed and compared without case, and integers count as true when not zero.
  // Floats are false even when whole, as is 9223372036854775808, one more than a signed 64-bit
  // integer holds. Null and an array have no usable type and act like a missing key, which means
  // true.
  const Case cases[] = {
      {"string TRUE", "TRUE", true},
      {"string 1 with blanks", " 1 ", true},
      {"number 5", 5, true},
      {"negative number", -3, true},
      {"string yes", "yes", false},
      {"number 0", 0, false},
      {"fraction", 1.5, false},
      {"whole float", 5.0, false},
      {"above signed range", json::Value(std::uint64_t{9223372036854775808ULL}), false},
      {"false", false, false},
      {"null", nullptr, true},
      {"array", json::Value::array(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(profile_of({{"GlobalProxy", c.value}}).global_proxy, c.expected);
  }
  EXPECT_TRUE(profile_of(json::Value::object()).global_proxy);
}

TEST(RoutingImport, DnsOfEachSide) {
  struct Case {
    std::string_view name;
    json::Value payload;
    std::optional<std::string> expected;
  };
  // The type only sets which source is tried first; when that one is unusable the other is taken.
  // Its case does not matter but blanks do, so " doh" counts as another type and the address wins.
  // The URL and the address themselves are trimmed before use.
  const Case cases[] = {
      {"other type prefers the address",
       {{"RemoteDNSType", "DoT"}, {"RemoteDNSDomain", "https://dns.example/dns-query"}, {"RemoteDNSIP", "9.9.9.9"}},
       "9.9.9.9"},
      {"doh prefers the url",
       {{"RemoteDNSType", "dOh"}, {"RemoteDNSDomain", " https://dns.example/dns-query "}, {"RemoteDNSIP", "9.9.9.9"}},
       "https://dns.example/dns-query"},
      {"missing type is doh",
       {{"RemoteDNSDomain", "https://d.example/q"}, {"RemoteDNSIP", "9.9.9.9"}},
       "https://d.example/q"},
      {"doh falls back to the address",
       {{"RemoteDNSDomain", "http://d.example/q"}, {"RemoteDNSIP", " 2001:db8::1 "}},
       "2001:db8::1"},
      {"untrimmed type is not doh",
       {{"RemoteDNSType", " doh"}, {"RemoteDNSDomain", "https://d.example/q"}, {"RemoteDNSIP", "9.9.9.9"}},
       "9.9.9.9"},
      {"other type falls back to the url",
       {{"RemoteDNSType", "udp"}, {"RemoteDNSDomain", "https://d.example/q"}},
       "https://d.example/q"},
      {"upper-case scheme is not taken", {{"RemoteDNSDomain", "HTTPS://d.example/q"}}, std::nullopt},
      {"address with port is not taken", {{"RemoteDNSType", "udp"}, {"RemoteDNSIP", "9.9.9.9:53"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(profile_of(c.payload).remote_dns, c.expected);
  }
  // Only keys of the domestic side are given, so the remote side must stay empty: neither side
  // borrows from the other.
  const RoutingProfile p = profile_of({{"DomesticDNSType", "udp"}, {"DomesticDNSIP", "77.88.8.8"}});
  EXPECT_EQ(p.domestic_dns, "77.88.8.8");
  EXPECT_EQ(p.remote_dns, std::nullopt);
}

TEST(RoutingImport, RuleLists) {
  // The blank string and the number come first, so if they used up places in the limit, the last
  // site kept would be s1997 instead of s1999.
  json::Value sites = json::Value::array();
  sites.push_back("  ");
  sites.push_back(7);
  for (int i = 0; i < 2500; ++i) sites.push_back(" s" + std::to_string(i) + ".example ");
  const RoutingProfile p = profile_of({{"DirectSites", sites},
                                       {"DirectIp", {"10.0.0.0/8", "", "not checked"}},
                                       {"ProxySites", "not a list"},
                                       {"BlockIp", {"1.2.3.4"}}});
  // 2500 sites are cut to 2000 and the two non-empty addresses follow, giving 2002, so the cap
  // applies to the site list and not to the joined one. The check is fatal because the indexing
  // below would run past a shorter vector.
  ASSERT_EQ(p.direct.size(), 2002u);
  EXPECT_EQ(p.direct.front(), "s0.example");  // blanks and numbers do not count
  EXPECT_EQ(p.direct[1999], "s1999.example");
  EXPECT_EQ(p.direct[2000], "10.0.0.0/8");
  EXPECT_EQ(p.direct[2001], "not checked");
  EXPECT_TRUE(p.proxy.empty());
  EXPECT_EQ(p.block, std::vector<std::string>{"1.2.3.4"});
}

TEST(RoutingImport, LastUpdated) {
  struct Case {
    std::string_view name;
    json::Value value;
    std::optional<std::int64_t> expected;
  };
  // 9223372036854775808 is one above the signed 64-bit maximum, yet the same digits with a minus
  // are the minimum and must be accepted. A reader that parses the digits as a positive signed
  // number and negates afterwards would lose that value.
  const Case cases[] = {
      {"string", "123", 123},
      {"string with blanks and sign", " +123 ", 123},
      {"number", 123, 123},
      {"negative string", "-5", -5},
      {"letters", "12a", std::nullopt},
      {"lone sign", "+", std::nullopt},
      {"fraction", 1.5, std::nullopt},
      {"too large", "9223372036854775808", std::nullopt},
      {"smallest", "-9223372036854775808", INT64_MIN},
      {"boolean", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(profile_of({{"LastUpdated", c.value}}).last_updated, c.expected);
  }
}

TEST(RoutingImport, CollectValidRules) {
  const std::vector<std::string> rules{"geosite:cn", "ext:custom.dat:x", " EXT:a:b", "not a rule!", "10.0.0.0/8"};
  // Starts non-empty to show that rejected rules are appended and earlier entries survive.
  // Rejected texts keep their order, blanks and case, so they can be shown as they were received.
  std::vector<std::string> rejected{"earlier"};
  EXPECT_EQ(routing_import::collect_valid_rules(rules, rejected),
            (std::vector<std::string>{"geosite:cn", "10.0.0.0/8"}));
  EXPECT_EQ(rejected, (std::vector<std::string>{"earlier", "ext:custom.dat:x", " EXT:a:b", "not a rule!"}));
}

}  // namespace
