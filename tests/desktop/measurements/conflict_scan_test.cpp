/*
 * Checks how other proxy clients and a foreign system proxy are found, and how they are ended or
 * switched off on request. Most tests feed a recorded process table and a registry kept in a
 * temporary directory to the scan, then compare what it reports. The resolve tests go on to check
 * what was attempted, what changed in the proxy settings and what was announced. The JSON form of
 * both answers is checked too, and the last test repeats detection and ending with real child
 * processes.
 */
#include "desktop/measurements/conflict_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/base/json/json.hpp"
#include "fakes/recorded_processes.hpp"
#include "platform/system/registry.hpp"
#include "platform/system/wininet.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace {

using fakes::RecordedProcesses;
using Process = RecordedProcesses::Process;
using Text = std::optional<std::string>;

// There is no separator at the end, so the cases can append "-old" or "2" to get a sibling folder,
// or "\\xray.exe" to get a file inside.
constexpr std::string_view kCores = "C:\\Program Files\\Q58 VPN\\cores";
// The pid that the recorded tables take as the program's own. A process with this pid must not be
// reported, whatever its name.
constexpr std::uint32_t kOwn = 1000;

// The same recorder serves as process table and as process access, so a test can list processes
// and afterwards ask that one object which pids somebody tried to end.
measurements::MachineProcesses machine_of(std::shared_ptr<RecordedProcesses> recorded) {
  return {.table = recorded, .processes = recorded, .resources = nullptr};
}

// Keeps the order and the spelling of the names, as the tests compare both. The parent pid is
// dropped and so is not checked by them.
std::vector<std::pair<std::uint32_t, std::string>> pids_and_names(const std::vector<platform::ProcessEntry>& entries) {
  std::vector<std::pair<std::uint32_t, std::string>> out;
  for (const auto& e : entries) out.emplace_back(e.pid, e.name);
  return out;
}

// A path is inside when the folder's text is followed by a separator and more text. For
// "cores2\\sing-box.exe" the prefix matches but the next character is "2", so it is outside.
// Either slash counts as a separator, the folder itself is not inside, a separator at the folder's
// end changes nothing, and an empty folder contains nothing.
TEST(ConflictScan, FolderRule) {
  struct Case {
    std::string_view path;
    std::string_view folder;
    bool inside;
  } cases[] = {
      {"C:\\Program Files\\Q58 VPN\\cores\\xray.exe", kCores, true},
      {"c:\\PROGRAM FILES\\q58 vpn\\CORES\\xray.exe", kCores, true},  // ASCII case does not count
      {"C:\\Program Files\\Q58 VPN\\cores/xray.exe", kCores, true},
      {"C:\\Program Files\\Q58 VPN\\cores\\bin\\sing-box.exe", kCores, true},
      // Another installation beside ours only begins with the folder's text.
      {"C:\\Program Files\\Q58 VPN\\cores-old\\xray.exe", kCores, false},
      {"C:\\Program Files\\Q58 VPN\\cores2\\sing-box.exe", kCores, false},
      {"C:\\Program Files\\Q58 VPN\\cores", kCores, false},
      {"C:\\Program Files\\Q58 VPN\\cores\\xray.exe", "C:\\Program Files\\Q58 VPN\\cores\\", true},
      {"/opt/q58/cores/xray.exe", "/opt/q58/cores", true},
      {"/opt/q58/xray.exe", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(measurements::inside_folder(c.path, c.folder), c.inside);
  }
}

// A process is reported when its whole name, in whatever letter case, is a known client's, and
// neither its pid nor its path marks it as our own. Pids are ours when they equal kOwn or stand in
// the ignored list, paths when they lie in the cores folder. An unreadable path does not excuse a
// process: it is still reported.
TEST(ConflictScan, WhichProcessesAreReported) {
  const std::string own_xray = std::string(kCores) + "\\xray.exe";
  struct Case {
    std::string_view name;
    std::vector<Process> processes;
    std::vector<std::uint32_t> ignored;
    // Listed in the order of the report, not of the pids: the comparison below fails on a wrong
    // order as well as on a wrong member.
    std::vector<std::pair<std::uint32_t, std::string>> expected;
  } cases[] = {
      {"an upper-case xray from another folder keeps its spelling",
       {{.pid = 7, .name = "XRAY.EXE", .path = "D:\\tools\\XRAY.EXE"}},
       {},
       {{7, "XRAY.EXE"}}},
      {"the program's own xray in the cores folder", {{.pid = 7, .name = "xray.exe", .path = own_xray}}, {}, {}},
      {"the own engine in another letter case",
       {{.pid = 7, .name = "xray.exe", .path = "c:\\program files\\q58 vpn\\CORES\\xray.exe"}},
       {},
       {}},
      {"an ignored id", {{.pid = 7, .name = "sing-box.exe", .path = "D:\\sb\\sing-box.exe"}}, {7}, {}},
      {"the program itself", {{.pid = kOwn, .name = "openvpn.exe", .path = "D:\\openvpn.exe"}}, {}, {}},
      {"a sibling folder of the cores folder",
       {{.pid = 7, .name = "xray.exe", .path = std::string(kCores) + "-old\\xray.exe"},
        {.pid = 8, .name = "sing-box.exe", .path = std::string(kCores) + "2\\sing-box.exe"}},
       {},
       {{8, "sing-box.exe"}, {7, "xray.exe"}}},
      {"a name that only contains a client's",
       {{.pid = 7, .name = "xray.exe.bak", .path = "D:\\xray.exe.bak"},
        {.pid = 8, .name = "myclash.exe", .path = "D:\\myclash.exe"}},
       {},
       {}},
      {"two instances, each with its id, side by side",
       {{.pid = 9, .name = "openvpn.exe", .path = "C:\\OpenVPN\\openvpn.exe"},
        {.pid = 4, .name = "clash.exe", .path = "C:\\clash.exe"},
        {.pid = 3, .name = "openvpn.exe", .path = "C:\\OpenVPN\\openvpn.exe"}},
       {},
       {{4, "clash.exe"}, {9, "openvpn.exe"}, {3, "openvpn.exe"}}},
      // Byte order of the lower-cased names: "-" sorts before "."; equal names keep the snapshot's order.
      {"sorted by lower-cased name, stable",
       {{.pid = 1, .name = "WinWS.exe", .path = "C:\\z\\WinWS.exe"},
        {.pid = 2, .name = "clash.exe", .path = "C:\\clash.exe"},
        {.pid = 3, .name = "Clash-Verge.exe", .path = "C:\\cv.exe"},
        {.pid = 4, .name = "winws.exe", .path = "C:\\y\\winws.exe"}},
       {},
       {{3, "Clash-Verge.exe"}, {2, "clash.exe"}, {1, "WinWS.exe"}, {4, "winws.exe"}}},
      {"a path that cannot be read proves nothing",
       {{.pid = 7, .name = "xray.exe", .path = std::nullopt}},
       {},
       {{7, "xray.exe"}}},
      {"the whole name of a long one",
       {{.pid = 7, .name = "verge-mihomo.exe", .path = std::nullopt}},
       {},
       {{7, "verge-mihomo.exe"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto recorded = std::make_shared<RecordedProcesses>(kOwn, c.processes);
    EXPECT_EQ(pids_and_names(measurements::detect_proxy_clients(machine_of(recorded), c.ignored, kCores)), c.expected);
  }
}

TEST(ConflictScan, EveryClientOfTheTableIsReported) {
  std::vector<Process> processes;
  std::uint32_t pid = 10;
  // Each entry gets a pid of its own and a path outside the cores folder, so the folder rule
  // cannot hide a name.
  for (const auto name : measurements::kConflictingClients)
    processes.push_back({.pid = pid++, .name = std::string(name), .path = "D:\\other\\" + std::string(name)});
  const auto recorded = std::make_shared<RecordedProcesses>(kOwn, processes);
  // Only the number is compared, since the report is sorted by name and need not follow the
  // table's order.
  EXPECT_EQ(measurements::detect_proxy_clients(machine_of(recorded), {}, kCores).size(),
            measurements::kConflictingClients.size());
}

// One state of the registry and the answer expected for it. An absent enable or server means the
// value is not written at all; own is the proxy text of our connection, absent when there is none.
// In foreign, an empty text is a finding and differs from an absent one.
struct ProxyCase {
  std::string_view name;
  std::optional<std::uint32_t> enable;
  Text server;
  Text own;
  Text foreign;
};

// Gives each test a fresh registry directory. The order of the members matters: dir has to exist
// before registry is built on a path in it, and it is destroyed after registry.
class ConflictProxy : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  std::shared_ptr<const platform::Registry> registry = std::make_shared<const platform::Registry>(dir / "registry");
  std::shared_ptr<RecordedProcesses> recorded = std::make_shared<RecordedProcesses>(kOwn);

  // Both values are deleted first, so nothing of the previous case survives when enable or server
  // is absent. The results of the deletes are ignored because the values may not exist yet. A
  // failed ASSERT leaves only this helper, not the test that called it.
  void set_settings(std::optional<std::uint32_t> enable, const Text& server) {
    auto key = platform::create_registry_key(*registry, platform::RootKey::CurrentUser, platform::kInternetSettingsKey,
                                             platform::kKeyAllAccess);
    ASSERT_TRUE(key);
    (void)platform::delete_registry_value(*key, "ProxyEnable");
    (void)platform::delete_registry_value(*key, "ProxyServer");
    if (enable) ASSERT_TRUE(platform::set_registry_dword(*key, "ProxyEnable", *enable));
    if (server) ASSERT_TRUE(platform::set_registry_string(*key, "ProxyServer", *server));
  }
};

TEST_F(ConflictProxy, AForeignProxyIsAnySwitchedOnTextButOurOwn) {
  const ProxyCase cases[] = {
      {"ours while connected", 1, "127.0.0.1:10809", "127.0.0.1:10809", std::nullopt},
      {"the same text without a connection", 1, "127.0.0.1:10809", std::nullopt, "127.0.0.1:10809"},
      {"another port", 1, "127.0.0.1:10809", "127.0.0.1:10810", "127.0.0.1:10809"},
      {"switched off with a leftover server", 0, "10.0.0.1:3128", std::nullopt, std::nullopt},
      {"switched on with an empty server", 1, "", std::nullopt, ""},
      {"a per-scheme list naming our inbound", 1, "http=127.0.0.1:10809;https=127.0.0.1:10809", "127.0.0.1:10809",
       "http=127.0.0.1:10809;https=127.0.0.1:10809"},
      {"no values at all", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The scan reads the registry, so the settings have to be in place before it runs.
    set_settings(c.enable, c.server);
    const auto scan =
        measurements::scan_conflicts(machine_of(recorded), *registry, {.ignored_pids = {}, .own_proxy = c.own}, kCores);
    EXPECT_EQ(scan.foreign_proxy, c.foreign);
  }
}

// Adds a Wininet object on the registry of the base fixture, which is already built when this
// member is initialised. What a test writes through the registry is therefore what this object
// reads.
class ConflictResolve : public ConflictProxy {
 protected:
  std::shared_ptr<platform::Wininet> wininet = std::make_shared<platform::Wininet>(registry);

  // A foreign proxy as a user's other program leaves it: on, with its server and bypass texts.
  void set_foreign_proxy() {
    const std::array<platform::PerConnOption, 3> on{{{platform::kPerConnFlags, std::uint32_t{3}},
                                                     {platform::kPerConnProxyServer, Text("10.0.0.1:3128")},
                                                     {platform::kPerConnProxyBypass, Text("<local>")}}};
    // A second object on the same registry makes the change, so it does not come from the object
    // under test.
    platform::Wininet other(registry);
    ASSERT_TRUE(platform::apply_wininet_proxy_options(other, on));
  }
  // Reads the current settings back. The option ids in the array say what to query, and the values
  // beside them are only placeholders for the query to fill. Callers rely on the positions: 0 is
  // the flags, 1 the server, 2 the bypass text. The check is an EXPECT because ASSERT cannot be
  // used in a function that returns a value.
  std::array<platform::PerConnOption, 3> lan() {
    std::array<platform::PerConnOption, 3> options{{{platform::kPerConnFlags, std::uint32_t{0}},
                                                    {platform::kPerConnProxyServer, std::nullopt},
                                                    {platform::kPerConnProxyBypass, std::nullopt}}};
    EXPECT_TRUE(wininet->query_options(options));
    return options;
  }
};

// A requested pid is only a wish: it is ended when a scan made at that moment reports it. Pids
// that are gone, ignored, in the cores folder or of another program are passed over and appear
// neither in killed nor in failed. A reported process that was not requested is left alone.
TEST_F(ConflictResolve, EndsOnlyWhatTheNewScanReports) {
  // The failure text is built from both fields: the message, then the code as "(os error 1)".
  const platform::SysError denied{.code = 1, .message = "Operation not permitted"};
  struct Case {
    std::string_view name;
    std::vector<Process> processes;
    std::vector<std::uint32_t> ignored;
    std::vector<std::uint32_t> kill;
    std::vector<std::string> killed;
    std::vector<std::pair<std::string, std::string>> failed;
    // The pids somebody tried to end, in the order of the scan and not of the request. In the last
    // case 5, 6, 7 are requested, but sorting by name gives clash (6), openvpn (7), winws (5). The
    // refusal for 7 does not stop 5 from being tried.
    std::vector<std::uint32_t> attempts;
  } cases[] = {
      {"a pid that is gone", {{.pid = 7, .name = "openvpn.exe", .path = "C:\\o.exe"}}, {}, {8}, {}, {}, {}},
      {"the own engine's pid", {{.pid = 7, .name = "xray.exe", .path = "C:\\x.exe"}}, {7}, {7}, {}, {}, {}},
      {"the own engine in the cores folder",
       {{.pid = 7, .name = "xray.exe", .path = std::string(kCores) + "\\xray.exe"}},
       {},
       {7},
       {},
       {},
       {}},
      {"another program's pid", {{.pid = 7, .name = "notepad.exe", .path = "C:\\n.exe"}}, {}, {7}, {}, {}, {}},
      {"a detected process",
       {{.pid = 7, .name = "openvpn.exe", .path = "C:\\o.exe"}},
       {},
       {7},
       {"openvpn.exe"},
       {},
       {7}},
      {"a detected process not asked for",
       {{.pid = 7, .name = "openvpn.exe", .path = "C:\\o.exe"}},
       {},
       {},
       {},
       {},
       {}},
      {"one that cannot be ended, the others still tried",
       {{.pid = 7, .name = "openvpn.exe", .path = "C:\\o.exe", .refuse_end = denied},
        {.pid = 5, .name = "winws.exe", .path = "C:\\w.exe"},
        {.pid = 6, .name = "clash.exe", .path = "C:\\c.exe"}},
       {},
       {5, 6, 7},
       {"clash.exe", "winws.exe"},
       {{"openvpn.exe", "Operation not permitted (os error 1)"}},
       {6, 7, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto processes = std::make_shared<RecordedProcesses>(kOwn, c.processes);
    // The last argument leaves the proxy alone, so proxy_disabled has to stay false in each case.
    const auto resolution = measurements::resolve_conflicts(
        machine_of(processes), *wininet, {.ignored_pids = c.ignored, .own_proxy = std::nullopt}, kCores, c.kill, false);
    EXPECT_EQ(resolution.killed, c.killed);
    EXPECT_EQ(resolution.failed, c.failed);
    EXPECT_FALSE(resolution.proxy_disabled);
    // This catches an attempt on a process that should have been passed over, even if the
    // resolution does not mention it.
    EXPECT_EQ(processes->ended_attempts(), c.attempts);
  }
}

// The proxy is switched off only when it was asked for, a foreign one is found and the set
// succeeds. In the other cases the flags must stay as they were and nothing may be announced.
TEST_F(ConflictResolve, SwitchesAForeignProxyToDirectOnly) {
  struct Case {
    std::string_view name;
    bool foreign;
    bool disable;
    // The error with which setting the options fails; 0 lets it succeed.
    std::uint32_t refuse_set;
    bool disabled;
  } cases[] = {
      {"a foreign proxy switched off", true, true, 0, true},
      {"a refused set", true, true, 5, false},
      {"not asked to", true, false, 0, false},
      {"no foreign proxy", false, true, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case switched off and without a server, since the registry is shared by the
    // whole loop.
    set_settings(0, std::nullopt);
    if (c.foreign) set_foreign_proxy();
    // The faulty object is created after the foreign proxy has been set through another one, so
    // the refusal hits only the call under test. Being new, it also carries no announcements from
    // the case before.
    wininet = std::make_shared<platform::Wininet>(registry, platform::WininetFaults{.set = c.refuse_set});
    // Has to be read before resolving, as it is the reference for what must not change.
    const auto before = lan();
    const auto resolution = measurements::resolve_conflicts(machine_of(recorded), *wininet, {}, kCores, {}, c.disable);
    EXPECT_EQ(resolution.proxy_disabled, c.disabled);
    const auto after = lan();
    // Switched off: the flags say direct and nothing else; otherwise untouched.
    const platform::PerConnOption direct{platform::kPerConnFlags, platform::kProxyTypeDirect};
    EXPECT_EQ(after[0], c.disabled ? direct : before[0]);
    // The server and bypass texts stay as they were.
    EXPECT_EQ(after[1], before[1]);
    EXPECT_EQ(after[2], before[2]);
    // The order counts: first that the settings changed, then the refresh. A refused set must
    // announce neither.
    const std::vector<std::uint32_t> announced =
        c.disabled
            ? std::vector<std::uint32_t>{platform::kInternetOptionSettingsChanged, platform::kInternetOptionRefresh}
            : std::vector<std::uint32_t>{};
    EXPECT_EQ(wininet->announcements(), announced);
    // The server text is still stored, yet it must no longer be read as the proxy in force.
    if (c.disabled) EXPECT_EQ(platform::read_system_proxy_server(*registry), std::nullopt);
  }
}

TEST(ConflictScan, Answers) {
  json::Writer report;
  // The parent pid is set here but must not show up in the JSON. The empty foreign proxy is
  // written as "", while the absent one in the next report becomes null.
  measurements::write_conflict_report(report, {.processes = {{.pid = 7, .parent = 1, .name = "openvpn.exe"},
                                                             {.pid = 9, .parent = 1, .name = "XRAY.EXE"}},
                                               .foreign_proxy = ""});
  EXPECT_EQ(report.take(),
            R"({"processes":[{"pid":7,"name":"openvpn.exe"},{"pid":9,"name":"XRAY.EXE"}],"foreignProxy":""})");
  json::Writer none;
  measurements::write_conflict_report(none, {});
  EXPECT_EQ(none.take(), R"({"processes":[],"foreignProxy":null})");
  json::Writer resolution;
  measurements::write_conflict_resolution(
      resolution,
      {.killed = {"openvpn.exe"}, .failed = {{"winws.exe", "Access is denied. (os error 5)"}}, .proxy_disabled = true});
  // The raw string needs its own delimiter x, because the text contains a closing bracket followed
  // by a quote, which would end a plain one. Each failure is written as a pair of name and
  // message.
  EXPECT_EQ(
      resolution.take(),
      R"x({"killed":["openvpn.exe"],"failed":[["winws.exe","Access is denied. (os error 5)"]],"proxyDisabled":true})x");
}

// Real processes: a copy of sleep started as openvpn.exe elsewhere and one as xray.exe inside a
// cores folder, seen through /proc and ended with a signal.
TEST(ConflictScan, RealProcessesThroughProc) {
  test_support::TempDir dir;
  std::filesystem::create_directories(dir / "elsewhere");
  std::filesystem::create_directories(dir / "cores");
  std::filesystem::create_directories(dir / "cores-old");
  // The copies differ in file name and folder, which is what detection goes by; the program inside
  // is the same harmless sleep.
  std::filesystem::copy_file("/bin/sleep", dir / "elsewhere" / "openvpn.exe");
  std::filesystem::copy_file("/bin/sleep", dir / "cores" / "xray.exe");
  std::filesystem::copy_file("/bin/sleep", dir / "cores-old" / "xray.exe");
  // Thirty seconds leave time for the checks, and a child that is not ended stops by itself.
  test_support::ChildProcess openvpn((dir / "elsewhere" / "openvpn.exe").string(), {"30"});
  test_support::ChildProcess own_xray((dir / "cores" / "xray.exe").string(), {"30"});
  test_support::ChildProcess old_xray((dir / "cores-old" / "xray.exe").string(), {"30"});
  // A child without a pid cannot be looked for, so the test stops here instead of failing later in
  // a confusing way.
  ASSERT_NE(openvpn.pid(), 0u);
  ASSERT_NE(own_xray.pid(), 0u);
  ASSERT_NE(old_xray.pid(), 0u);
  const auto machine = measurements::system_machine_processes(false);
  const std::string cores = (dir / "cores").string();

  // Other programs on the machine may run such names too: only our children are looked at.
  const auto ours = [&](const std::vector<platform::ProcessEntry>& found) {
    std::vector<std::pair<std::uint32_t, std::string>> out;
    for (const auto& e : found)
      if (e.pid == openvpn.pid() || e.pid == own_xray.pid() || e.pid == old_xray.pid()) out.emplace_back(e.pid, e.name);
    return out;
  };
  // own_xray is missing because it runs from the cores folder. old_xray is listed because
  // cores-old merely begins with the same text. The order comes from the names: openvpn before
  // xray.
  EXPECT_EQ(ours(measurements::detect_proxy_clients(machine, {}, cores)),
            (std::vector<std::pair<std::uint32_t, std::string>>{{openvpn.pid(), "openvpn.exe"},
                                                                {old_xray.pid(), "xray.exe"}}));

  const auto registry = std::make_shared<const platform::Registry>(dir / "registry");
  platform::Wininet wininet(registry);
  // The two survivors are spared for different reasons: own_xray is requested but not reported by
  // the scan, old_xray is reported but not requested.
  const std::vector<std::uint32_t> kill{openvpn.pid(), own_xray.pid()};
  // Switching the proxy off is requested too, but nothing was written to this registry, so there
  // is no foreign proxy and nothing to announce.
  const auto resolution = measurements::resolve_conflicts(machine, wininet, {}, cores, kill, true);
  EXPECT_EQ(resolution.killed, std::vector<std::string>{"openvpn.exe"});
  EXPECT_TRUE(resolution.failed.empty());
  EXPECT_FALSE(resolution.proxy_disabled);
  EXPECT_TRUE(wininet.announcements().empty());
  // An ended child stays in the process table until its parent has waited for it, so it is reaped
  // before asking whether it still runs.
  openvpn.reap();
  EXPECT_FALSE(openvpn.running());
  EXPECT_TRUE(own_xray.running());
  EXPECT_TRUE(old_xray.running());
}

}  // namespace
