/*
 * Checks how dns_watch turns log lines about failed DNS lookups into a warning. A line is parsed
 * into a domain and server, the domain can be tested against routing rules and the outbounds' own
 * server hosts, and failures are recorded in a DnsWatchWindow that answers whether they amount to
 * a problem. The window is changed by each recorded event, so the order and times of the calls
 * matter.
 */
#include "core/checks/dns_watch.hpp"

#include <gtest/gtest.h>

namespace {

using dns_watch::DnsFailureLine;

TEST(DnsWatch, ParsesFailureLines) {
  struct Case {
    std::string_view name, line;
    std::optional<DnsFailureLine> expected;
  };
  // The domain is lower-cased and loses its final dot. The address in the line has no port, so 443
  // comes from https.
  const DnsFailureLine doh{"example.com", dns::DnsServer{"1.1.1.1", "/dns-query", 443, dns::DnsKind::doh}};
  // A line counts only with the app/dns marker and, for a failed response, a quoted server of an
  // accepted form; otherwise it is dropped whole. The length-read failure names neither domain nor
  // server, yet still returns an empty DnsFailureLine, so that it can be counted.
  const Case cases[] = {
      {"doh server",
       "2025/01/01 12:00:00 [Info] app/dns: failed to retrieve response for Example.COM. > Post "
       "\"https://1.1.1.1/dns-query\": context deadline exceeded",
       doh},
      {"no quoted server", "app/dns: failed to retrieve response for a.example > Post https://1.1.1.1/dns-query",
       std::nullopt},
      {"one quote only", "app/dns: failed to retrieve response for a.example > Post \"https://1.1.1.1", std::nullopt},
      {"server refused", "app/dns: failed to retrieve response for a.example > Post \"tls://1.1.1.1\": x",
       std::nullopt},
      {"no arrow", "app/dns: failed to retrieve response for a.example", std::nullopt},
      {"length read", "[Warning] app/dns: failed to read response length > EOF", DnsFailureLine{}},
      {"other dns line", "app/dns: cache hit", std::nullopt},
      {"no marker", "app/dispatcher: failed to retrieve response for a.example > \"1.1.1.1\"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dns_watch::parse_dns_failure_line(c.line), c.expected);
  }
}

TEST(DnsWatch, CoveredDomains) {
  // The address of a proxy server counts as covered without any rule, compared without regard to
  // case.
  const std::vector<json::Value> outbounds = {
      json::Value::parse(R"({"protocol":"vless","settings":{"vnext":[{"address":"Srv.Example.NET","port":443}]}})"),
      json::Value::parse(R"({"protocol":"freedom","settings":{}})"),
  };
  struct Case {
    std::string_view name;
    std::vector<std::string> rules;
    std::string_view domain;
    bool expected;
  };
  // A domain rule also covers subdomains, but only from a dot on, so "ample.com" does not match
  // "example.com". Its own case is kept, which makes "domain:Example.com" miss a lower-case name,
  // while a full rule ignores case.
  const Case cases[] = {
      {"domain rule", {"domain:example.com"}, "cdn.example.com", true},
      {"plain rule", {"example.com"}, "cdn.example.com", true},
      {"domain rule keeps case", {"domain:Example.com"}, "cdn.example.com", false},
      {"full rule is exact", {"full:example.com"}, "cdn.example.com", false},
      {"full rule ignores case", {"full:CDN.example.com"}, "cdn.example.com", true},
      {"geosite never", {"geosite:example"}, "cdn.example.com", false},
      {"no partial label", {"ample.com"}, "cdn.example.com", false},
      {"server host in other case", {}, "srv.example.net", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dns_watch::domain_covered_by_rules(outbounds, std::span<const std::string>(c.rules), c.domain),
              c.expected);
  }
  // With no rule list at all, the outbound server hosts still apply and nothing else does.
  EXPECT_TRUE(dns_watch::domain_covered_by_rules(outbounds, std::nullopt, "SRV.example.net"));
  EXPECT_FALSE(dns_watch::domain_covered_by_rules(outbounds, std::nullopt, "cdn.example.com"));
}

// Feeds `names` one second apart and returns the answer of each.
std::vector<std::pair<bool, std::size_t>> feed(dns_watch::DnsWatchWindow& w, const std::vector<std::string>& names,
                                               std::uint8_t kind = 1, std::int64_t start = 1'000'000) {
  std::vector<std::pair<bool, std::size_t>> out;
  for (std::size_t i = 0; i < names.size(); ++i)
    out.push_back(dns_watch::record_dns_event(w, start + static_cast<std::int64_t>(i) * 1000, kind, names[i]));
  return out;
}

TEST(DnsWatch, BurstOfThreeDomainsIsAProblem) {
  dns_watch::DnsWatchWindow w;
  dns_watch::record_dns_event(w, 999'000, 2, "other.example");  // another kind stays
  auto answers =
      feed(w, {"a.example", "b.example", "c.example", "a.example", "b.example", "c.example", "a.example", "b.example"});
  // Seven failures over three domains are one short; the eighth, at answers[7], raises the
  // problem.
  EXPECT_EQ(answers[6], std::make_pair(false, std::size_t{3}));  // seven events
  EXPECT_EQ(answers[7], std::make_pair(true, std::size_t{3}));
  // Raising a problem removes the events of that kind and leaves the other kind alone. The next
  // call comes only two seconds after the eighth, so its count of 1 is due to this removal and not
  // to events growing too old.
  ASSERT_EQ(w.events.size(), 1u);
  EXPECT_EQ(w.events.front().kind, 2);
  // The ninth failure starts a new count.
  EXPECT_EQ(dns_watch::record_dns_event(w, 1'009'000, 1, "d.example"), std::make_pair(false, std::size_t{1}));
}

TEST(DnsWatch, WindowAnswers) {
  using Answer = std::pair<bool, std::size_t>;
  struct Case {
    std::string_view name;
    std::vector<std::string> names;
    Answer last;
  };
  const std::vector<std::string> two(8, "a.example");
  std::vector<std::string> two_domains;
  for (int i = 0; i < 8; ++i) two_domains.push_back(i % 2 ? "a.example" : "b.example");
  std::vector<std::string> one_parent;
  // Cycles through x, y and z under a.example: three different names with one parent. Eight of
  // them raise a problem although the reported count is 1, while eight failures over just two
  // names do not.
  for (int i = 0; i < 10; ++i) one_parent.push_back(std::string(1, static_cast<char>('x' + i % 3)) + ".a.example");
  const Case cases[] = {
      {"two domains never", two_domains, {false, 2}},
      {"one parent domain", {one_parent.begin(), one_parent.begin() + 8}, {true, 1}},
      {"seven for three domains", {"a.x", "b.x", "c.x", "a.x", "b.x", "c.x", "a.x"}, {false, 3}},
      {"eight length-read failures", std::vector<std::string>(8, ""), {true, 0}},
      {"seven length-read failures", std::vector<std::string>(7, ""), {false, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dns_watch::DnsWatchWindow w;
    EXPECT_EQ(feed(w, c.names).back(), c.last);
  }
}

TEST(DnsWatch, WindowSpanIsThirtySeconds) {
  // Seven old events and one new: the oldest falls out only when more than 30,000 ms old.
  for (auto [age, expected] : {std::pair{30'000, true}, std::pair{30'001, false}}) {
    SCOPED_TRACE(age);
    dns_watch::DnsWatchWindow w;
    // Only this event lies at time 0; six more and the final one come at `age`, eight in all. At
    // 30,001 it drops out and seven remain. The others still cover b, c and d, so the number of
    // events decides, not the number of domains.
    dns_watch::record_dns_event(w, 0, 1, "a.example");
    for (int i = 0; i < 6; ++i) dns_watch::record_dns_event(w, age, 1, i % 2 ? "b.example" : "c.example");
    EXPECT_EQ(dns_watch::record_dns_event(w, age, 1, "d.example").first, expected);
  }
}

}  // namespace
