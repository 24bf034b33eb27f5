/*
 * Checks when a public address probe would not travel the way ordinary traffic does, and how the
 * probe's reply is read. The first test combines split tunnelling, the routing mode and the user's
 * rules, and expects the name of the feature that gets in the way, or nothing. The second parses a
 * reply and accepts it only for the requested address family.
 */
#include "core/checks/public_ip.hpp"

#include <gtest/gtest.h>

namespace {

using options::RoutingMode;
using options::SplitMode;
using Reason = std::optional<std::string_view>;

TEST(PublicIp, ProbeBypass) {
  struct Case {
    std::string_view name;
    SplitMode split;
    std::vector<std::string> apps;
    RoutingMode mode;
    // Matters for the panel mode, where it alone is enough to give "routing" without any rule.
    bool panel_flag;
    std::vector<std::string> rules;
    // Empty means that the probe's result can be used; otherwise it names the feature responsible.
    Reason expected;
  };
  // The probe runs as curl, so the split lists are searched for that program by the last part of
  // the path, in any letter case and with or without ".exe"; "mycurl.exe" does not count. Address
  // rules give "routing", as the probe's address could fall under them. Host rules do so only if
  // they can match a probe host: "full:ipify.org" cannot, since it means that exact name, while
  // "domain:ipify.org" covers api6.ipify.org.
  const Case cases[] = {
      {"split only without curl", SplitMode::only, {}, RoutingMode::global, false, {}, "split"},
      {"bypass with curl", SplitMode::bypass, {"C:\\Tools\\CURL.EXE"}, RoutingMode::global, false, {}, "split"},
      {"bypass with curl without extension",
       SplitMode::bypass,
       {"/usr/bin/curl"},
       RoutingMode::global,
       false,
       {},
       "split"},
      {"bypass with other programs",
       SplitMode::bypass,
       {"C:\\curl.exe.bak", "D:\\mycurl.exe"},
       RoutingMode::global,
       false,
       {},
       std::nullopt},
      {"split off ignores the list", SplitMode::off, {"curl.exe"}, RoutingMode::global, false, {}, std::nullopt},
      {"games without rules", SplitMode::off, {}, RoutingMode::games, false, {}, "routing"},
      {"blocked only", SplitMode::off, {}, RoutingMode::blocked_only, false, {}, "routing"},
      {"smart, rules that cannot catch",
       SplitMode::off,
       {},
       RoutingMode::smart,
       false,
       {"geosite:ru", "ext:custom.dat:tag", "full:ipify.org", "domain:example.com", "example.org"},
       std::nullopt},
      {"smart, cidr", SplitMode::off, {}, RoutingMode::smart, false, {"10.0.0.0/8"}, "routing"},
      {"smart, address", SplitMode::off, {}, RoutingMode::smart, false, {"1.1.1.1"}, "routing"},
      {"smart, ipv6 address", SplitMode::off, {}, RoutingMode::smart, false, {"2001:db8::1"}, "routing"},
      {"smart, geoip", SplitMode::off, {}, RoutingMode::smart, false, {"geoip:ru"}, "routing"},
      {"smart, regexp", SplitMode::off, {}, RoutingMode::smart, false, {"regexp:.*"}, "routing"},
      {"smart, keyword in a probe host", SplitMode::off, {}, RoutingMode::smart, false, {"keyword:icanhaz"}, "routing"},
      {"smart, keyword elsewhere", SplitMode::off, {}, RoutingMode::smart, false, {"keyword:yandex"}, std::nullopt},
      {"smart, leading colon", SplitMode::off, {}, RoutingMode::smart, false, {":x"}, "routing"},
      {"global, domain of a probe host",
       SplitMode::off,
       {},
       RoutingMode::global,
       false,
       {" Domain:IPIFY.org "},
       "routing"},
      {"global, bare probe domain", SplitMode::off, {}, RoutingMode::global, false, {"icanhazip.com"}, "routing"},
      {"global, full probe host", SplitMode::off, {}, RoutingMode::global, false, {"full:api6.ipify.org"}, "routing"},
      // A dot before the colon makes the whole text a host value.
      {"host with port", SplitMode::off, {}, RoutingMode::global, false, {"a.example:443"}, std::nullopt},
      {"panel with the flag", SplitMode::off, {}, RoutingMode::panel, true, {}, "routing"},
      {"panel without the flag", SplitMode::off, {}, RoutingMode::panel, false, {}, std::nullopt},
      {"panel with a rule", SplitMode::off, {}, RoutingMode::panel, false, {"geoip:private"}, "routing"},
  };
  // The rows are independent, so a new one can be added anywhere in the table.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(public_ip::probe_bypass_feature(c.split, c.apps, c.mode, c.panel_flag, c.rules), c.expected);
  }
}

TEST(PublicIp, IpOfFamily) {
  // The flag selects IPv6 when true. Whitespace around the address, such as the newline that ends
  // a reply, is ignored.
  EXPECT_EQ(public_ip::parse_ip_of_family(" 203.0.113.7\n", false), ip::parse_address("203.0.113.7"));
  // A valid address of the other family is refused, not converted.
  EXPECT_FALSE(public_ip::parse_ip_of_family(" 203.0.113.7\n", true));
  EXPECT_EQ(public_ip::parse_ip_of_family("2001:db8::1", true), ip::parse_address("2001:db8::1"));
  EXPECT_FALSE(public_ip::parse_ip_of_family("2001:db8::1", false));
  // A reply that is a web page instead of an address gives nothing.
  EXPECT_FALSE(public_ip::parse_ip_of_family("<html>", false));
}

}  // namespace
