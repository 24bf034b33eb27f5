/*
 * Runs the system check against a simulated machine and pins down what it reports. A test fills
 * the machine with services, files, environment variables, a hosts file, proxy settings or
 * connections, takes an environment from it with env(), and passes that to run_system_check.
 * Results are compared either as the exact serialized report, which also covers the suggested
 * repairs, or as the list of findings alone. Tests that change the machine midway ask for a new
 * environment before checking again.
 */
#include "desktop/measurements/system_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/system/registry.hpp"
#include "support/system_machine.hpp"

using platform::kServiceRunning;
using platform::kServiceStopped;
using system_scan::SystemFinding;
using system_scan::SystemFindingKind;

namespace {

// Compares the whole report as text, so key order, the order of repairs and the formatting are
// part of what these tests fix.
std::string scan(const system_check::SystemCheckEnv& env, std::optional<std::string> host = std::nullopt) {
  return system_scan::write_report(system_check::run_system_check(env, std::move(host)));
}

// Drops the repairs and passes no subscription host, for tests that care only about what was
// found.
std::vector<SystemFinding> findings(const system_check::SystemCheckEnv& env) {
  return system_check::run_system_check(env, std::nullopt).findings;
}

class SystemCheck : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each TEST_F, so state never leaks between tests, but
  // within one test everything added to the machine accumulates.
  test_support::SystemMachine machine;
};

TEST_F(SystemCheck, AnEmptyMachine) {
  // Three repairs are offered even when nothing was found.
  EXPECT_EQ(scan(machine.env()), R"({"findings":[],"repairs":["dns_flush","time_resync","winsock_reset"]})");
}

TEST_F(SystemCheck, ARunningKasperskyAndAProxyVariable) {
  machine.service("kavfs", kServiceRunning);
  machine.environment.emplace_back("https_proxy", "http://127.0.0.1:3128");
  // The proxy item is the variable's name; its value stays out of the report. Neither finding
  // changes the list of repairs.
  EXPECT_EQ(scan(machine.env()), R"({"findings":[{"kind":"security","severe":true,"items":["Kaspersky"],"count":1},)"
                                 R"({"kind":"proxy_env","severe":false,"items":["https_proxy"],"count":1}],)"
                                 R"("repairs":["dns_flush","time_resync","winsock_reset"]})");
}

TEST_F(SystemCheck, SecurityProductsAreRunningServicesOnly) {
  machine.service("AVP", kServiceRunning);
  machine.service("avp21.3", kServiceRunning);
  machine.service("klnagent", kServiceRunning);
  machine.service("avpx", kServiceRunning);
  machine.service("ekrn", kServiceStopped);
  // Several running services collapse into one finding with a count of 1, because the count is of
  // products, not services. "ekrn" yields a finding when it runs, as other tests show, so its
  // absence here comes from the stopped state.
  EXPECT_EQ(findings(machine.env()),
            (std::vector<SystemFinding>{{SystemFindingKind::security, true, {"Kaspersky"}, 1}}));
}

TEST_F(SystemCheck, TheEnumerationTakesEveryBatchUpToSixteenCalls) {
  machine.service("drweb", kServiceRunning);
  machine.service("ekrn", kServiceRunning);
  machine.service("kavfs", kServiceRunning);
  // One entry a call: three calls collect all three.
  EXPECT_EQ(findings(machine.env({.enum_batch = 1})).size(), 3u);
  // Sixteen services before "kavfs" in name order: the seventeenth call is never made.
  for (int i = 0; i < 14; ++i) machine.service("a" + std::to_string(10 + i), kServiceRunning);
  // "a10" to "a23" use up fourteen calls, then "drweb" and "ekrn" take the fifteenth and
  // sixteenth, so both are still reported.
  EXPECT_EQ(findings(machine.env({.enum_batch = 1})),
            (std::vector<SystemFinding>{{SystemFindingKind::security, true, {"Dr.Web"}, 1},
                                        {SystemFindingKind::security, false, {"ESET"}, 1}}));
  // The same seventeen services with the default batch size give all three findings again: the
  // limit is on calls, not on services.
  EXPECT_EQ(findings(machine.env()).size(), 3u);
}

TEST_F(SystemCheck, AManagerThatRefusesToOpenLeavesOutOnlyTheServiceFindings) {
  machine.service("kavfs", kServiceRunning);
  machine.service("zapret", kServiceRunning);
  machine.hosts("203.0.113.7 youtube.com\n");
  EXPECT_EQ(findings(machine.env({.fail_queries_with = platform::kErrorAccessDenied})),
            (std::vector<SystemFinding>{{SystemFindingKind::hosts, false, {"203.0.113.7 youtube.com"}, 1}}));
}

TEST_F(SystemCheck, DpiTools) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::uint32_t>> services;
    std::optional<SystemFinding> finding;
  };
  // The two 1.4 service names share one label, so having both still counts as 1. The finding turns
  // severe as soon as one matching service runs: in the last row "zapret" is stopped and "winws"
  // running, which gives true with a count of 2.
  const Case cases[] = {
      {"WinDivert14 stopped",
       {{"WinDivert14", kServiceStopped}},
       SystemFinding{SystemFindingKind::dpi, false, {"WinDivert 1.4"}, 1}},
      {"WinDivert1.4 running",
       {{"WinDivert1.4", kServiceRunning}},
       SystemFinding{SystemFindingKind::dpi, true, {"WinDivert 1.4"}, 1}},
      {"both 1.4 names",
       {{"WinDivert14", kServiceStopped}, {"WinDivert1.4", kServiceStopped}},
       SystemFinding{SystemFindingKind::dpi, false, {"WinDivert 1.4"}, 1}},
      {"zapret and winws",
       {{"zapret", kServiceStopped}, {"winws", kServiceRunning}},
       SystemFinding{SystemFindingKind::dpi, true, {"zapret", "zapret (winws)"}, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate machine for each row keeps the services of earlier rows out of later ones.
    test_support::SystemMachine fresh;
    for (const auto& [name, state] : c.services) fresh.service(name, state);
    const auto found = findings(fresh.env());
    // The emptiness test must come first, since found[0] is not valid on an empty vector. Only the
    // first finding is compared.
    EXPECT_EQ(found.empty() ? std::nullopt : std::optional(found[0]), c.finding);
  }
}

TEST_F(SystemCheck, DiscordInjectionFiles) {
  const std::string local(test_support::kLocalAppData);
  machine.write(local + R"(\Discord\app-1.0.9\version.dll)", "x");
  // The capital in "App-2" shows that the folder prefix matches regardless of case, while the
  // folder "other" below is passed over although it holds a version.dll.
  machine.write(local + R"(\DiscordCanary\App-2\drover.ini)", "x");
  machine.write(local + R"(\Discord\other\version.dll)", "x");
  // A version.dll that is a folder, and an app- folder that is a link to one with the files.
  std::filesystem::create_directories(machine.native(local + R"(\DiscordPTB\app-1\version.dll)"));
  machine.write(R"(C:\Elsewhere\version.dll)", "x");
  // The link's parent folder has to exist already; create_directories above made it. If the link
  // were followed, its version.dll would appear as a third item.
  std::filesystem::create_directory_symlink(machine.native(R"(C:\Elsewhere)"),
                                            machine.native(local + R"(\DiscordPTB\app-2)"));
  EXPECT_EQ(findings(machine.env()), (std::vector<SystemFinding>{{SystemFindingKind::drover,
                                                                  false,
                                                                  {local + R"(\Discord\app-1.0.9\version.dll)",
                                                                   local + R"(\DiscordCanary\App-2\drover.ini)"},
                                                                  2}}));
  // The files are still on disk, so this shows that the search finds its folders through
  // environment variables.
  machine.environment = {};
  EXPECT_TRUE(findings(machine.env()).empty());
}

TEST_F(SystemCheck, HostsFile) {
  machine.hosts("# hosts\n127.0.0.1 localhost\n203.0.113.7 youtube.com\n10.0.0.1 intranet.corp\n");
  // The count can exceed the listed items: of three entries, two are counted but only the watched
  // name is listed.
  EXPECT_EQ(findings(machine.env()),
            (std::vector<SystemFinding>{{SystemFindingKind::hosts, false, {"203.0.113.7 youtube.com"}, 2}}));
  // The subscription host is watched for that run only.
  machine.hosts("10.0.0.1 sub.example.net\n");
  EXPECT_TRUE(findings(machine.env()).empty());
  EXPECT_EQ(system_check::run_system_check(machine.env(), "sub.example.net").findings.size(), 1u);
  // Without a system directory there is no hosts file to read.
  auto env = machine.env();
  env.machine.system_directory = "";
  EXPECT_TRUE(system_check::run_system_check(env, "sub.example.net").findings.empty());
}

TEST_F(SystemCheck, AHostsFileBeyondTheCapIsReadUpToIt) {
  // The filler alone is as long as the cap, so the youtube.com line starts beyond it. The t.me
  // entry, placed in front, must still be found, which rules out discarding an oversized file
  // altogether.
  std::string big(system_scan::kHostsReadCap, '#');
  big += "\n203.0.113.7 youtube.com\n";
  machine.hosts("203.0.113.7 t.me\n" + big);
  EXPECT_EQ(findings(machine.env()),
            (std::vector<SystemFinding>{{SystemFindingKind::hosts, false, {"203.0.113.7 t.me"}, 1}}));
}

TEST_F(SystemCheck, WinHttpProxy) {
  ASSERT_TRUE(machine.network().set_default_proxy({.access_type = 3, .proxy = "proxy.corp:8080", .bypass = ""}));
  // The proxy finding adds its own repair, placed between the DNS flush and the time resync.
  EXPECT_EQ(scan(machine.env()),
            R"({"findings":[{"kind":"winhttp_proxy","severe":false,"items":["proxy.corp:8080"],"count":1}],)"
            R"("repairs":["dns_flush","winhttp_proxy_reset","time_resync","winsock_reset"]})");
  // A proxy made only of spaces counts as none, so both the finding and its repair disappear.
  ASSERT_TRUE(machine.network().set_default_proxy({.access_type = 3, .proxy = "   ", .bypass = ""}));
  EXPECT_EQ(scan(machine.env()), R"({"findings":[],"repairs":["dns_flush","time_resync","winsock_reset"]})");
  ASSERT_TRUE(machine.network().set_default_proxy({.access_type = 3, .proxy = "proxy.corp:8080", .bypass = ""}));
  // The proxy is set again first, so the missing finding and repair come from the winhttp option,
  // not from an absent setting.
  EXPECT_EQ(scan(machine.env({}, {.winhttp = 5})),
            R"({"findings":[],"repairs":["dns_flush","time_resync","winsock_reset"]})");
}

TEST_F(SystemCheck, VpnConnectionsAndTheOrder) {
  std::vector<platform::RasConnection> ras = {{"Office", "VPN"}, {"Home", "PPPoE"}};
  ASSERT_TRUE(machine.network().set_connections(ras));
  machine.service("ekrn", kServiceRunning);
  machine.service("drweb", kServiceRunning);
  machine.hosts("10.0.0.1 github.com\n");
  std::vector<std::string> order;
  for (const auto& f : findings(machine.env())) order.push_back(f.items[0]);
  // Findings are not grouped by kind: the severe security finding leads, the VPN comes next, and
  // the other security finding follows it. The PPPoE connection is not reported.
  EXPECT_EQ(order, (std::vector<std::string>{"Dr.Web", "Office", "ESET", "10.0.0.1 github.com"}));

  // This brings the list to eighteen connections, and the VPN finding then vanishes entirely,
  // "Office" included, instead of being cut short. The other findings keep their order.
  for (int i = 0; i < 16; ++i) ras.push_back({"Extra " + std::to_string(i), "vpn"});
  ASSERT_TRUE(machine.network().set_connections(ras));
  order.clear();
  for (const auto& f : findings(machine.env())) order.push_back(f.items[0]);
  EXPECT_EQ(order, (std::vector<std::string>{"Dr.Web", "ESET", "10.0.0.1 github.com"}));
}

TEST_F(SystemCheck, BrowsersComeBeforeTheVariables) {
  machine.write(std::string(test_support::kRoamingAppData) + R"(\Mozilla\Firefox\Profiles\a\prefs.js)",
                "user_pref(\"network.proxy.type\", 1);\n");
  machine.environment.emplace_back("HTTPS_PROXY", "");
  machine.environment.emplace_back("http_proxy", "x");
  machine.environment.emplace_back("HTTPS_PROXY", "y");
  // HTTPS_PROXY is present twice but listed once, so three entries give a count of 2. The browser
  // item names the preference, not its value.
  EXPECT_EQ(findings(machine.env()),
            (std::vector<SystemFinding>{{SystemFindingKind::browser_proxy, false, {"Firefox: network.proxy.type"}, 1},
                                        {SystemFindingKind::proxy_env, false, {"HTTPS_PROXY", "http_proxy"}, 2}}));
}

}  // namespace
