/*
 * Checks how a service start brings the kill switch back from killswitch.json, and what follows
 * when that fails. restore_saved_kill_switch makes a single attempt: it returns nullopt when
 * nothing is left to retry, whether the record was applied, dropped or absent, and otherwise a
 * pending record with its epoch. restore_give_up takes that pair and retries until an attempt
 * works, the attempts run out or state_.kill_switch_epoch has moved on. The outcome is read from
 * the kill switch state, the Hyper-V requests and the exact log lines.
 */
#include "service/control/kill_switch_restore.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "service/kill_switch_fixture.hpp"

namespace {

using Strings = std::vector<std::string>;
using svc_state::SavedKillSwitch;

using test_support::address;
constexpr std::string_view kExample = test_support::kSavedKillSwitchExample;

class KillSwitchRestore : public test_support::KillSwitchService {};

TEST_F(KillSwitchRestore, AtServiceStart) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> file;  // none: no file
    // Compared with the saved tick: a tick above the uptime means an earlier boot, as with 5000
    // saved and 3000 now. Equal values count as this boot.
    std::int64_t uptime_ms;
    Strings log;
    bool kept;     // the file is still there, unchanged
    bool enabled;  // the kill switch is on afterwards
    // true asks for virtual machines to be blocked, false for them not to be. These cases expect
    // one request even when nothing is restored.
    std::vector<bool> hyperv;
  };
  // An earlier boot alone does not drop a record, since strict mode carries it over. Dropped and
  // unreadable records are also deleted, so kept is false for them.
  const Case cases[] = {
      {"no file", std::nullopt, 3000, {}, false, false, {false}},
      {"key given twice",
       R"({"allowLan":true,"allowLan":true,"allowDns":[],"strict":false})",
       3000,
       {"[service] kill switch state is unreadable, ignored."},
       false,
       false,
       {false}},
      {"not JSON", "\xff", 3000, {"[service] kill switch state is unreadable, ignored."}, false, false, {false}},
      {"earlier boot, not strict",
       kExample,
       3000,
       {"[service] kill switch from a previous boot dropped (strict mode is off)"},
       false,
       false,
       {false}},
      {"earlier boot, strict",
       R"({"allowLan":true,"allowDns":[],"strict":true,"clientExe":null,"tick":5000,"lanVpns":["radmin"]})",
       3000,
       {"[service] kill switch LAN VPN exceptions: radmin: not found",
        "[service] kill switch restored after service start (strict: true)"},
       true,
       true,
       {true}},
      {"this boot",
       kExample,
       5000,
       {"[service] kill switch LAN VPN exceptions: radmin: not found",
        "[service] kill switch restored after service start (strict: false)"},
       true,
       true,
       {true}},
      {"no tick counts as 0",
       R"({"allowLan":false,"allowDns":[],"strict":false})",
       0,
       {"[service] kill switch restored after service start (strict: false)"},
       true,
       true,
       {true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    std::filesystem::create_directories(dir / "ProgramData");
    // Each case gets a state of its own, so the log, the firewall and the kill switch start fresh;
    // paths, interfaces and services are taken from the fixture.
    svc_state::ServiceState state;
    test_support::give_program_facilities(state);
    state.paths = state_.paths;
    state.paths.machine.drive_root = dir.path();
    state.clock = std::make_shared<platform::ManualClock>(0, c.uptime_ms);
    platform::InProcessFirewall fw(dir.path());
    // fw is a local object that the shared_ptr must not delete, hence the empty deleter.
    state.firewall = std::shared_ptr<platform::Firewall>(&fw, [](auto*) {});
    state.interfaces = state_.interfaces;
    state.services = state_.services;
    std::vector<bool> hyperv;
    state.hyperv = std::make_shared<test_support::RecordingHyperV>(hyperv);
    const auto run = dir.path() / "ProgramData/Q58 VPN/run/killswitch.json";
    if (c.file) {
      std::filesystem::create_directories(run.parent_path());
      std::ofstream(run, std::ios::binary) << *c.file;
    }

    EXPECT_EQ(svc_control::restore_saved_kill_switch(state), std::nullopt);

    EXPECT_EQ(svc_state::snapshot_log_ring(state.events), c.log);
    EXPECT_EQ(std::filesystem::exists(run), c.kept);
    if (c.kept) {
      std::ifstream in(run, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), *c.file);
    }
    EXPECT_EQ(state.kill_switch.lock()->enabled, c.enabled);
    EXPECT_EQ(fw.filters().empty(), !c.enabled);
    EXPECT_EQ(hyperv, c.hyperv);
  }
}

TEST_F(KillSwitchRestore, AFileThatCannotBeReadIsLeftAlone) {
  // Reading a folder as a file fails, which is treated differently from unreadable content:
  // nothing is deleted or logged, though the Hyper-V request of false is still sent.
  std::filesystem::create_directories(run_file("killswitch.json"));  // a folder in its place
  EXPECT_EQ(svc_control::restore_saved_kill_switch(state_), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_directory(run_file("killswitch.json")));
  EXPECT_TRUE(log().empty());
  EXPECT_EQ(hyperv_, std::vector<bool>{false});
}

TEST_F(KillSwitchRestore, OnlyAPlainFileOfOurOwnIsRead) {
  // Left while the folder was open to others: what they name or wrote is not our state.
  static constexpr std::string_view kStrict = R"({"allowLan":false,"allowDns":[],"strict":true})";
  struct Case {
    std::string_view name;
    bool needs_root;
    std::function<void(const std::filesystem::path& file, const std::filesystem::path& elsewhere)> make;
  };
  const Case cases[] = {
      {"a link to another file", false,
       [](const auto& file, const auto& elsewhere) { std::filesystem::create_symlink(elsewhere, file); }},
      {"a file of another user", true,
       [](const auto& file, const auto&) {
         std::ofstream(file) << kStrict;
         ASSERT_EQ(::chown(file.c_str(), 4321, 4321), 0);
       }},
  };
  const auto elsewhere = dir_ / "elsewhere.json";
  // This text is strict and has no tick, so it would be restored at any uptime. A kill switch that
  // stays off therefore shows that the content was not used.
  std::ofstream(elsewhere) << kStrict;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Passes over this case alone, so the link case still counts when the test does not run as
    // root.
    if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a file away
    std::filesystem::create_directories(run_file(""));
    std::filesystem::remove(run_file("killswitch.json"));
    hyperv_.clear();
    c.make(run_file("killswitch.json"), elsewhere);
    EXPECT_EQ(svc_control::restore_saved_kill_switch(state_), std::nullopt);
    EXPECT_FALSE(state_.kill_switch.lock()->enabled);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(run_file("killswitch.json"))));
    EXPECT_TRUE(log().empty());
    EXPECT_EQ(hyperv_, std::vector<bool>{false});
  }
}

TEST_F(KillSwitchRestore, TheRecordIsCleanedBeforeItIsApplied) {
  const std::string client = std::string(test_support::kInstallDir) + R"(\tarvel_vpn.exe)";
  touch(client);
  // Has to be gone after the restore: a record whose client is refused clears the engine's client
  // instead of leaving the old one.
  state_.engine.lock()->client_exe = "stale";
  // Breaks several limits at once. Five different addresses empty the whole DNS list, the client
  // lies outside the install folder, and of the eleven names vmware is dropped, which leaves ten,
  // cut to the first eight.
  write_saved(
      R"({"allowLan":false,"allowDns":["192.0.2.1","192.0.2.2","192.0.2.3","192.0.2.4","192.0.2.5"],"strict":false,)"
      R"("clientExe":"C:\\Users\\x\\evil.exe","lanVpns":["vmware","radmin","hamachi","zerotier","tailscale",)"
      R"("radmin","hamachi","zerotier","tailscale","radmin","hamachi"]})");
  EXPECT_EQ(svc_control::restore_saved_kill_switch(state_), std::nullopt);
  EXPECT_EQ(state_.engine.lock()->client_exe, std::nullopt);
  {
    auto ks = state_.kill_switch.lock();
    EXPECT_TRUE(ks->allow_dns.empty());
    EXPECT_EQ(ks->lan_vpns.size(), 8u);
  }

  // The same cleaning, called directly. Equal addresses collapse into one, while repeated names
  // stay and count towards the eight: once vmware is gone, two rounds of four names fill the list,
  // and the last radmin and Radmin fall off.
  const SavedKillSwitch cleaned = svc_control::clean_saved_kill_switch(
      {.allow_dns = {address("192.0.2.1"), address("192.0.2.1")},
       .client_exe = client,
       .lan_vpns = {"vmware", "radmin", "hamachi", "zerotier", "tailscale", "radmin", "hamachi", "zerotier",
                    "tailscale", "radmin", "Radmin"}},
      state_.paths);
  EXPECT_EQ(cleaned.lan_vpns,
            (Strings{"radmin", "hamachi", "zerotier", "tailscale", "radmin", "hamachi", "zerotier", "tailscale"}));
  EXPECT_EQ(cleaned.allow_dns, std::vector<ip::Address>{address("192.0.2.1")});
  ASSERT_TRUE(cleaned.client_exe);
  EXPECT_TRUE(cleaned.client_exe->ends_with(R"(\tarvel_vpn.exe)")) << *cleaned.client_exe;

  // A client inside the install folder is kept and reaches the engine state.
  write_saved(svc_control::write_saved_kill_switch({.client_exe = client}));
  EXPECT_EQ(svc_control::restore_saved_kill_switch(state_), std::nullopt);
  EXPECT_EQ(state_.engine.lock()->client_exe, cleaned.client_exe);
}

TEST_F(KillSwitchRestore, AFailedRestoreIsRetriedEveryThreeSeconds) {
  write_saved(kExample);
  fw_.fail("FwpmEngineOpen0", 0x80320009, 3);
  auto pending = svc_control::restore_saved_kill_switch(state_);
  ASSERT_TRUE(pending);
  // The epoch belonging to the failed attempt; restore_give_up compares it with the current one to
  // notice a request made since.
  EXPECT_EQ(pending->epoch, 0u);
  EXPECT_EQ(pending->saved.lan_vpns, Strings{"radmin"});
  EXPECT_FALSE(state_.kill_switch.lock()->enabled);

  svc_control::restore_give_up(state_, *pending);
  // The start's attempt and two retries fail, the third retry succeeds.
  EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>(3, svc_control::kRestoreRetryDelay));
  EXPECT_TRUE(state_.kill_switch.lock()->enabled);
  EXPECT_EQ(log(), (Strings{"[service] kill switch restore failed: FwpmEngineOpen0: 0x80320009",
                            "[service] kill switch restore failed: FwpmEngineOpen0: 0x80320009",
                            "[service] kill switch restore failed: FwpmEngineOpen0: 0x80320009",
                            "[service] kill switch LAN VPN exceptions: radmin: not found",
                            "[service] kill switch restored after service start (strict: false)"}));
}

TEST_F(KillSwitchRestore, RetriesEndAfterTenFailures) {
  fw_.fail("FwpmEngineOpen0", 0x80320009);
  // No file was written here: the retries work from the record passed in.
  svc_control::restore_give_up(state_, {SavedKillSwitch{}, 0});
  EXPECT_EQ(sleeps_.size(), 10u);
  const Strings lines = log();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[service] kill switch restore failed: FwpmEngineOpen0: 0x80320009"),
            10);
  EXPECT_EQ(lines.back(), "[service] kill switch restore gave up, waiting for the client");
}

TEST_F(KillSwitchRestore, ARequestStopsTheRetries) {
  fw_.fail("FwpmEngineOpen0", 0x80320009);
  on_sleep_ = [this] {
    // Runs inside the second sleep. The first sleep led to one failed attempt; after this one the
    // epoch is 1 and no longer 0, so the loop ends without a second attempt and without the line
    // about giving up.
    if (sleeps_.size() == 2) ++state_.kill_switch_epoch;
  };
  svc_control::restore_give_up(state_, {SavedKillSwitch{}, 0});
  EXPECT_EQ(sleeps_.size(), 2u);
  EXPECT_EQ(log(), Strings{"[service] kill switch restore failed: FwpmEngineOpen0: 0x80320009"});

  // A raise before the thread's first attempt: no attempt at all.
  sleeps_.clear();
  on_sleep_ = nullptr;
  // The epoch is still 1 from above, so the 0 passed here is already out of date: one sleep, then
  // the end, and the log keeps its one earlier line.
  svc_control::restore_give_up(state_, {SavedKillSwitch{}, 0});
  EXPECT_EQ(sleeps_.size(), 1u);
  EXPECT_EQ(log().size(), 1u);
}

}  // namespace
