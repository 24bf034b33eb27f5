/*
 * Runs the verbs of the service program through run_command_line against the fixture's
 * environment, which has its own drive folder, registry, service table, clock and lists of
 * recorded output and calls. Refused command lines are checked for their exact message and for
 * leaving nothing behind. Install is checked by reading the registry key and the service entry
 * back, uninstall by what is left on the drive and in both tables. Until the last test starts a
 * supervisor, an accepted install gets as far as starting the service and fails there, with its
 * earlier steps already done.
 */
#include "service/server/verbs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/command_line.hpp"
#include "core/base/exe_names.hpp"
#include "platform/ipc/service_supervisor.hpp"
#include "service/verbs_fixture.hpp"

namespace {

using Args = std::vector<std::string>;
using test_support::kServiceExe;
using test_support::kUserSid;

class Verbs : public test_support::VerbsTest {
 protected:
  // Reads the SID back from the registry itself, not from anything install returns. A missing key
  // and a missing value both give no SID.
  std::optional<std::string> allowed_sid() {
    auto key = platform::open_registry_key(*env_.registry, platform::RootKey::LocalMachine, svc_server::kAllowedSidKey,
                                           platform::kKeyRead);
    if (!key) return std::nullopt;
    auto value = platform::read_registry_value(*key, "AllowedSid");
    if (!value) return std::nullopt;
    EXPECT_EQ(value->type, platform::kRegSz);
    // The stored string is UTF-16LE with a terminating null, whose two bytes are cut off first:
    // "S-1" is stored in 8 bytes and 6 are converted. Left in, the null would become part of the
    // text and the comparison would fail.
    return platform::utf16le_to_utf8(value->data.substr(0, value->data.size() - 2));
  }
  bool key_exists() {
    return platform::open_registry_key(*env_.registry, platform::RootKey::LocalMachine, svc_server::kAllowedSidKey,
                                       platform::kKeyRead)
        .has_value();
  }
  // Adds just the table entry, without the registry key or the start that install brings, for
  // tests that set the status themselves.
  platform::ServiceHandle register_service() {
    auto manager = services_->open_manager(platform::kScManagerConnect | platform::kScManagerCreateService);
    auto service =
        services_->create_service(*manager, "Q58VpnService", 0xF01FF, svc_server::service_registration(kServiceExe));
    EXPECT_TRUE(service);
    return *service;
  }
};

TEST_F(Verbs, UsageTexts) {
  const std::string usage =
      "usage: q58-service install --sid <SID> | uninstall | run | console [--sid <SID>] | restore | repair <code>";
  struct Case {
    std::string_view name;
    Args args;
    std::string error;
  };
  // Repair without a code gets its own short usage text; the other incomplete or unknown lines get
  // the full one. A refused repair code is echoed, but no more than 40 characters of it, which
  // bounds the message however long the argument is.
  const Case cases[] = {
      {"no argument", {}, usage},
      {"a verb in another case", {"Install"}, usage},
      {"an unknown verb", {"foo"}, usage},
      {"install without --sid", {"install"}, usage},
      {"--sid as the last argument", {"install", "--sid"}, usage},
      {"repair without a code", {"repair"}, "usage: q58-service repair <code>"},
      {"a code validation refuses", {"repair", "dns_flush"}, "repair: dns_flush"},
      {"a long code is cut to 40 characters", {"repair", std::string(50, 'x')}, "repair: " + std::string(40, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = svc_server::run_command_line(env_, c.args);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.error);
  }
  // Checked once after the loop, which covers all the cases: a single repair or output line from
  // one of them would still be in these lists.
  EXPECT_TRUE(repairs_.empty());
  EXPECT_TRUE(out_.empty());
}

TEST_F(Verbs, HandOversGetTheirArguments) {
  // What follows the repair code is ignored, so one repair is recorded.
  ASSERT_TRUE(svc_server::run_command_line(env_, Args{"repair", "winsock_reset", "ignored"}));
  EXPECT_EQ(repairs_, (std::vector{repair_fix::RepairFix::winsock_reset}));
  // The console takes the value unchecked: its server refuses what is not a user SID.
  ASSERT_TRUE(svc_server::run_command_line(env_, Args{"console", "--sid", " S-1-5-18 "}));
  ASSERT_TRUE(svc_server::run_command_line(env_, Args{"console"}));
  // A missing option arrives as no value, which the console can tell from a blank or odd one.
  EXPECT_EQ(console_sids_, (std::vector<std::optional<std::string>>{" S-1-5-18 ", std::nullopt}));
  ASSERT_TRUE(svc_server::run_command_line(env_, Args{"restore"}));
  ASSERT_TRUE(svc_server::run_command_line(env_, Args{"restore", "x", "--elevated"}));
  // The flag is found even behind an argument that means nothing to restore, so the second call
  // records true.
  EXPECT_EQ(restores_, (std::vector{false, true}));

  // The dispatcher's own text is kept, and the verb puts the failed step in front of it.
  dispatcher_error_ = std::string(svc_server::kWinapiError);
  EXPECT_EQ(svc_server::run_command_line(env_, Args{"run"}).error().message,
            "service dispatcher: IO error in winapi call");
}

TEST(SidOption, FirstSidValueAsTyped) {
  struct Case {
    Args args;
    std::optional<std::string> sid;
  };
  // The first exact --sid counts, and the argument after it is taken whatever it looks like, even
  // another --sid. If nothing follows, there is no SID, and a different letter case does not
  // match.
  const Case cases[] = {
      {{"install", "--sid", "S-1-5-21-1"}, "S-1-5-21-1"},
      {{"--sid", "x"}, "x"},  // the verb itself is looked at too
      {{"install", "--sid"}, std::nullopt},
      {{"install", "--sid", " S "}, " S "},  // not trimmed
      {{"install", "--SID", "S"}, std::nullopt},
      {{"install", "--sid", "a", "--sid", "b"}, "a"},
      {{"install", "--sid", "--sid"}, "--sid"},
  };
  for (const Case& c : cases) EXPECT_EQ(svc_server::sid_option(c.args), c.sid);
}

TEST_F(Verbs, InstallRefusesBeforeWritingAnything) {
  // This is the well-known SID of the LocalSystem account: well formed, but not a user's.
  auto refused = svc_server::run_command_line(env_, Args{"install", "--sid", "S-1-5-18"});
  EXPECT_EQ(refused.error().message, "not a user SID: S-1-5-18");
  exe_ = R"(C:\Users\u\x\q58-service.exe)";
  std::filesystem::create_directories(drive() / "Users/u/x");
  // Every user may write the drive's folder, whoever runs the test.
  std::filesystem::permissions(drive(), std::filesystem::perms::all);
  // The SID is a valid one now, so it is the folder of the program that gets the install refused.
  refused = svc_server::run_command_line(env_, Args{"install", "--sid", std::string(kUserSid)});
  if constexpr (exe_names::kWindows) {
    EXPECT_EQ(refused.error().message,
              R"(C:\Users\u\x is not under Program Files; the service must be installed per-machine)");
  } else {
    // Linux has no Program Files; the folder is not one only root can write either.
    EXPECT_TRUE(refused.error().message.starts_with((drive() / "Users/u/x").string() +
                                                    " is not in a folder only root can write ("))
        << refused.error().message;
    EXPECT_TRUE(refused.error().message.ends_with("; the service must be installed per-machine"));
  }
  // Looked at after both refusals: the SID and the folder are checked before the first write, so
  // neither leaves a key or a service entry.
  EXPECT_FALSE(key_exists());
  EXPECT_TRUE(platform::list_service_entries(root()).empty());
}

TEST_F(Verbs, InstallWritesTheWholeRegistration) {
  // No supervisor runs here, so only the start fails, after everything else is in place.
  auto result = svc_server::run_command_line(env_, Args{"install", "--sid", std::string(kUserSid)});
  // The start is the last step, so its failure still leaves the complete registration to inspect
  // below.
  EXPECT_EQ(result.error().message, "StartService: IO error in winapi call");
  EXPECT_EQ(allowed_sid(), std::string(kUserSid));

  auto entry = platform::read_service_entry(root(), "Q58VpnService");
  ASSERT_TRUE(entry);
  const platform::ServiceRegistration& r = entry->registration;
  EXPECT_EQ(r.display_name, "Q58 VPN Service");
  EXPECT_EQ(r.service_type, platform::kServiceWin32OwnProcess);
  EXPECT_EQ(r.start_type, platform::kServiceAutoStart);
  EXPECT_EQ(r.error_control, platform::kServiceErrorNormal);
  // The service's command line keeps the drive the installer was started on.
  EXPECT_EQ(command_line::split(r.binary_path_name),
            (command_line::Split{std::string(kServiceExe), {"--drive-root=" + drive().string(), "run"}}));
  // With no account named, Windows runs the service as LocalSystem.
  EXPECT_EQ(r.account, std::nullopt);
  // BFE is the Base Filtering Engine, the Windows service behind the filtering platform. The
  // dependency makes Windows start it first.
  EXPECT_EQ(r.dependencies, (Args{"BFE"}));
  EXPECT_EQ(entry->description, "Runs the Q58 VPN tunnel (TUN) and kill switch without administrator prompts.");
  // The first number is the reset period in seconds, so the failure count clears after a day
  // without a failure. The delays are in milliseconds: restarts come after 1, 5 and 30 seconds,
  // and Windows repeats the last one for further failures.
  const platform::FailureActions expected{
      86'400,
      std::nullopt,
      std::nullopt,
      {{platform::kActionRestart, 1'000}, {platform::kActionRestart, 5'000}, {platform::kActionRestart, 30'000}}};
  EXPECT_EQ(entry->failure_actions, expected);
  // Without this flag Windows runs the failure actions only when the process dies without
  // reporting stopped. With it, a stop reported with an error code also leads to a restart.
  EXPECT_TRUE(entry->failure_actions_on_non_crash);
  EXPECT_TRUE(out_.empty());
}

// Windows always has its ProgramData folder; the stand-in drive gets it from the install.
TEST_F(Verbs, InstallMakesTheDrivesProgramDataFolder) {
  if constexpr (exe_names::kWindows) GTEST_SKIP() << "Windows has it";
  // Removed first, so a folder found afterwards must come from the install. The result of the
  // install is dropped because its start step fails here, which is after the folder is made.
  std::filesystem::remove(drive() / "ProgramData");
  (void)svc_server::run_command_line(env_, Args{"install", "--sid", std::string(kUserSid)});
  ASSERT_TRUE(std::filesystem::is_directory(drive() / "ProgramData"));
  // The owner may write; others may read and enter but not add files.
  EXPECT_EQ(std::filesystem::status(drive() / "ProgramData").permissions(), std::filesystem::perms(0755));
}

TEST_F(Verbs, ServiceControlFailuresReadTheSameText) {
  test_support::EnvVar at("Q58_PLATFORM_ROOT", root().string());
  env_.services = std::make_shared<platform::FileServiceManager>(
      platform::FileServiceManager::for_platform_root({.fail_queries_with = platform::kErrorAccessDenied}));
  // Both verbs give up when they cannot open the service manager. The message names the step and
  // hints at elevation, while the denied code itself does not show.
  EXPECT_EQ(svc_server::run_command_line(env_, Args{"install", "--sid", std::string(kUserSid)}).error().message,
            "OpenSCManager (run elevated): IO error in winapi call");
  EXPECT_EQ(svc_server::run_command_line(env_, Args{"uninstall"}).error().message,
            "OpenSCManager (run elevated): IO error in winapi call");
}

TEST_F(Verbs, StopWaitGivesUpAfterTwentySecondsInQuarterSteps) {
  // The table says running and no supervisor answers the stop: the wait runs out.
  const auto service = register_service();
  ASSERT_TRUE(platform::store_service_status(root(), "Q58VpnService", {.state = platform::kServiceRunning, .pid = 42}));
  const std::int64_t start = clock_->monotonic_ms();
  svc_server::stop_service_and_wait(env_, service);
  // 80 sleeps of 250 ms make 20,000 ms. The sum can be exact because the fixture's clock moves
  // with the sleeps instead of with real time.
  EXPECT_EQ(clock_->monotonic_ms() - start, 20'000);
  EXPECT_EQ(sleeps_, 80);
  // A stopped service returns at once.
  ASSERT_TRUE(platform::store_service_status(root(), "Q58VpnService", {}));
  svc_server::stop_service_and_wait(env_, service);
  // The count still stands at 80, so the state was looked at before the first sleep.
  EXPECT_EQ(sleeps_, 80);
}

TEST_F(Verbs, UninstallWithoutServiceStillCleansUp) {
  // A failure to remove the Hyper-V rules is only a warning: the verb goes on, succeeds and prints
  // its closing line. The missing service is no error either.
  hyperv_error_ = "powershell exit 1: denied";
  auto result = svc_server::run_command_line(env_, Args{"uninstall"});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(out_, (Args{"Q58VpnService removed"}));
  EXPECT_EQ(err_, (Args{"warning: Hyper-V firewall rules were not removed: powershell exit 1: denied"}));
  // One call was made, with false, the value that asks for removal.
  EXPECT_EQ(hyperv_, (std::vector{false}));
}

TEST_F(Verbs, UninstallRemovesServiceKeyAndFolders) {
  // The install fails at its start step but leaves the entry and the key, which gives uninstall
  // something to delete.
  ASSERT_FALSE(svc_server::run_command_line(env_, Args{"install", "--sid", std::string(kUserSid)}));  // no supervisor
  const auto run = drive() / "ProgramData/Q58 VPN/run";
  std::filesystem::create_directories(run);
  for (const char* f : {"killswitch.json", "sing-box.json", "direct-dns-names.json"}) std::ofstream(run / f) << "{}";

  ASSERT_TRUE(svc_server::run_command_line(env_, Args{"uninstall"}));
  EXPECT_EQ(out_, (Args{"Q58VpnService removed"}));
  EXPECT_TRUE(err_.empty());
  EXPECT_FALSE(platform::read_service_entry(root(), "Q58VpnService"));
  EXPECT_FALSE(key_exists());
  EXPECT_FALSE(std::filesystem::exists(run));
  // The product folder goes too, because nothing is left in it once the run folder is removed.
  EXPECT_FALSE(std::filesystem::exists(run.parent_path()));

  // A product folder with something else in it stays.
  std::filesystem::create_directories(run);
  std::ofstream(run.parent_path() / "notes.txt") << "x";
  // By now there is neither a service nor a key, and uninstall still succeeds and clears the
  // folders. The note keeps the product folder from being empty, so that one stays.
  ASSERT_TRUE(svc_server::run_command_line(env_, Args{"uninstall"}));
  EXPECT_FALSE(std::filesystem::exists(run));
  EXPECT_TRUE(std::filesystem::exists(run.parent_path() / "notes.txt"));
}

TEST_F(Verbs, UninstallStopsAtARegistryKeyItCannotDelete) {
  // Creating the child creates the service key above it as well. A key that has a subkey cannot be
  // deleted by a plain delete, which fails with code 5, access denied.
  ASSERT_TRUE(platform::create_registry_key(*env_.registry, platform::RootKey::LocalMachine,
                                            std::string(svc_server::kAllowedSidKey) + R"(\Child)",
                                            platform::kKeyWrite));
  auto result = svc_server::run_command_line(env_, Args{"uninstall"});
  // The system's own text for the code, then the code.
  EXPECT_TRUE(result.error().message.starts_with(R"(HKLM\SOFTWARE\Q58 VPN\Service: Access is denied.)"))
      << result.error().message;
  EXPECT_TRUE(result.error().message.ends_with("(os error 5)")) << result.error().message;
  // Unlike the Hyper-V failure this one ends the verb, so the line that says the service was
  // removed is not printed.
  EXPECT_TRUE(out_.empty());
}

TEST(ServiceRegistration, TheCommandLineCarriesTheMachineBeforeTheVerb) {
  struct Case {
    std::string_view name;
    platform::MachineOptions machine;
    Args args;
  };
  const Case cases[] = {
      {"the machine itself", {}, {"run"}},
      // A blank in the folder stays inside its argument; the elevation mark is never recorded.
      {"a test drive and system directory",
       {.drive_root = "/tmp/a drive", .system_directory = R"(D:\OS\Sys)", .elevated_start = true},
       {"--drive-root=/tmp/a drive", R"(--system-directory=D:\OS\Sys)", "run"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = svc_server::service_registration(kServiceExe, c.machine);
    // Splitting undoes the quoting, so the comparison is on the arguments the started service
    // would see. Options left unset add nothing, which leaves the bare verb for the machine
    // itself.
    EXPECT_EQ(command_line::split(r.binary_path_name), (command_line::Split{std::string(kServiceExe), c.args}));
  }
}

TEST_F(Verbs, InstallOverARunningServiceStopsReconfiguresAndStartsIt) {
  // A script takes the place of the service program. It notes its starts and the controls it
  // receives in files beside itself, which are read further down.
  const auto exe = test_support::install_script_service(drive());
  auto supervisor = platform::Supervisor::start(root(), drive());
  ASSERT_TRUE(supervisor);
  // The stop wait runs on the real clock here: the script stops within a few steps.
  env_.clock = std::make_shared<platform::SystemClock>();
  // The sleeper is bound to a clock when it is made, so it is replaced together with the clock.
  // Otherwise the wait would measure time on one clock and sleep on another.
  env_.sleep = std::make_shared<svc_base::ClockSleeper>(env_.clock);

  ASSERT_TRUE(svc_server::run_command_line(env_, Args{"install", "--sid", std::string(kUserSid)}));
  EXPECT_EQ(out_, (Args{"Q58VpnService installed and started"}));
  // A service still starting takes no stop; the second install comes once it runs.
  for (int i = 0; i < 2000; ++i) {
    // Polls for up to 2000 steps of 10 ms, about 20 seconds. If the service is not running by
    // then, the test goes on and the checks on the files decide.
    auto entry = platform::read_service_entry(root(), "Q58VpnService");
    if (entry && entry->status.state == platform::kServiceRunning) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string other_sid = "S-1-5-21-1-2-3-1002";
  ASSERT_TRUE(svc_server::run_command_line(env_, Args{"install", "--sid", other_sid}));
  // The second install replaces the SID of the first instead of keeping it.
  EXPECT_EQ(allowed_sid(), other_sid);

  // A file that does not exist yet reads as an empty list, so this can be called before the script
  // has written anything.
  auto lines = [&](const char* name) {
    std::ifstream in(exe.parent_path() / name);
    Args out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  // One stop in all, sent by the second install. The first found no running service, so it had
  // nothing to stop.
  EXPECT_EQ(lines("controls"), (Args{"1"}));
  // Install can return before the new process has written its line, so the second start is waited
  // for.
  for (int i = 0; i < 2000 && lines("starts").size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string start = "--drive-root=" + drive().string() + " run";
  // Both starts carry the same arguments: installing over the service keeps the drive in its
  // command line.
  EXPECT_EQ(lines("starts"), (Args{start, start}));
}

}  // namespace
