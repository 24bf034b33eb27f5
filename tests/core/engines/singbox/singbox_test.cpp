/*
 * Checks the text and JSON that the singbox functions produce: process-path patterns from
 * application names, the built-in games list and the pattern made for it, the tunnel
 * configuration, and the rule-set document of direct names. The configuration tests share one
 * path: plain_tun gives baseline options, a test changes the fields it cares about,
 * build_singbox_tun_config turns them into JSON, and rules_of picks out the routing rules.
 * Patterns checked on their own in the first tests return inside those rules as process_path_regex
 * values. The tests share no mutable state, so they can run in any order.
 */
#include "core/engines/singbox/singbox.hpp"

#include "core/model/options.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

// Each input is cut to the part after its last slash or backslash, trimmed, and stripped of one
// .exe ending in any letter case; what remains is escaped and dropped if empty or already seen. So
// "C:\\Apps\\foo.EXE" and "foo" both become foo and give one pattern, while " .exe" after a folder
// trims to .exe and leaves nothing. Duplicates are compared by exact letters, so Foo and foo give
// two patterns even though (?i) makes both match the same programs.
TEST(AppPathRegex, OnePatternPerDistinctProgram) {
  struct Case {
    std::string_view name;
    Strings apps;
    Strings expected;
  };
  const Case cases[] = {
      {.name = "full path and bare name are one program",
       .apps = {"C:\\Apps\\foo.EXE", "foo"},
       .expected = {R"((?i)(^|[\\/])foo(\.exe)?$)"}},
      {.name = "empty list", .apps = {}, .expected = {}},
      {.name = "blanks, folders and a bare .exe name nothing",
       .apps = {"  ", "\u3000", "C:\\Games\\", "D:/tools/", ".EXE", "C:\\x\\ .exe"},
       .expected = {}},
      {.name = "letter case makes two patterns",
       .apps = {"Foo.exe", "foo.exe"},
       .expected = {R"((?i)(^|[\\/])Foo(\.exe)?$)", R"((?i)(^|[\\/])foo(\.exe)?$)"}},
      {.name = "double ending keeps one escaped .exe",
       .apps = {"setup.exe.exe"},
       .expected = {R"((?i)(^|[\\/])setup\.exe(\.exe)?$)"}},
      {.name = "regex characters are escaped",
       .apps = {"C:/a/b+c (x86) [v1.2].exe"},
       .expected = {R"((?i)(^|[\\/])b\+c \(x86\) \[v1\.2\](\.exe)?$)"}},
      {.name = "spaces, hyphen and non-ASCII stay",
       .apps = {"  D:\\Игры\\my-game  name.exe  "},
       .expected = {"(?i)(^|[\\\\/])my-game  name(\\.exe)?$"}},
      {.name = "name trimmed after the separator",
       .apps = {"C:\\dir\\ bar "},
       .expected = {R"((?i)(^|[\\/])bar(\.exe)?$)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(singbox::app_path_regex(c.apps), c.expected);
  }
}

TEST(GamesList, HasTheDocumentedForm) {
  const std::string_view list = singbox::games_list_text();
  // The byte count pins the whole embedded text, so adding or removing a name means updating it
  // together with the line count below.
  EXPECT_EQ(list.size(), 39332u);
  // The splitting loop finds each line by its closing CRLF, so an unterminated last line has to
  // stop the test here.
  ASSERT_TRUE(list.ends_with("\r\n"));
  Strings lines;
  for (std::size_t pos = 0; pos < list.size();) {
    const std::size_t end = list.find("\r\n", pos);
    ASSERT_NE(end, std::string_view::npos);
    lines.emplace_back(list.substr(pos, end - pos));
    // Skips both bytes of the CRLF. After the last line pos equals the list size, so the loop ends
    // without adding an empty entry.
    pos = end + 2;
  }
  // Three leading # lines, then one name per line. The pattern test's 2,343 alternatives are these
  // 2,340 names plus three launchers.
  ASSERT_EQ(lines.size(), 3u + 2340u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(lines[i].starts_with("#"));
  const Strings names(lines.begin() + 3, lines.end());
  // Order is by bytes, as std::string compares, which is also what the binary_search on the
  // samples below depends on.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  // The starting value only has to exceed the shortest name; std::min then brings it down. Lengths
  // leave out the four characters of .exe, so "zzz.exe" counts as 3.
  std::size_t shortest = 1000;
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    // A fatal check, because the subtraction on the next line would wrap around for a name shorter
    // than four characters.
    ASSERT_TRUE(n.ends_with(".exe"));
    shortest = std::min(shortest, n.size() - 4);
    for (char c : n) EXPECT_FALSE(c >= 'A' && c <= 'Z');
  }
  EXPECT_EQ(shortest, 3u);
  for (std::string_view sample : {"100orange.exe", "140.exe", "1914-1918 series.exe", "among us.exe", "cavestory+.exe",
                                  "iwbtgbeta(fs).exe", "zula_launcher.exe", "zzz.exe"})
    EXPECT_TRUE(std::binary_search(names.begin(), names.end(), std::string(sample))) << sample;
}

// Unlike the application patterns, which accept either slash before the name, this one accepts
// only a backslash or the start of the path, and .exe is required rather than optional.
TEST(GameProcessRegex, OneAlternativePerNameThenTheLaunchers) {
  const std::string pattern = singbox::game_process_regex();
  EXPECT_EQ(pattern.size(), 39055u);
  EXPECT_EQ(std::count(pattern.begin(), pattern.end(), '|'), 2343);  // 2,342 separators and the one of (^|\\)
  EXPECT_TRUE(pattern.starts_with(R"((?i)(^|\\)(?:100orange\.exe|)")) << pattern.substr(0, 40);
  EXPECT_TRUE(pattern.ends_with(R"(|discord\.exe|discordptb\.exe|discordcanary\.exe)$)"));
  EXPECT_NE(pattern.find(R"(|cavestory\+\.exe|)"), std::string::npos);
  EXPECT_NE(pattern.find(R"(|iwbtgbeta\(fs\)\.exe|)"), std::string::npos);
  EXPECT_NE(pattern.find("|1914-1918 series\\.exe|"), std::string::npos);
}

}  // namespace

namespace {

using json::Value;
using options::SplitMode;
using options::TunOptions;

// Baseline for the configuration tests: IPv6 is off and no applications, games port, bypass
// addresses or controller are set. Tests that count rules or outbounds rely on this, so a new
// default here shifts their expected positions.
TunOptions plain_tun() {
  TunOptions o;
  o.socksPort = 10808;
  o.dnsPort = 10853;
  o.interfaceName = "q58-tun";
  o.mtu = 1500;
  o.logLevel = "warn";
  o.ipv6 = false;
  return o;
}

// Returns by value, so a caller may pass a temporary configuration and still use the rules
// afterwards.
Value rules_of(const Value& config) { return config.at("route").at("rules"); }

// The pattern app_path_regex gives for both "foo" and "foo.exe", shared by the split-tunnelling
// and DNS expectations.
const std::string kFooApp = R"((?i)(^|[\\/])foo(\.exe)?$)";

TEST(TunFront, MinimalDocument) {
  const Value config = singbox::build_singbox_tun_config(plain_tun());
  // Comparing the whole document means that an extra key fails as surely as a missing one. Rule
  // order matters too: sniff comes first because the dns protocol match needs its result.
  const Value expected = Value::parse(R"({
    "log": {"level": "warn", "timestamp": true},
    "dns": {"servers": [{"type": "udp", "tag": "xray-dns", "server": "127.0.0.1", "server_port": 10853}],
            "final": "xray-dns", "strategy": "ipv4_only"},
    "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "q58-tun", "address": ["198.19.86.1/30"],
                  "mtu": 1500, "auto_route": true, "strict_route": true, "stack": "mixed",
                  "endpoint_independent_nat": true, "udp_timeout": "5m"}],
    "outbounds": [{"type": "socks", "tag": "proxy", "server": "127.0.0.1", "server_port": 10808, "version": "5"},
                  {"type": "direct", "tag": "direct"}],
    "route": {"rules": [{"action": "sniff"}, {"protocol": "dns", "action": "hijack-dns"},
                        {"ip_is_private": true, "outbound": "direct"}],
              "final": "proxy", "auto_detect_interface": true}
  })");
  EXPECT_EQ(config, expected) << config.dump(2);
}

TEST(TunFront, EnginesBypassAndProxyBlocks) {
  TunOptions o = plain_tun();
  o.corePaths = {"C:\\Program Files\\Q58\\cores\\xray.exe"};
  o.bypassIps = {" 203.0.113.7 ", "2001:DB8::1", "198.51.100.0/24", "vpn.example"};
  // Here blocks are accepted as well as bare addresses, and "bad" is skipped without losing its
  // neighbours.
  o.proxyCidrs = {"10.8.0.0/16", "bad", "192.168.1.1"};
  o.socksAuth = options::LocalAuth{"u", "p"};
  o.ipv6 = true;
  o.ipMode = options::IpMode::dual;
  const Value config = singbox::build_singbox_tun_config(o);
  const Value expected_rules = Value::parse(R"([
    {"action": "sniff"},
    {"process_path_regex": ["(?i)^C:\\\\Program Files\\\\Q58\\\\cores\\\\xray\\.exe$"], "outbound": "direct"},
    {"protocol": "dns", "action": "hijack-dns"},
    {"ip_cidr": ["203.0.113.7/32", "2001:db8::1/128"], "outbound": "direct"},
    {"type": "logical", "mode": "and",
     "rules": [{"ip_is_private": true}, {"ip_cidr": ["10.8.0.0/16", "192.168.1.1/32"], "invert": true}],
     "outbound": "direct"}
  ])");
  EXPECT_EQ(rules_of(config), expected_rules) << rules_of(config).dump(2);
  const Value& inbound = config.at("inbounds").at(0);
  // The bypass addresses appear twice, as a direct rule and as routes excluded from the tunnel
  // interface.
  EXPECT_EQ(inbound.at("route_exclude_address"), Value::parse(R"(["203.0.113.7/32", "2001:db8::1/128"])"));
  EXPECT_EQ(inbound.at("address"), Value::parse(R"(["198.19.86.1/30", "fdfe:dcba:9876::1/126"])"));
  EXPECT_EQ(config.at("dns").at("strategy"), "prefer_ipv4");
  EXPECT_EQ(config.at("outbounds").at(0).at("username"), "u");
  EXPECT_EQ(config.at("outbounds").at(0).at("password"), "p");
}

TEST(TunFront, UnusableProxyBlocksCountAsNone) {
  TunOptions o = plain_tun();
  // An IPv4 prefix cannot exceed 32, so both entries are dropped and the plain private-address
  // rule returns in place of the logical one.
  o.proxyCidrs = {"10.0.0.0/33", "x"};
  EXPECT_EQ(rules_of(singbox::build_singbox_tun_config(o)).back(),
            Value::parse(R"({"ip_is_private": true, "outbound": "direct"})"));
}

TEST(TunFront, SplitTunnellingAndGames) {
  const std::string games = singbox::game_process_regex();
  struct Case {
    std::string_view name;
    SplitMode split;
    std::vector<std::string> apps;
    bool games;
    Value tail;  // the rules after the private-address rule
    std::string_view final_outbound;
  };
  // Rules are tried in order, so with "only" the combined rule for a listed application that is
  // also a game must precede the plain application rule, or such a game would go to the proxy
  // outbound. An empty "only" list acts as off and keeps proxy as the final outbound; otherwise
  // all unlisted traffic would go direct.
  const Case cases[] = {
      {"only with games",
       SplitMode::only,
       {"foo.exe"},
       true,
       Value{{{"type", "logical"},
              {"mode", "and"},
              {"rules", {{{"process_path_regex", {kFooApp}}}, {{"process_path_regex", {games}}}}},
              {"outbound", "games"}},
             {{"process_path_regex", {kFooApp}}, {"outbound", "proxy"}}},
       "direct"},
      {"only without games",
       SplitMode::only,
       {"foo.exe"},
       false,
       Value{{{"process_path_regex", {kFooApp}}, {"outbound", "proxy"}}},
       "direct"},
      {"bypass with games",
       SplitMode::bypass,
       {"foo.exe"},
       true,
       Value{{{"process_path_regex", {kFooApp}}, {"outbound", "direct"}},
             {{"process_path_regex", {games}}, {"outbound", "games"}}},
       "proxy"},
      {"only with no apps is off",
       SplitMode::only,
       {},
       true,
       Value{{{"process_path_regex", {games}}, {"outbound", "games"}}},
       "proxy"},
      {"off ignores apps", SplitMode::off, {"foo.exe"}, false, Value::array(), "proxy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TunOptions o = plain_tun();
    o.split = c.split;
    o.apps = c.apps;
    if (c.games) o.gamesPort = 10809;
    const Value config = singbox::build_singbox_tun_config(o);
    const Value rules = rules_of(config);
    // Guards the iterator arithmetic below. The baseline gives exactly three rules ahead of the
    // tail: sniff, hijack-dns and the private-address rule.
    ASSERT_GE(rules.size(), 3u);
    EXPECT_EQ(Value(std::vector<Value>(rules.begin() + 3, rules.end())), c.tail);
    EXPECT_EQ(config.at("route").at("final"), c.final_outbound);
    // Setting gamesPort is what adds the third outbound, placed after proxy and direct.
    EXPECT_EQ(config.at("outbounds").size(), c.games ? 3u : 2u);
    if (c.games) {
      EXPECT_EQ(config.at("outbounds").at(2).at("server_port"), 10809);
    }
  }
}

TEST(TunFront, DirectDnsForBypassedApplications) {
  TunOptions o = plain_tun();
  o.split = SplitMode::bypass;
  o.apps = {"foo"};
  o.directDns = "https://1.1.1.1/dns-query";
  o.directDnsNames = "C:\\ProgramData\\Q58 VPN\\run\\direct-dns-names.json";
  Value config = singbox::build_singbox_tun_config(o);
  EXPECT_EQ(config.at("dns").at("servers").at(1),
            Value::parse(R"({"type": "https", "tag": "direct-apps-dns", "server": "1.1.1.1", "server_port": 443,
                             "path": "/dns-query"})"));
  // The outer parentheses are needed because the preprocessor does not treat braces as grouping,
  // and their commas would split the macro's arguments. Either the program's path or a name in the
  // rule set selects the direct server.
  EXPECT_EQ(config.at("dns").at("rules"),
            (Value{{{"process_path_regex", {kFooApp}}, {"server", "direct-apps-dns"}},
                   {{"rule_set", {"direct-apps-names"}}, {"server", "direct-apps-dns"}}}));
  EXPECT_EQ(config.at("route").at("default_domain_resolver"), "xray-dns");
  EXPECT_EQ(
      config.at("route").at("rule_set"),
      (Value{{{"type", "local"}, {"tag", "direct-apps-names"}, {"format", "source"}, {"path", *o.directDnsNames}}}));

  // A host name instead of an address, a scheme other than https, and an empty string are each
  // refused. The applications and names path stay set, which shows that the second server, DNS
  // rules, resolver and rule set all depend on a usable directDns.
  for (std::string_view unusable : {"https://dns.example/dns-query", "tls://1.1.1.1", ""}) {
    SCOPED_TRACE(unusable);
    o.directDns = std::string(unusable);
    config = singbox::build_singbox_tun_config(o);
    EXPECT_EQ(config.at("dns").at("servers").size(), 1u);
    EXPECT_FALSE(config.at("dns").contains("rules"));
    EXPECT_FALSE(config.at("route").contains("default_domain_resolver"));
    EXPECT_FALSE(config.at("route").contains("rule_set"));
  }
}

// The secret must have 32 to 128 hex digits, both ends included and in either letter case, and the
// port must not be 0. Failing either drops the controller section and find_process together, while
// the rest of the configuration is still built.
TEST(TunFront, ControllerNeedsAPortAndAHexSecret) {
  struct Case {
    std::string_view name;
    std::uint16_t port;
    std::string secret;
    bool enabled;
  };
  const Case cases[] = {
      {"32 hex digits", 9090, std::string(32, 'a'), true},
      {"128 mixed-case hex digits", 9090, std::string(64, 'F') + std::string(64, '0'), true},
      {"31 digits", 9090, std::string(31, 'a'), false},
      {"129 digits", 9090, std::string(129, 'a'), false},
      {"not hex", 9090, std::string(31, 'a') + "g", false},
      {"port 0", 0, std::string(32, 'a'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TunOptions o = plain_tun();
    o.clashApi = options::ClashApi{c.port, c.secret};
    const Value config = singbox::build_singbox_tun_config(o);
    EXPECT_EQ(config.contains("experimental"), c.enabled);
    EXPECT_EQ(config.at("route").contains("find_process"), c.enabled);
    if (c.enabled) {
      EXPECT_EQ(config.at("experimental"),
                (Value{{"clash_api", {{"external_controller", "127.0.0.1:9090"}, {"secret", c.secret}}}}));
      EXPECT_EQ(config.at("route").at("find_process"), true);
    }
  }
  TunOptions o = plain_tun();
  EXPECT_FALSE(singbox::build_singbox_tun_config(o).contains("experimental"));
}

// The ipv6 switch outranks ipMode: asking for IPv6 alone while the switch is off still yields
// ipv4_only, and the same mode takes effect once it is on.
TEST(TunFront, Ipv6ClearForcesIpv4Only) {
  TunOptions o = plain_tun();
  o.ipMode = options::IpMode::ipv6;
  EXPECT_EQ(singbox::build_singbox_tun_config(o).at("dns").at("strategy"), "ipv4_only");
  o.ipv6 = true;
  EXPECT_EQ(singbox::build_singbox_tun_config(o).at("dns").at("strategy"), "ipv6_only");
}

}  // namespace

namespace {

// Checks the predicate directly with the same limits the configuration test sees through its
// output, adding port 1 as the lowest accepted port and an empty secret.
TEST(TunFront, ControllerUsableOnlyWithAPortAndAStrongSecret) {
  struct Case {
    std::string_view name;
    std::uint16_t port;
    std::string secret;
    bool usable;
  };
  const Case cases[] = {
      {"port 1, 32 digits", 1, std::string(32, '0'), true},
      {"port 1, 128 digits", 1, std::string(128, 'B'), true},
      {"port 0", 0, std::string(32, '0'), false},
      {"31 digits", 9090, std::string(31, 'a'), false},
      {"129 digits", 9090, std::string(129, 'a'), false},
      {"not hex", 9090, std::string(31, 'a') + "z", false},
      {"empty", 9090, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(singbox::clash_api_usable({.port = c.port, .secret = c.secret}), c.usable);
  }
}

}  // namespace

namespace {

// Compares exact text, so key order and the absence of whitespace are part of the expectation,
// unlike the parsed comparisons used for the tunnel configuration.
TEST(DirectAppsRuleSet, SourceDocumentOfTheNames) {
  struct Case {
    std::string_view name;
    Strings names;
    std::string_view text;
  };
  const Case cases[] = {
      // sing-box refuses a rule without names, so an empty list keeps one that never resolves.
      {.name = "none", .names = {}, .text = R"({"rules":[{"domain":["direct-apps.invalid"]}],"version":2})"},
      {.name = "one", .names = {"example.com"}, .text = R"({"rules":[{"domain":["example.com"]}],"version":2})"},
      // The writer keeps the caller's order: the trace sorts before it writes.
      {.name = "order kept",
       .names = {"b.example", "a.example"},
       .text = R"({"rules":[{"domain":["b.example","a.example"]}],"version":2})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(singbox::direct_apps_rule_set_text(c.names), c.text);
  }
}

}  // namespace
