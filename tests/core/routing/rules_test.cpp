/*
 * Tests the routing rule parser and the helpers around it. parse_rule trims a text and sorts it
 * into a domain rule, an IP rule or Invalid, with a normalised text in the first two. The list
 * functions walk their input through a position the caller owns, hand out one result per call and
 * return nothing at the end; collect gathers their results in a vector. Geo codes are checked
 * against a GeodataIndex filled by hand, so these tests need no data file.
 */
#include "core/routing/rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using rules::Domain;
using rules::Invalid;
using rules::Ip;
using rules::RuleKind;

// Puts the kind in front of the text, so a domain rule and an IP rule with equal text still
// compare as different, and a failure prints something readable.
std::string show(const RuleKind& k) {
  if (const auto* d = std::get_if<Domain>(&k)) return "Domain(" + d->text + ")";
  if (const auto* i = std::get_if<Ip>(&k)) return "Ip(" + i->text + ")";
  return "Invalid";
}

TEST(Rules, ParsesValidRules) {
  struct Case {
    std::string_view name, input;
    RuleKind expected;
  };
  // Trimming comes first, then the prefix or the shape decides. " *.Example.com. " loses its
  // blanks, the wildcard and the trailing dot, and the rest is lower-cased to domain:example.com.
  // Regexp patterns keep their capitals, because in a pattern a capital can change the meaning, as
  // \D does against \d; IPv6 addresses keep theirs too.
  const Case cases[] = {
      {"bare host", "Example.com", Domain{"domain:example.com"}},
      {"wildcard and trailing dot", " *.Example.com. ", Domain{"domain:example.com"}},
      {"doubled wildcard", "*.*.example.com", Domain{"domain:example.com"}},
      {"leading dot", ".example.com", Domain{"domain:example.com"}},
      {"underscore", "a_b.com", Domain{"domain:a_b.com"}},
      {"single label", "localhost", Domain{"domain:localhost"}},
      {"empty label passes", "a..b", Domain{"domain:a..b"}},
      {"three-part number is a host", "1.2.3", Domain{"domain:1.2.3"}},
      {"geosite attr", "GEOSITE:Category-Ads-All@cn", Domain{"geosite:category-ads-all@cn"}},
      {"geosite negation", "geosite:category-social-media-!cn", Domain{"geosite:category-social-media-!cn"}},
      {"domain prefix", "DOMAIN:Example.COM", Domain{"domain:example.com"}},
      {"full", "full:Api.Example.com", Domain{"full:api.example.com"}},
      {"regexp keeps case", R"(regexp:^Api\.Example$)", Domain{R"(regexp:^Api\.Example$)"}},
      {"regexp prefix in capitals", "REGEXP:A+", Domain{"regexp:A+"}},
      // A quoted or escaped backslash before C is no one-byte escape.
      {"regexp backslash then C", R"(regexp:a\\C)", Domain{R"(regexp:a\\C)"}},
      {"regexp quoted one-byte escape", R"(regexp:\Q\C\E.)", Domain{R"(regexp:\Q\C\E.)"}},
      // The engines take both spellings of a named group; the rule keeps its own.
      {"regexp named group", R"(regexp:^(?<sub>api|cdn)\.example$)", Domain{R"(regexp:^(?<sub>api|cdn)\.example$)"}},
      {"regexp named group, P form", R"(regexp:(?P<sub>a))", Domain{R"(regexp:(?P<sub>a))"}},
      {"keyword anything", "keyword:Ä b/c:d", Domain{"keyword:Ä b/c:d"}},
      {"ext", "ext:MyFile.dat:Tag", Domain{"ext:myfile.dat:tag"}},
      {"geoip", "geoip:RU", Ip{"geoip:ru"}},
      {"geoip negated", "geoip:!ru", Ip{"geoip:!ru"}},
      {"ipv4", "10.0.0.1", Ip{"10.0.0.1"}},
      {"cidr", "10.0.0.0/8", Ip{"10.0.0.0/8"}},
      {"cidr plus", "10.0.0.0/+8", Ip{"10.0.0.0/+8"}},
      {"ipv6 capitals kept", "2001:DB8::/32", Ip{"2001:DB8::/32"}},
      {"ipv6 full width", "::/128", Ip{"::/128"}},
      {"ipv6 beginning with a letter", "fe80::1", Ip{"fe80::1"}},
      {"ipv6 with an IPv4 tail", "::ffff:192.0.2.1/128", Ip{"::ffff:192.0.2.1/128"}},
      // Ends trimmed by the Unicode white-space set, ASCII or not.
      {"CRLF behind", "10.0.0.1\r\n", Ip{"10.0.0.1"}},
      {"no-break spaces around", "\u00a0Example.com\u3000", Domain{"domain:example.com"}},
      {"next line behind a tab", "\tgeoip:RU\u0085", Ip{"geoip:ru"}},
      {"non-ASCII inside a keyword", " keyword:Straße ", Domain{"keyword:straße"}},
      // Neither can be an address: no digit in front, no colon.
      {"hex word", "Cafe", Domain{"domain:cafe"}},
      {"address behind a letter", "a10.0.0.1", Domain{"domain:a10.0.0.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(rules::parse_rule(c.input)), show(c.expected));
  }
}

TEST(Rules, RefusesInvalidRules) {
  struct Case {
    std::string_view name;
    // An owning string, unlike the view of the test above: some rows are built at run time, and a
    // view of such a temporary would dangle once the table is filled.
    std::string input;
  };
  const Case cases[] = {
      {"empty", ""},
      {"blanks", " \u3000 "},
      {"comment", "  # example.com"},
      {"geosite space", "geosite:bad value"},
      {"geosite empty", "geosite:"},
      {"geosite non-ascii", "geosite:рф"},
      {"regexp broken", "regexp:("},
      {"regexp empty", "regexp:"},
      // RE2 compiles \C (any byte); the engines' matchers refuse it and with it the whole configuration.
      {"regexp one-byte escape", R"(regexp:^a\C+$)"},
      {"regexp one-byte escape after quoting", R"(regexp:\Qx\E\C)"},
      {"regexp lookbehind", R"(regexp:(?<=a)b)"},
      {"regexp named group without a name", R"(regexp:(?<>a))"},
      {"ext parent dir", "ext:../x.dat:tag"},
      {"ext empty tag", "ext:file.dat:"},
      {"ext no tag", "ext:file.dat"},
      {"ext tag with colon", "ext:file.dat:a:b"},
      {"ext dots in tag", "ext:file.dat:a..b"},
      {"keyword empty", "keyword:"},
      {"geoip empty", "geoip:"},
      {"geoip underscore", "geoip:r_u"},
      {"cidr too wide", "10.0.0.0/33"},
      {"ipv6 too wide", "::/129"},
      {"cidr empty prefix", "10.0.0.0/"},
      {"cidr negative", "10.0.0.0/-1"},
      {"ip and port", "10.0.0.1:80"},
      {"host too long", std::string(250, 'a') + ".com"},
      {"label too long", std::string(64, 'a') + ".com"},
      {"leading hyphen", "-bad.com"},
      {"trailing hyphen", "bad-.com"},
      {"non-ascii host", "пример.рф"},
      {"only dots", "*.."},
      {"unknown prefix", "ext-domain:x"},
      {"zero width space is no white space", "\u200bexample.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(rules::parse_rule(c.input)), "Invalid");
  }
  // Limits are inclusive.
  EXPECT_EQ(show(rules::parse_rule(std::string(63, 'a') + ".com")), "Domain(domain:" + std::string(63, 'a') + ".com)");
  // 63 + 63 + 63 + 61 letters and three dots make 253 characters, the longest host accepted, with
  // no label above 63.
  const std::string host253 =
      std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd');
  EXPECT_EQ(show(rules::parse_rule(host253)), "Domain(domain:" + host253 + ")");
}

TEST(Rules, FragmentDomainRules) {
  EXPECT_EQ(rules::parse_fragment_domain_rule("Example.com"), "domain:example.com");
  EXPECT_EQ(rules::parse_fragment_domain_rule("geosite:youtube"), "geosite:youtube");
  EXPECT_EQ(rules::parse_fragment_domain_rule("keyword:ggpht"), "keyword:ggpht");
  // parse_rule takes the first four of these; a fragment rule is narrower and takes neither IP
  // rules nor ext and regexp.
  for (std::string_view refused : {"ext:a.dat:b", "regexp:a+", "geoip:ru", "10.0.0.0/8", "#x"})
    EXPECT_FALSE(rules::parse_fragment_domain_rule(refused)) << refused;
}

TEST(Rules, SplitUserRules) {
  // Repeats are judged after normalising: Example.com and domain:example.com are one rule, kept at
  // the first place. The comment, the blank text and the bad rule are dropped without a report.
  const std::vector<std::string> texts{"Example.com", "10.0.0.0/8", "# note",    "",          "domain:example.com",
                                       "bad rule",    "geoip:ru",   "geosite:x", "10.0.0.0/8"};
  const auto split = rules::split_user_rules(texts);
  EXPECT_EQ(split.domains, (std::vector<std::string>{"domain:example.com", "geosite:x"}));
  EXPECT_EQ(split.ips, (std::vector<std::string>{"10.0.0.0/8", "geoip:ru"}));
}

// Long lists with repeats far apart and spellings that normalise alike keep the first of each, in
// order, as a plain walk with a list of the texts seen would.
TEST(Rules, SplitUserRulesKeepsFirstAppearances) {
  std::vector<std::string> texts;
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 400; ++i) {
      const int k = i * 7 % 400;  // every number below 400 once a round
      const std::string n = std::to_string(k);
      texts.push_back(i % 3 == 0   ? "10." + std::to_string(k / 2) + "." + std::to_string(k % 2) + ".0/24"
                      : i % 3 == 1 ? " Site" + n + ".Example"
                                   : "domain:site" + n + ".example");
    }
  std::vector<std::string> domains, ips;
  for (const std::string& text : texts) {
    const RuleKind kind = rules::parse_rule(text);
    if (const auto* d = std::get_if<Domain>(&kind); d && std::ranges::find(domains, d->text) == domains.end())
      domains.push_back(d->text);
    if (const auto* i = std::get_if<Ip>(&kind); i && std::ranges::find(ips, i->text) == ips.end())
      ips.push_back(i->text);
  }
  const auto split = rules::split_user_rules(texts);
  EXPECT_EQ(split.domains, domains);
  EXPECT_EQ(split.ips, ips);
  // One rule per number: i % 3 is 0 for 134 of the 400 values, which become networks, and the
  // other 266 become domains.
  EXPECT_EQ(split.domains.size() + split.ips.size(), 400u);
}

// Calls next with the position it moves on until it returns an empty optional. An empty string is
// still a value and does not end the loop, which the piece tests rely on. A function that kept
// returning a value without moving the position would never finish.
template <typename Next>
std::vector<std::string> collect(Next next) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (auto v = next(pos)) out.push_back(*v);
  return out;
}

TEST(Rules, Filters) {
  const std::vector<std::string> list{" ",         "# c",          "example.com", "bad rule", " ext:a.dat:b",
                                      "geosite:x", "geosite:y@cn", "geoip:!zz",   "ext:bad"};
  EXPECT_EQ(collect([&](std::size_t& p) { return rules::next_invalid_rule_line(list, p); }),
            (std::vector<std::string>{"bad rule", "ext:bad"}));

  // Each of the nine entries ends up in one of the two lists, four valid and five rejected.
  // Blanks, comments and the well-formed ext rule are set aside too, and the rejected ones keep
  // their untrimmed text.
  std::vector<std::string> rejected;
  EXPECT_EQ(collect([&](std::size_t& p) { return rules::next_valid_rule_setting_aside_rejected(list, p, rejected); }),
            (std::vector<std::string>{"example.com", "geosite:x", "geosite:y@cn", "geoip:!zz"}));
  EXPECT_EQ(rejected, (std::vector<std::string>{" ", "# c", "bad rule", " ext:a.dat:b", "ext:bad"}));

  const rules::GeodataIndex index{.geosite = {"x", "y"}, .geoip = {"ru"}, .geosite_with_attributes = false};
  // The index knows no attributes, so geosite:y@cn is looked up as y and found. For geoip:!zz the
  // negation is skipped and zz is missing.
  EXPECT_EQ(collect([&](std::size_t& p) { return rules::next_valid_rule_missing_geo(list, p, index); }),
            (std::vector<std::string>{"geoip:!zz"}));
  // The counterpart drops that one rule and passes the rest on as written, even blanks and bad
  // rules: it judges geo codes, not validity.
  EXPECT_EQ(collect([&](std::size_t& p) { return rules::next_rule_with_known_geo(list, p, index); }),
            (std::vector<std::string>{" ", "# c", "example.com", "bad rule", " ext:a.dat:b", "geosite:x",
                                      "geosite:y@cn", "ext:bad"}));
}

TEST(Rules, GeoCodeKnown) {
  rules::GeodataIndex index{.geosite = {"abc"}, .geoip = {"ru"}, .geosite_with_attributes = false};
  EXPECT_TRUE(rules::geo_code_known(index, " GEOSITE:Abc@cn"));
  EXPECT_FALSE(rules::geo_code_known(index, "geosite:"));
  EXPECT_TRUE(rules::geo_code_known(index, "geoip:!!RU"));
  EXPECT_FALSE(rules::geo_code_known(index, "geoip:cn"));
  EXPECT_TRUE(rules::geo_code_known(index, "domain:x"));
  // With attributes in the index the whole code counts: abc alone no longer vouches for abc@cn,
  // which needs an entry of its own.
  index.geosite_with_attributes = true;
  EXPECT_FALSE(rules::geo_code_known(index, "geosite:abc@cn"));
  index.geosite.insert("abc@cn");
  EXPECT_TRUE(rules::geo_code_known(index, "geosite:abc@cn"));
}

TEST(Rules, Pieces) {
  const auto pieces = [](auto next, std::string_view text) {
    return collect([&](std::size_t& p) { return next(text, ',', p); });
  };
  // Three commas make four pieces, the last one empty. An empty text likewise gives one empty
  // piece, not zero pieces; the other two functions leave such pieces out.
  EXPECT_EQ(pieces(rules::next_trimmed_piece, " a , ,B,"), (std::vector<std::string>{"a", "", "B", ""}));
  EXPECT_EQ(pieces(rules::next_trimmed_piece, ""), (std::vector<std::string>{""}));
  EXPECT_EQ(pieces(rules::next_nonempty_trimmed_piece, " a , ,B,"), (std::vector<std::string>{"a", "B"}));
  EXPECT_EQ(pieces(rules::next_lowercased_piece, " a , ,B,"), (std::vector<std::string>{"a", "b"}));

  const std::vector<std::string> codes{" RU ", "", "\t", "Cn"};
  EXPECT_EQ(collect([&](std::size_t& p) { return rules::next_lowercased_nonempty(codes, p); }),
            (std::vector<std::string>{"ru", "cn"}));
  EXPECT_EQ(collect([&](std::size_t& p) { return rules::next_content_line(codes, p); }),
            (std::vector<std::string>{"RU", "Cn"}));
}

TEST(Rules, StringValuesAcrossLists) {
  const json::Value a = json::Value::parse(R"([" x ", 1, "", null])");
  const json::Value b = json::Value::parse(R"({"not":"a list"})");
  const json::Value c = json::Value::parse(R"(["y", ["z"]])");
  // Null pointers and values that are no array are stepped over, and inside a list numbers, nulls,
  // nested lists and empty texts are skipped. The cursor carries the place across the lists from
  // call to call.
  const json::Value* lists[] = {&a, nullptr, &b, &c};
  rules::ValueListCursor cursor;
  std::vector<std::string> out;
  while (auto v = rules::next_string_value(lists, cursor)) out.push_back(*v);
  EXPECT_EQ(out, (std::vector<std::string>{"x", "y"}));
}

TEST(Rules, AddressUtilities) {
  EXPECT_EQ(rules::ip_to_cidr_text("10.0.0.1"), "10.0.0.1/32");
  EXPECT_EQ(rules::ip_to_cidr_text("2001:DB8:0::1"), "2001:db8::1/128");
  // A text with a slash passes through without being checked as an address.
  EXPECT_EQ(rules::ip_to_cidr_text("not/valid"), "not/valid");
  EXPECT_FALSE(rules::ip_to_cidr_text("example.com"));
  EXPECT_TRUE(rules::parse_ip_trimmed(" ::1 "));
  EXPECT_FALSE(rules::parse_ip_trimmed("::1:"));
}

TEST(Rules, TextUtilities) {
  EXPECT_EQ(rules::escape_regex("a.b-c(d)[e]{f}^$|?*+\\ё"), "a\\.b-c\\(d\\)\\[e\\]\\{f\\}\\^\\$\\|\\?\\*\\+\\\\ё");

  std::vector<std::string> list;
  rules::push_joined_unique(list, "a", "b");
  rules::push_joined_unique(list, "a", "b");
  // Uniqueness is judged on the joined text: a with b gives a-b, while a-b with nothing gives a-b-
  // and is a new entry.
  rules::push_joined_unique(list, "a-b", "");
  EXPECT_EQ(list, (std::vector<std::string>{"a-b", "a-b-"}));

  struct Case {
    std::string_view input;
    bool external;
  };
  // Three prefixes count as external, after trimming and in any case. ext-domain is among them
  // although parse_rule refuses it.
  const Case cases[] = {{"EXT:a.dat:b", true},  {"  ext:x", true},     {"ext-ip:x", true},
                        {"Ext-Domain:x", true}, {"ext-site:x", false}, {"geosite:ext", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(rules::is_external_file_rule(c.input), c.external);
  }
}

}  // namespace
