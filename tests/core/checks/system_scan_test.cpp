/*
 * Checks the scan that looks for things on a machine that can disturb a connection: known security
 * products, traffic tools, hosts-file lines, a WinHTTP proxy, VPN entries and proxy variables.
 * Plain data goes into each finder, so no system call is made here, and what comes back is a
 * SystemFinding with a kind, a severe flag, items to show and a count. order_findings then sorts a
 * mixed list, and write_report turns it, with the offered repairs, into JSON. Hosts lines are
 * judged against a watch list that has to be built first, optionally with a subscription host
 * added.
 */
#include "core/checks/system_scan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/text.hpp"

using repair_fix::RepairFix;
using system_scan::SystemFinding;
using system_scan::SystemFindingKind;

namespace {

// Builds the list without a subscription host, so the hosts cases depend on the built-in names
// alone.
std::vector<std::string> watch() { return system_scan::watch_list(std::nullopt); }

// Several services of one product must collapse into one finding, and the vectors are compared
// element by element, so the order of the findings is checked as well.
TEST(SystemScan, SecurityProducts) {
  struct Case {
    std::string name;
    std::vector<std::string> running;
    std::vector<SystemFinding> findings;
  };
  // The fields are kind, severe, items and count. Kaspersky and Dr.Web are expected as severe,
  // ESET and Avast are not.
  const SystemFinding kaspersky{SystemFindingKind::security, true, {"Kaspersky"}, 1};
  const SystemFinding drweb{SystemFindingKind::security, true, {"Dr.Web"}, 1};
  const SystemFinding eset{SystemFindingKind::security, false, {"ESET"}, 1};
  const SystemFinding avast{SystemFindingKind::security, false, {"Avast"}, 1};
  // A bare prefix is not enough for "avp": "avp2" and "avp21.3" match because a digit follows,
  // while "avpx" must stay unknown. For "drweb" a letter may follow, as in "DrWebX", but the
  // shorter "drwe" finds nothing. An empty service name is accepted and ignored.
  const Case cases[] = {
      {"three Kaspersky services", {"AVP", "avp21.3", "klnagent"}, {kaspersky}},
      {"avp and a letter", {"avpx"}, {}},
      {"avp and a digit only", {"avp2"}, {kaspersky}},
      {"drweb prefix", {"drweb", "DrWebX"}, {drweb}},
      {"drwe alone", {"drwe"}, {}},
      {"eset", {"ekrn"}, {eset}},
      {"trimmed and lower-cased", {"  KAVFS \t"}, {kaspersky}},
      {"a name with a space", {"Avast! Antivirus"}, {avast}},
      // Severe first, then by name.
      {"order",
       {"ekrn", "avgsvc", "spider", "kavfs"},
       {drweb, kaspersky, {SystemFindingKind::security, false, {"AVG"}, 1}, eset}},
      {"nothing known", {"Spooler", "wuauserv", ""}, {}},
  };
  for (const Case& c : cases) {
    // Puts the row's name into a failure message, since all rows share the same EXPECT line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(system_scan::security_findings(c.running), c.findings);
  }
}

// All installed tools are folded into a single optional finding, which is absent when the list is
// empty.
TEST(SystemScan, DpiTools) {
  struct Case {
    std::string name;
    std::vector<system_scan::DpiService> installed;
    std::optional<SystemFinding> finding;
  };
  // One running tool makes the whole finding severe: zapret stopped plus winws running gives true
  // with two items. Equal names are merged before counting, so two entries for "WinDivert 1.4"
  // give one item and a count of 1.
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"WinDivert14 stopped",
       {{"WinDivert 1.4", false}},
       SystemFinding{SystemFindingKind::dpi, false, {"WinDivert 1.4"}, 1}},
      {"WinDivert1.4 running",
       {{"WinDivert 1.4", true}},
       SystemFinding{SystemFindingKind::dpi, true, {"WinDivert 1.4"}, 1}},
      {"both names of 1.4",
       {{"WinDivert 1.4", false}, {"WinDivert 1.4", false}},
       SystemFinding{SystemFindingKind::dpi, false, {"WinDivert 1.4"}, 1}},
      {"zapret stopped, winws running",
       {{"zapret", false}, {"zapret (winws)", true}},
       SystemFinding{SystemFindingKind::dpi, true, {"zapret", "zapret (winws)"}, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(system_scan::dpi_finding(c.installed), c.finding);
  }
}

// The two results measure different things: items holds lines that name a watched domain, cut to
// ten, while count covers lines for other domains too.
TEST(SystemScan, HostsLines) {
  struct Case {
    std::string name;
    std::string file;
    std::vector<std::string> items;
    std::uint64_t count;
  };
  // Fifteen watched lines and five others give a count of 20, although no more than ten of them
  // may be shown.
  std::string fifteen_and_five;
  for (int i = 0; i < 15; ++i) fifteen_and_five += "10.0.0." + std::to_string(i) + " youtube.com\n";
  for (int i = 0; i < 5; ++i) fifteen_and_five += "10.1.0." + std::to_string(i) + " example.org\n";
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back("10.0.0." + std::to_string(i) + " youtube.com");
  // The address, the name and two spaces take 24 characters, so the line has 224. It is pure
  // ASCII, which is why the expected item can be built with a byte-based substr: 79 characters and
  // the ellipsis make 80.
  const std::string long_line = "203.0.113.7 youtube.com " + std::string(200, 'a');
  // Matching ignores case and a trailing dot and accepts subdomains, yet the item keeps the
  // spelling of the file. Runs of blanks become one space and comments are dropped.
  // "notyoutube.com" counts as a line but is no match, because the watched name has to begin at a
  // label. Loopback aliases and lines without a name do not count at all, and an invalid byte is
  // replaced by U+FFFD.
  const Case cases[] = {
      {"fifteen watched and five others", fifteen_and_five, ten, 20},
      {"only other domains", "10.0.0.1 example.org\n10.0.0.2 example.net\n", {}, 2},
      {"loopback aliases only", "127.0.0.1 localhost ip6-localhost\n::1 ip6-loopback LOCALHOST\n", {}, 0},
      {"subdomain, case, trailing dot, comment", "0.0.0.0   WWW.YouTube.COM.   # x\n", {"0.0.0.0 WWW.YouTube.COM."}, 1},
      {"a name that only ends alike", "0.0.0.0 notyoutube.com\n", {}, 1},
      {"our own domain", "1.2.3.4 q58vpn.com\n", {"1.2.3.4 q58vpn.com"}, 1},
      {"the first matching name decides nothing more",
       "1.2.3.4 a.example discord.gg b.example\n",
       {"1.2.3.4 a.example discord.gg b.example"},
       1},
      {"no names", "1.2.3.4\n# 1.2.3.4 youtube.com\n\n", {}, 0},
      {"tabs and carriage returns", "1.2.3.4\tt.me\r\n", {"1.2.3.4 t.me"}, 1},
      {"a long line", long_line, {std::string(long_line.substr(0, 79)) + "…"}, 1},
      {"not UTF-8", "1.2.3.4 youtube.com \xff\n", {"1.2.3.4 youtube.com \xEF\xBF\xBD"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto scan = system_scan::read_hosts(c.file, watch());
    EXPECT_EQ(scan.items, c.items);
    EXPECT_EQ(scan.count, c.count);
    // The limit is in characters. The cut item is 82 bytes long, because the ellipsis alone takes
    // three.
    for (const auto& item : scan.items) EXPECT_LE(text::char_count(item), 80u);
  }
}

TEST(SystemScan, TheCutItemIsEightyCharactersWithoutCuttingACharacter) {
  // Two-byte letters: a byte count would cut one in half.
  const std::string line = "203.0.113.7 youtube.com " + std::string(100, 'x') + "жжжжжжжжжж";
  // Here the cut falls among the two-byte letters. After 24 ASCII characters, 55 bytes would
  // remain of a 79-byte cut, which ends inside the 28th letter; counting characters keeps 55 whole
  // letters instead.
  const std::string wide = "203.0.113.7 youtube.com жжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжж";
  for (const std::string& l : {line, wide}) {
    const auto scan = system_scan::read_hosts(l, watch());
    // Has to stop the test on failure, because the next lines read items[0].
    ASSERT_EQ(scan.items.size(), 1u);
    EXPECT_EQ(text::char_count(scan.items[0]), 80u);
    EXPECT_TRUE(scan.items[0].ends_with("…"));
    EXPECT_TRUE(text::is_valid_utf8(scan.items[0]));
  }
}

// A subscription host adds exactly one name to the 40 built-in ones, and an empty host must count
// as no host, or an empty name would enter the list.
TEST(SystemScan, TheSubscriptionHostIsWatchedToo) {
  EXPECT_EQ(system_scan::watch_list(std::nullopt).size(), 40u);
  EXPECT_EQ(system_scan::watch_list("").size(), 40u);
  // Given in mixed case on purpose: the hosts line below is in lower case and still has to match.
  const auto with_host = system_scan::watch_list("Sub.Example.NET");
  ASSERT_EQ(with_host.size(), 41u);
  EXPECT_EQ(system_scan::read_hosts("1.2.3.4 sub.example.net\n", with_host).items,
            std::vector<std::string>{"1.2.3.4 sub.example.net"});
  // The same line without the added host yields no item, which proves that the match above came
  // from the subscription host and not from a built-in name.
  EXPECT_TRUE(system_scan::read_hosts("1.2.3.4 sub.example.net\n", watch()).items.empty());
}

TEST(SystemScan, HostsAreReadUpToTheCap) {
  std::string file(system_scan::kHostsReadCap - 15, '#');
  file += "\n1.2.3.4 youtube.com\n";  // crosses the cap: the name is cut
  // Lies wholly behind the cap. If it were read, t.me would appear in items and the count would be
  // 2.
  file += "1.2.3.4 t.me\n";
  const auto scan = system_scan::read_hosts(file, watch());
  EXPECT_TRUE(scan.items.empty());
  EXPECT_EQ(scan.count, 1u);
}

// A WinHTTP proxy is reported for the value 3 with a text that is not blank. The same proxy text
// with the value 1 gives nothing.
TEST(SystemScan, WinHttpVpnAndVariables) {
  EXPECT_EQ(system_scan::winhttp_finding(3, "proxy.corp:8080"),
            (SystemFinding{SystemFindingKind::winhttp_proxy, false, {"proxy.corp:8080"}, 1}));
  EXPECT_EQ(system_scan::winhttp_finding(3, "   "), std::nullopt);
  EXPECT_EQ(system_scan::winhttp_finding(1, "proxy.corp:8080"), std::nullopt);

  // The device type is compared without regard to case, so both "Work" entries qualify and merge
  // into one item. "Home" has another type, and the entry without a name is left out because there
  // would be nothing to show.
  const std::vector<system_scan::RasEntry> ras = {{"Work", "VPN"}, {"Home", "PPPoE"}, {"", "vpn"}, {"Work", "vpn"}};
  EXPECT_EQ(system_scan::vpn_finding(ras), (SystemFinding{SystemFindingKind::vpn_connection, true, {"Work"}, 1}));

  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> environment;
    std::vector<std::string> names;
  };
  // Names are compared whole and without regard to case, so "https_proxy_x" and "no_proxy" do not
  // match. They are reported as written, once each, in byte order: "HTTPS_PROXY" comes before
  // "http_proxy" because 'H' is 0x48 and 'h' is 0x68. A blank value means the variable is not in
  // use.
  const Case cases[] = {
      {"empty value", {{"HTTPS_PROXY", ""}}, {}},
      {"blank value", {{"http_proxy", " \t"}}, {}},
      {"two, byte order, as written", {{"http_proxy", "x"}, {"HTTPS_PROXY", "y"}}, {"HTTPS_PROXY", "http_proxy"}},
      {"all_proxy", {{"All_Proxy", "socks5://x"}}, {"All_Proxy"}},
      {"others", {{"no_proxy", "x"}, {"PROXY", "y"}, {"https_proxy_x", "z"}}, {}},
      {"repeated", {{"https_proxy", "a"}, {"https_proxy", "b"}}, {"https_proxy"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(system_scan::proxy_variables(c.environment), c.names);
  }
}

// Severe findings move to the front. "Work" is fourth in the input and ends up second, while the
// other findings keep the order they were given in.
TEST(SystemScan, OrderAndRepairs) {
  std::vector<SystemFinding> findings = {
      {SystemFindingKind::security, true, {"Dr.Web"}, 1},
      {SystemFindingKind::security, false, {"ESET"}, 1},
      {SystemFindingKind::hosts, false, {"x"}, 1},
      {SystemFindingKind::vpn_connection, true, {"Work"}, 1},
      {SystemFindingKind::proxy_env, false, {"https_proxy"}, 1},
  };
  // Sorts in place, so the order must be read after this call.
  system_scan::order_findings(findings);
  std::vector<std::string> order;
  for (const auto& f : findings) order.push_back(f.items[0]);
  EXPECT_EQ(order, (std::vector<std::string>{"Dr.Web", "Work", "ESET", "x", "https_proxy"}));

  // The proxy reset is offered when the flag is set, and then it goes second, not at the end. The
  // sequence matters because the report writes it unchanged.
  EXPECT_EQ(system_scan::offered_repairs(false),
            (std::vector{RepairFix::dns_flush, RepairFix::time_resync, RepairFix::winsock_reset}));
  EXPECT_EQ(system_scan::offered_repairs(true), (std::vector{RepairFix::dns_flush, RepairFix::winhttp_proxy_reset,
                                                             RepairFix::time_resync, RepairFix::winsock_reset}));
}

// Pins the exact text: key order, empty lists written as [] and not left out, and quotes inside an
// item escaped. The count of 20 beside a single item shows that it is written from its own field.
TEST(SystemScan, TheReportsJson) {
  EXPECT_EQ(system_scan::write_report({{}, system_scan::offered_repairs(false)}),
            R"({"findings":[],"repairs":["dns_flush","time_resync","winsock_reset"]})");
  EXPECT_EQ(system_scan::write_report({{{SystemFindingKind::hosts, false, {"a \"b\""}, 20}}, {}}),
            R"({"findings":[{"kind":"hosts","severe":false,"items":["a \"b\""],"count":20}],"repairs":[]})");
}

}  // namespace
