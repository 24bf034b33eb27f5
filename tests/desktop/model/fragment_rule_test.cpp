/*
 * Checks how build_fragment_rule joins the user's domain list with the provider's list and turns
 * one parameter string into the packets, length and interval ranges. build() places a case's
 * inputs in a fresh Settings and Profile, so no case affects another. Domains and parameters are
 * judged apart: without an accepted domain there is no rule at all, while a bad parameter piece
 * merely falls back to its own default. The list helpers build the long expected results around
 * the limit of 200 domains.
 */
#include "desktop/model/fragment_rule.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A default Inputs has no domain in either list, so it builds no rule; the comparison test relies
// on that.
struct Inputs {
  std::vector<std::string> custom;
  bool fromSubscription = true;
  std::vector<std::string> provider;
  std::optional<std::string> params;
};

// Sets just the four values the tests vary and leaves the rest of both records at their defaults.
// The result is empty when no domain is accepted, so callers check it before dereferencing.
std::optional<options::FragmentRule> build(const Inputs& in) {
  settings::Settings s;
  s.fragment.custom = in.custom;
  s.fragment.fromSubscription = in.fromSubscription;
  Profile p;
  p.meta.tarvel.fragment = in.provider;
  p.meta.tarvel.fragmentParams = in.params;
  return fragment_rule::build_fragment_rule(s, p);
}

// `count` distinct hosts "<prefix>N.example".
std::vector<std::string> hosts(std::string_view prefix, std::size_t count) {
  std::vector<std::string> out;
  // Numbers start at 0 without padding: hosts("c", 250) runs from c0.example to c249.example. The
  // names are already lower case, so normalising them changes nothing but the prefix.
  for (std::size_t i = 0; i < count; ++i) out.push_back(std::string(prefix) + std::to_string(i) + ".example");
  return out;
}

// Gives the form a bare host takes in a finished rule. It does no lower-casing or filtering, so
// pass it hosts that are already valid and lower case.
std::vector<std::string> domains(const std::vector<std::string>& hosts) {
  std::vector<std::string> out;
  for (const std::string& h : hosts) out.push_back("domain:" + h);
  return out;
}

// Takes the first list by value and appends to that copy, leaving the caller's list intact. Order
// counts, as the rule is compared element by element.
std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// n must not exceed the list's size, or the end iterator would point past the list. The cast is
// there because iterator offsets are signed.
std::vector<std::string> first(const std::vector<std::string>& list, std::size_t n) {
  return {list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n)};
}

// Each refused by the domain filter: empty, comment, address, network, geoip, ext, regexp, bad host.
const std::vector<std::string> kNotFragmentable = {"",
                                                   "   ",
                                                   "# note",
                                                   "1.1.1.1",
                                                   "10.0.0.0/8",
                                                   "2001:db8::/32",
                                                   "geoip:ru",
                                                   "ext:custom.dat:tag",
                                                   "regexp:^a.*$",
                                                   "bad host!",
                                                   "geosite:"};

}  // namespace

// The result must be absent, not a rule with an empty domain list. Valid parameters alone do not
// bring a rule into being.
TEST(FragmentRule, NoRuleWithoutADomain) {
  struct Case {
    std::string_view name;
    Inputs in;
  };
  const Case cases[] = {
      {"custom empty and provider not used",
       {.custom = {}, .fromSubscription = false, .provider = {"a.example"}, .params = "1-3;50-100;5-10"}},
      {"both lists empty", {.custom = {}, .fromSubscription = true, .provider = {}, .params = "1-3;50-100;5-10"}},
      {"every candidate refused",
       {.custom = kNotFragmentable, .fromSubscription = true, .provider = kNotFragmentable, .params = std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build(c.in), std::nullopt);
  }
}

TEST(FragmentRule, DomainsComeFromCustomThenProvider) {
  struct Case {
    std::string_view name;
    Inputs in;
    std::vector<std::string> expected;
  };
  // The sizes sit around the limit of 200. The 250 custom hosts pass it alone, so the provider
  // adds nothing; with 150 custom hosts, 200 - 150 = 50 places remain for the provider's 100.
  const std::vector<std::string> custom250 = hosts("c", 250);
  const std::vector<std::string> custom150 = hosts("c", 150);
  const std::vector<std::string> provider100 = hosts("p", 100);
  std::vector<std::string> mixed = kNotFragmentable;  // 11 refused ones first, then 200 valid
  // The list now has 11 + 200 = 211 entries. If refused entries used up the limit, only 200 - 11 =
  // 189 valid hosts would come out instead of 200.
  for (const std::string& h : hosts("c", 200)) mixed.push_back(h);

  // Normalising lowers the case and puts "domain:" before a bare host, while a "geosite:",
  // "keyword:" or "full:" prefix stays. "A.example" from the provider thus equals the custom
  // "a.example", yet it is still listed, which shows that no duplicates are removed.
  const Case cases[] = {
      {"custom first, rules normalised",
       {.custom = {"Example.COM", "geosite:YouTube"},
        .fromSubscription = true,
        .provider = {"keyword:ggpht", "full:x.example"},
        .params = std::nullopt},
       {"domain:example.com", "geosite:youtube", "keyword:ggpht", "full:x.example"}},
      {"provider ignored when not allowed",
       {.custom = {"a.example"}, .fromSubscription = false, .provider = {"b.example"}, .params = std::nullopt},
       {"domain:a.example"}},
      {"provider alone",
       {.custom = {}, .fromSubscription = true, .provider = {"b.example"}, .params = std::nullopt},
       {"domain:b.example"}},
      {"duplicates kept, within and across lists",
       {.custom = {"a.example", "a.example"},
        .fromSubscription = true,
        .provider = {"A.example"},
        .params = std::nullopt},
       {"domain:a.example", "domain:a.example", "domain:a.example"}},
      {"refused ones between valid ones skipped",
       {.custom = {"a.example", "1.1.1.1", "regexp:x", "b.example"},
        .fromSubscription = true,
        .provider = {"geoip:ru", "c.example"},
        .params = std::nullopt},
       {"domain:a.example", "domain:b.example", "domain:c.example"}},
      {"250 custom: the first 200 and none of the provider's",
       {.custom = custom250, .fromSubscription = true, .provider = provider100, .params = std::nullopt},
       domains(first(custom250, 200))},
      {"150 custom and 100 provider: all custom, then the provider's first 50",
       {.custom = custom150, .fromSubscription = true, .provider = provider100, .params = std::nullopt},
       joined(domains(custom150), domains(first(provider100, 50)))},
      {"refused ones do not count toward the limit",
       {.custom = mixed, .fromSubscription = false, .provider = {}, .params = std::nullopt},
       domains(hosts("c", 200))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rule = build(c.in);
    // Stops the test before an absent rule is dereferenced below.
    ASSERT_TRUE(rule);
    EXPECT_EQ(rule->domains, c.expected);
  }
}

// The string is cut at ";" or "," into packets, length and interval, in that order. A missing,
// empty or refused piece takes its own default (tlshello, 100-200 or 10-20) without disturbing its
// neighbours.
TEST(FragmentRule, ParametersAreJudgedPieceByPiece) {
  struct Case {
    std::optional<std::string> params;
    std::string packets;
    std::string length;
    std::string interval;
  };
  // Traced: "1;1-1001" keeps packets "1", refuses the length because 1001 is above its limit of
  // 1000, and has no third piece, so the result is 1, 100-200, 10-20. In "2-4,abc,0-0" just the
  // middle piece falls back; 0-0 stands because the interval may start at 0, unlike packets and
  // length. 4294967296 is 2^32, one more than an unsigned 32-bit number can hold, and is refused
  // like other values out of range.
  const Case cases[] = {
      {std::nullopt, "tlshello", "100-200", "10-20"},
      {"", "tlshello", "100-200", "10-20"},
      {"1-3;50-100;5-10", "1-3", "50-100", "5-10"},
      {"tlshello;50-100", "tlshello", "50-100", "10-20"},
      {"2-4,abc,0-0", "2-4", "100-200", "0-0"},
      {"3", "3", "100-200", "10-20"},
      {"0-5", "tlshello", "100-200", "10-20"},       // below the lower bound
      {"5-2", "tlshello", "100-200", "10-20"},       // runs backwards
      {"11", "tlshello", "100-200", "10-20"},        // above the upper bound
      {"TLSHELLO", "tlshello", "100-200", "10-20"},  // case-sensitive, and no range
      {" tlshello ;", "tlshello", "100-200", "10-20"},
      {";;20", "tlshello", "100-200", "20"},
      {"1-2;3-4;5-6;7-8", "1-2", "3-4", "5-6"},  // a fourth piece is ignored
      {"1;1000", "1", "1000", "10-20"},
      {"1;1-1001", "1", "100-200", "10-20"},
      {"1;5;200", "1", "5", "200"},
      {"1;5;201", "1", "5", "10-20"},
      {"1;0", "1", "100-200", "10-20"},          // length starts at 1
      {" 1 - 3 ", "1 - 3", "100-200", "10-20"},  // outer white space trimmed, inner kept
      {"+2;+5-+9;+0", "+2", "+5-+9", "+0"},      // kept as written
      {"-5", "tlshello", "100-200", "10-20"},    // empty lower end
      {"4,;", "4", "100-200", "10-20"},
      {"4294967296;4294967296-1", "tlshello", "100-200", "10-20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.value_or("<absent>"));
    // The provider's parameters apply even when its domains are not used.
    const auto rule =
        build({.custom = {"a.example"}, .fromSubscription = false, .provider = {"b.example"}, .params = c.params});
    ASSERT_TRUE(rule);
    EXPECT_EQ(rule->domains, std::vector<std::string>{"domain:a.example"});
    EXPECT_EQ(rule->packets, c.packets);
    EXPECT_EQ(rule->length, c.length);
    EXPECT_EQ(rule->interval, c.interval);
  }
}

TEST(FragmentRule, ResultsCompareByDomainsAndParameters) {
  const Inputs base{
      .custom = {"a.example", "b.example"}, .fromSubscription = true, .provider = {}, .params = "1-3;50-100;5-10"};
  // The two rules are built separately, so they can be equal only by content.
  EXPECT_EQ(build(base), build(base));
  EXPECT_EQ(
      build({}),
      build({.custom = {"1.1.1.1"}, .fromSubscription = true, .provider = {}, .params = std::nullopt}));  // both absent

  // The same domains in another order make a different rule.
  Inputs reordered = base;
  reordered.custom = {"b.example", "a.example"};
  Inputs other_interval = base;
  other_interval.params = "1-3;50-100;5-11";
  // The last entry builds no rule, so it also checks that a present rule differs from an absent
  // one.
  for (const Inputs& changed : {reordered, other_interval, Inputs{}}) EXPECT_NE(build(base), build(changed));
}
