// The built q58-service as a process: its exit codes and texts, and its life under the service
// manager's supervisor on a temporary drive and platform root.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/windows_paths.hpp"
#include "platform/ipc/pipe.hpp"
#include "platform/ipc/service_channel.hpp"
#include "platform/ipc/service_manager.hpp"
#include "platform/ipc/service_supervisor.hpp"
#include "platform/system/registry.hpp"
#include "platform/system/spawn.hpp"
#include "platform/system/user_sid.hpp"
#include "platform/system/wininet.hpp"
#include "support/bounded_read.hpp"
#include "support/env_var.hpp"
#include "support/paths.hpp"
#include "support/real_limit.hpp"
#include "support/temp_dir.hpp"

namespace {

// A failed spawn returns this with its defaults, code 0 and empty texts, so the code alone does
// not prove that the program ran; run_program has by then already recorded the failure.
struct Finished {
  std::uint32_t code = 0;
  std::string out;
  std::string err;
};

// Reads the descriptor to its end into `text`; false when the end did not come by `deadline`.
bool drain(int fd, std::chrono::steady_clock::time_point deadline, std::string& text) {
  char block[4096];
  bool ended = false;
  for (;;) {
    // Worked out anew on each turn, so that neither many small reads nor interrupted calls can
    // push the end past the deadline.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd ready{fd, POLLIN, 0};
    // A negative timeout would make poll wait without end, so a deadline already passed is turned
    // into the same 0 as a timeout. With less than a millisecond left the cast gives 0 as well.
    const int polled = left > 0 ? ::poll(&ready, 1, static_cast<int>(left)) : 0;
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) break;
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the output. A read error is counted as the end too, so false comes back
    // only when time ran out or poll itself failed.
    if (n <= 0) {
      ended = true;
      break;
    }
    text.append(block, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The descriptor is closed on every way out of the loop; a caller hands it over and must not
  // close it again.
  return ended;
}

// Both pipes are read at the same time, standard error on a second thread and standard output on
// this one. Read one after the other, a program that fills the second pipe would block on its
// write while the test waits for the first to end.
Finished run_program(const std::string& program, std::vector<std::string> args, std::string argv0 = "") {
  platform::Launcher launcher;
  platform::SpawnCommand command;
  command.program = program;
  command.args = std::move(args);
  if (!argv0.empty()) command.argv0 = argv0;
  auto child = launcher.spawn(command);
  EXPECT_TRUE(child);
  if (!child) return {};
  Finished f;
  // The program, or a process that kept its output open, may hang: the real limit bounds both.
  const auto deadline = std::chrono::steady_clock::now() + test_support::kRealLimit;
  // Written by the thread and read here only after join, so it needs no lock; the same holds for
  // f.err.
  bool err_ended = false;
  std::thread err([&] { err_ended = drain(child->take_stderr(), deadline, f.err); });
  const bool out_ended = drain(child->take_stdout(), deadline, f.out);
  err.join();
  // Killed before the wait below, which could otherwise block on a program that hangs. The test
  // goes on with whatever output was collected.
  if (!out_ended || !err_ended) {
    ADD_FAILURE() << program << ": its output did not end within the real-time limit";
    child->kill();
  }
  // 255 stands for a wait that gave no exit code; the tests here expect 0 or 1, so it cannot pass
  // for a real result.
  f.code = child->wait().value_or(255);
  return f;
}

// Compared byte for byte, line end included, so a change to the program's usage text has to be
// made here as well.
const std::string kUsage =
    "usage: q58-service install --sid <SID> | uninstall | run | console [--sid <SID>] | restore | repair <code>\n";

TEST(ServiceProgram, AnswersOnStandardErrorWithExitCodeOne) {
  test_support::TempDir dir;
  test_support::EnvVar root("Q58_PLATFORM_ROOT", dir.path().string());
  // The channel variable gets no value, so a typed `run` finds no service manager to answer to and
  // fails in the dispatcher.
  test_support::EnvVar channel("Q58_SCM_CHANNEL", std::nullopt);
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::string err;
  };
  // Command names are matched with their case, so `Install` gets the general usage, while a known
  // command that lacks its argument gets a usage line of its own.
  const Case cases[] = {
      {"no argument", {}, kUsage},
      {"wrong case", {"Install"}, kUsage},
      {"run typed in a console", {"run"}, "service dispatcher: IO error in winapi call\n"},
      {"repair without code", {"repair"}, "usage: q58-service repair <code>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The usage names the program by its fixed name, whatever it was started as.
    const Finished f = run_program(test_support::service_program_path(), c.args, "Q58Setup.exe");
    EXPECT_EQ(f.code, 1u);
    EXPECT_EQ(f.err, c.err);
    EXPECT_EQ(f.out, "");
  }
}

// The program installed under a temporary drive's Program Files, run by an in-process supervisor.
class InstalledService : public ::testing::Test {
 protected:
  // The folder variables get no value, so those of the machine running the tests cannot decide
  // where the program looks. The program is copied under Program Files because install refuses any
  // other place, and copy_file throws if it cannot copy, which fails the test before its body
  // starts.
  InstalledService()
      : root_("Q58_PLATFORM_ROOT", (dir_ / "platform").string()),
        w6432_("ProgramW6432", std::nullopt),
        files_("ProgramFiles", std::nullopt),
        data_("ProgramData", std::nullopt),
        channel_("Q58_SCM_CHANNEL", std::nullopt) {
    std::filesystem::create_directories(dir_ / "drive/Program Files/Q58 VPN");
    std::filesystem::create_directories(dir_ / "drive/ProgramData");
    std::filesystem::copy_file(test_support::service_program_path(), exe());
  }

  std::filesystem::path exe() const { return dir_ / "drive/Program Files/Q58 VPN/q58-service.exe"; }
  std::filesystem::path root() const { return dir_ / "platform"; }
  std::filesystem::path drive() const { return dir_ / "drive"; }
  // The program's command line pointed at the test drive; install records it for the service.
  std::vector<std::string> on_drive(std::vector<std::string> args) const {
    // The option goes in front of the command word: `uninstall` becomes `--drive-root=<drive>
    // uninstall`. The list is taken by value, so the caller's own is not changed.
    args.insert(args.begin(), "--drive-root=" + drive().string());
    return args;
  }

  // Polls about every 10 ms for 3000 turns, some 30 seconds, and opens the service afresh each
  // time, so it may be called before the service exists. It sees only what a poll happens to
  // catch, so the awaited state should be one that lasts. Giving up is not fatal: the last status
  // seen is returned and the caller's own checks still run.
  platform::ServiceStatus wait_for(const std::function<bool(const platform::ServiceStatus&)>& done) {
    platform::FileServiceManager scm(root());
    platform::ServiceStatus last;
    for (int i = 0; i < 3000; ++i) {
      auto manager = scm.open_manager(platform::kScManagerConnect);
      auto service = scm.open_service(*manager, "Q58VpnService", platform::kServiceQueryStatus);
      if (service)
        if (auto s = scm.query_status_ex(*service)) {
          last = *s;
          if (done(last)) return last;
        }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the service never reached the awaited status; last state " << last.state;
    return last;
  }

  // Must stay the first member: root_ is initialised from its path, and since members are
  // destroyed in reverse order the folder outlives the variables that name it.
  test_support::TempDir dir_;
  test_support::EnvVar root_;
  test_support::EnvVar w6432_;
  test_support::EnvVar files_;
  test_support::EnvVar data_;
  test_support::EnvVar channel_;
};

TEST_F(InstalledService, InstallsRunsStopsAndRestartsAfterAFailedStartCheck) {
  // Started before the install, because install also starts the service and the supervisor is what
  // runs it.
  auto supervisor = platform::Supervisor::start(root(), drive());
  ASSERT_TRUE(supervisor);
  const std::string sid = "S-1-5-21-1004336348-1177238915-682003330-1001";
  const Finished installed = run_program(exe().string(), on_drive({"install", "--sid", sid}));
  ASSERT_EQ(installed.code, 0u) << installed.err;
  EXPECT_EQ(installed.out, "Q58VpnService installed and started\n");
  const auto running = wait_for([](const auto& s) { return s.state == platform::kServiceRunning; });
  // The whole mask is compared, so accepting one control more fails here just as dropping one
  // does. A running service has no operation pending, hence the zero hint on the next line.
  EXPECT_EQ(running.controls_accepted, 0x85u);
  EXPECT_EQ(running.wait_hint, 0u);

  platform::FileServiceManager scm(root());
  auto manager = scm.open_manager(platform::kScManagerConnect);
  // This handle is used to stop and start the service, so it asks for more than the query right
  // that wait_for needs.
  auto service = scm.open_service(*manager, "Q58VpnService", 0xF01FF);
  ASSERT_TRUE(service);
  ASSERT_TRUE(scm.control_service(*service, platform::kControlStop, 0, 0));
  // A requested stop ends equal to a default status, with no exit code left over; the default
  // state must therefore be the stopped one.
  EXPECT_EQ(wait_for([](const auto& s) { return s.state == platform::kServiceStopped; }), platform::ServiceStatus{});

  // Without the allowed SID the start check fails with code 2, and the failure actions start the
  // service again; with the value back, that start runs.
  platform::Registry registry(root() / "registry");
  auto key = platform::open_registry_key(registry, platform::RootKey::LocalMachine, R"(SOFTWARE\Q58 VPN\Service)",
                                         platform::kKeyAllAccess);
  ASSERT_TRUE(key);
  ASSERT_TRUE(platform::delete_registry_value(*key, "AllowedSid"));
  ASSERT_TRUE(scm.start_service(*service));
  // The exit code is part of the condition because the service is already stopped when the start
  // is requested; on the state alone the wait could return the earlier, orderly stop.
  const auto failed = wait_for([](const auto& s) { return s.state == platform::kServiceStopped && s.win32_exit_code; });
  // This general code tells the manager's clients that the service's own code is in the specific
  // field, here the 2.
  EXPECT_EQ(failed.win32_exit_code, platform::kErrorServiceSpecificError);
  EXPECT_EQ(failed.service_specific_exit_code, 2u);
  ASSERT_TRUE(platform::set_registry_string(*key, "AllowedSid", sid));
  // No start is requested after the value is written back, so reaching the running state shows
  // that the failure actions did it.
  wait_for([](const auto& s) { return s.state == platform::kServiceRunning; });

  const Finished removed = run_program(exe().string(), on_drive({"uninstall"}));
  EXPECT_EQ(removed.code, 0u) << removed.err;
  EXPECT_EQ(removed.out, "Q58VpnService removed\n");
  // The test's own handle to the service is still in scope, and the entry has to be gone all the
  // same.
  EXPECT_FALSE(platform::read_service_entry(root(), "Q58VpnService"));
}

// The privileged program takes its machine from its command line alone: a drive root in its
// environment leaves it on the machine's own drive, where its folder is no Program Files.
TEST_F(InstalledService, TheEnvironmentChoosesNoDrive) {
  test_support::EnvVar steered("Q58_DRIVE_ROOT", drive().string());
  // Run without on_drive, so the variable above is the only pointer to the test drive; the same
  // file installs in the other tests, where the option is given.
  const Finished installed = run_program(exe().string(), {"install", "--sid", "S-1-5-21-1-2-3-1001"});
  EXPECT_EQ(installed.code, 1u);
  EXPECT_TRUE(installed.err.ends_with(" is not under Program Files; the service must be installed per-machine\n"))
      << installed.err;
  EXPECT_FALSE(platform::read_service_entry(root(), "Q58VpnService"));
}

// One request line over the service's pipe and its answer, as the desktop program talks to it.
json::Value ask_service(const std::filesystem::path& root, const json::Value& request) {
  const auto socket = platform::pipe_socket_path(platform::kServicePipeName, root);
  // The service may start slowly on a busy machine; an answer that never comes ends the wait too.
  const auto limit = std::chrono::steady_clock::now() + test_support::kRealLimit;
  while (std::chrono::steady_clock::now() < limit) {
    // Each turn opens a new connection and sends the whole request again if the last one brought
    // no answer. A request passed here may thus be carried out twice and must bear that, as asking
    // for the status or setting the switch to a given value does.
    if (auto fd = platform::connect_unix_socket(socket)) {
      // The clock is looked at only between turns, so a service that accepts the connection and
      // stays silent would hold the loop in receive without this bound.
      test_support::limit_receives(*fd);
      platform::ChannelConnection pipe(*fd);
      if (pipe.send(request))
        if (auto answer = pipe.receive()) return *answer;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the service's pipe never answered " << request.dump();
  return {};
}

TEST_F(InstalledService, ShutdownKeepsOnlyAStrictKillSwitchForTheNextStart) {
  // This user's SID over a machine id of the test's own: a minimal root has no /etc/machine-id.
  std::ofstream(dir_ / "machine-id") << "0123456789abcdef0123456789abcdef\n";
  // This test talks over the pipe, so the SID it installs is that of the user running it; the
  // first test never opens the pipe and can use a fixed one.
  auto sid = platform::current_user_sid(dir_ / "machine-id");
  ASSERT_TRUE(sid);
  auto supervisor = platform::Supervisor::start(root(), drive());
  ASSERT_TRUE(supervisor);
  const Finished installed = run_program(exe().string(), on_drive({"install", "--sid", *sid}));
  ASSERT_EQ(installed.code, 0u) << installed.err;
  platform::FileServiceManager scm(root());
  auto manager = scm.open_manager(platform::kScManagerConnect);
  auto service = scm.open_service(*manager, "Q58VpnService", 0xF01FF);
  ASSERT_TRUE(service);

  // Both rounds use one installation. Each ends with a stop and a new start, which gives the next
  // round, or the uninstall after the last, a service started afresh.
  for (const bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "not strict");
    wait_for([](const auto& s) { return s.state == platform::kServiceRunning; });
    EXPECT_EQ(ask_service(root(), {{"cmd", "hello"}}).value("ok", false), true);
    const json::Value on = ask_service(root(), {{"cmd", "kill_switch"}, {"enabled", true}, {"strict", strict}});
    EXPECT_EQ(on, (json::Value{{"killSwitch", true}, {"ok", true}})) << on.dump();

    // Shutdown, not stop, is the control under test here: both end in the same default status, and
    // the difference shows only in what the next start finds.
    ASSERT_TRUE(scm.control_service(*service, platform::kControlShutdown, 0, 0));
    EXPECT_EQ(wait_for([](const auto& s) { return s.state == platform::kServiceStopped; }), platform::ServiceStatus{});
    ASSERT_TRUE(scm.start_service(*service));
    wait_for([](const auto& s) { return s.state == platform::kServiceRunning; });
    const json::Value status = ask_service(root(), {{"cmd", "status"}});
    // The fallback is the opposite of the expected value, so an absent field fails in both rounds:
    // with strict false it would read as true, with strict true as false.
    EXPECT_EQ(status.value("killSwitch", !strict), strict) << status.dump();
    EXPECT_EQ(status.value("strict", !strict), strict) << status.dump();

    ASSERT_TRUE(scm.control_service(*service, platform::kControlStop, 0, 0));
    wait_for([](const auto& s) { return s.state == platform::kServiceStopped; });
    ASSERT_TRUE(scm.start_service(*service));
  }
  const Finished removed = run_program(exe().string(), on_drive({"uninstall"}));
  EXPECT_EQ(removed.code, 0u) << removed.err;
}

TEST_F(InstalledService, RestoreGivesTheInternetBackThroughItsElevatedSelf) {
  test_support::EnvVar appdata("APPDATA", (dir_ / "appdata").string());
  // Pins the locale, since the program's messages are compared word for word below.
  test_support::EnvVar locale("LC_ALL", "C");
  // PowerShell's stand-in: the Hyper-V rules go without a word.
  const auto powershell = dir_ / "drive/Windows/System32/WindowsPowerShell/v1.0/powershell.exe";
  std::filesystem::create_directories(powershell.parent_path());
  // The temporary stream closes at the end of the statement, so the script is complete on disk
  // before the program runs it; the permissions on the next line add the execute bit it needs.
  std::ofstream(powershell) << "#!/bin/sh\nexit 0\n";
  std::filesystem::permissions(powershell, std::filesystem::perms::owner_all);

  auto registry = std::make_shared<platform::Registry>(root() / "registry");
  platform::Wininet wininet(registry);
  // The address is the one the marker below records, so the proxy set here and the one the marker
  // claims are the same.
  const platform::PerConnOption on[] = {{platform::kPerConnFlags, 3u},
                                        {platform::kPerConnProxyServer, std::string("127.0.0.1:10809")}};
  ASSERT_TRUE(wininet.set_options(on));
  const auto marker = dir_ / "appdata/com.q58game.vpn/run/sysproxy.owner";
  std::filesystem::create_directories(marker.parent_path());
  // With `previous` null no earlier proxy is on record, so the test expects no proxy server at all
  // after the restore.
  std::ofstream(marker) << R"({"server":"127.0.0.1:10809","pid":1,"previous":null})";
  const auto kill_switch = dir_ / "drive/ProgramData/Q58 VPN/run/killswitch.json";
  std::filesystem::create_directories(kill_switch.parent_path());
  // An empty object is enough to count as a block left behind: the expected text reports its
  // removal and the file must be gone.
  std::ofstream(kill_switch) << "{}";

  const Finished restored = run_program(exe().string(), on_drive({"restore"}));
  EXPECT_EQ(restored.code, 0u) << restored.err;
  // The report goes to standard error even when the command succeeds with code 0.
  EXPECT_EQ(restored.err,
            "[Q58 VPN — restore internet] The Q58 VPN system proxy has been removed.\n"
            "The kill switch block has been removed.\n\n"
            "If strict kill switch mode is on in the client, it will block the internet without VPN again on its next "
            "start — turn the mode off in settings.\n");
  // Read through the registry object opened before the run, though the change was made by another
  // process on the same folder.
  EXPECT_FALSE(platform::read_system_proxy_server(*registry));
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_FALSE(std::filesystem::exists(kill_switch));
}

}  // namespace
