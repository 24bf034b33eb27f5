/*
 * Runs the whole program entry, app_run, with its outside effects replaced by recording hooks. A
 * call first looks for the one-shot switches, which wait if asked to, reclaim once and return
 * without a window. Other starts may take over from an older process, pass their arguments to a
 * running instance, load the toolkit, and only then build the framework, run set-up and enter the
 * loop. The fixture's set-up asks for the exit code at once so that the loop ends. Tests replace
 * single hooks before run() and then check the records, the exit code and the disk.
 */
#include "desktop/program/entry.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "desktop/program/launch_args.hpp"
#include "desktop/runtime/start_time.hpp"
#include "fakes/recording_entry.hpp"
#include "fakes/recording_reclaim.hpp"
#include "platform/base/clock.hpp"
#include "support/child_process.hpp"
#include "support/env_var.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::EnvVar;
using test_support::TempDir;
using Reclaims = std::vector<fakes::RecordingReclaim::Call>;
using Wait = std::pair<std::uint32_t, std::optional<std::chrono::milliseconds>>;

// Gives empty text when the file is missing, so a check for a log line fails cleanly if no log was
// written.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Entry with recording hooks: APPDATA in a temporary folder, the process facilities recorded
// (waits return at once unless a test lets them through), a set-up hook that asks the loop to end
// at once, and the panic hook in a slot of the test's own.
class Entry : public ::testing::Test {
 protected:
  // Initialised first, because the variable and the data path are built from it.
  TempDir dir;
  EnvVar appdata{"APPDATA", dir.path().string()};
  fs::path data = dir / "com.q58game.vpn";
  platform::Shell shell;
  panic::Slot slot;
  fakes::RecordingReclaim reclaim;

  // Held by the default terminate and wait hooks while they add to the two records below.
  std::mutex mutex;
  std::vector<Wait> waits;
  std::vector<std::uint32_t> terminated;
  std::shared_ptr<fakes::RecordingFramework> framework = std::make_shared<fakes::RecordingFramework>();
  std::shared_ptr<fakes::RecordingInstances> instances = std::make_shared<fakes::RecordingInstances>();
  runtime::StartTime start_time;
  // A reference into the fake framework, so framework has to be declared before it. Clearing it
  // clears the fake's own record.
  std::vector<program::Framework>& built = framework->built;
  std::vector<panic::Info> panics;
  int setups = 0;
  // What set-up asks the loop to end with. If it is empty, set-up makes no request and the loop is
  // not told to end.
  std::optional<int> exit_code = 0;
  std::shared_ptr<fakes::ScriptedProcesses> processes = std::make_shared<fakes::ScriptedProcesses>();
  program::EntryHooks hooks;

  Entry() {
    // These three are plain pointers to members of the fixture, which therefore has to outlive
    // each run.
    hooks.shell = &shell;
    hooks.panics = &slot;
    hooks.start_time = &start_time;
    hooks.framework = framework;
    hooks.instances = instances;
    hooks.invoke_handler = commands::invoke_handler;
    hooks.prepare_app = [](program::App&) {};
    hooks.reclaim = reclaim.fn();
    hooks.app_data_dir = program::app_data_dir;
    // The defaults keep a start uneventful: not elevated, the other process has a different path
    // so nothing is ended, and waits return without waiting.
    processes->on = {
        .elevated = [] { return false; },
        .own_executable_path = [] { return std::optional<std::string>("/opt/q58/tarvel_vpn"); },
        .image_path = [](std::uint32_t) { return std::optional<std::string>("/usr/bin/other"); },
        .terminate = [this](std::uint32_t pid) -> std::expected<void, platform::SysError> {
          std::lock_guard lock(mutex);
          terminated.push_back(pid);
          return {};
        },
        .alive = [](std::uint32_t) { return true; },
        .wait =
            [this](std::uint32_t pid, std::optional<std::chrono::milliseconds> limit) {
              std::lock_guard lock(mutex);
              waits.emplace_back(pid, limit);
            },
    };
    hooks.processes = processes;
    // The exit is requested while set-up runs, before the loop starts, and the loop meets it in
    // its queue.
    hooks.setup = [this](lib::AppHandle& app) -> std::expected<void, std::string> {
      ++setups;
      if (exit_code) app.request_exit(*exit_code);
      return {};
    };
  }

  // Each run installs the program's hook again: the slot starts from the recorder each time, as a
  // process starts from the standard hook.
  int run_with(const program::EntryHooks& h, std::vector<std::string> args) {
    slot.set([this](const panic::Info& info) { panics.push_back(info); });
    // The arguments include the program name in front, as a process receives them.
    args.insert(args.begin(), "tarvel_vpn.exe");
    return program::app_run(args, h);
  }
  int run(std::vector<std::string> args) { return run_with(hooks, std::move(args)); }
  // The program went on to the framework and its set-up.
  bool started_normally() const { return setups == 1 && built.size() == 1; }
};

}  // namespace

TEST_F(Entry, CommandLineModes) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::vector<Wait> waits;
    Reclaims reclaims;  // empty: a normal start
  };
  // A one-shot mode reclaims the run folder once and without force; force is what the panic hook
  // uses.
  const Reclaims once = {{dir / "com.q58game.vpn" / "run", false}};
  // An id is a decimal 32-bit number with an optional plus. 4294967295 is the largest that fits,
  // and 4294967296 is one too many. A switch whose id cannot be read counts as absent, so the
  // program starts normally instead of failing.
  const std::vector<Case> cases = {
      {.name = "clean-up", .args = {"--cleanup-proxy"}, .waits = {}, .reclaims = once},
      {.name = "watchdog with a plus",
       .args = {"--proxy-watchdog=+123"},
       .waits = {{123, std::nullopt}},
       .reclaims = once},
      {.name = "largest id",
       .args = {"--proxy-watchdog=4294967295"},
       .waits = {{4294967295u, std::nullopt}},
       .reclaims = once},
      // The order on the command line does not matter; the clean-up is looked at first.
      {.name = "clean-up beside a watchdog waits for nothing",
       .args = {"--proxy-watchdog=5", "--cleanup-proxy"},
       .waits = {},
       .reclaims = once},
      {.name = "first watchdog switch counts",
       .args = {"--proxy-watchdog=7", "--proxy-watchdog=8"},
       .waits = {{7, std::nullopt}},
       .reclaims = once},
      {.name = "empty", .args = {"--proxy-watchdog="}, .waits = {}, .reclaims = {}},
      {.name = "lone plus", .args = {"--proxy-watchdog=+"}, .waits = {}, .reclaims = {}},
      {.name = "negative", .args = {"--proxy-watchdog=-5"}, .waits = {}, .reclaims = {}},
      {.name = "trailing letter", .args = {"--proxy-watchdog=12a"}, .waits = {}, .reclaims = {}},
      {.name = "overflow", .args = {"--proxy-watchdog=4294967296"}, .waits = {}, .reclaims = {}},
      // Whole-argument match only.
      {.name = "clean-up with a value", .args = {"--cleanup-proxy=1"}, .waits = {}, .reclaims = {}},
      {.name = "clean-up in capitals", .args = {"--CLEANUP-PROXY"}, .waits = {}, .reclaims = {}},
      {.name = "no switch", .args = {}, .waits = {}, .reclaims = {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    waits.clear();
    built.clear();
    setups = 0;
    // A new recorder for each case, so that calls are counted from zero.
    fakes::RecordingReclaim fresh;
    reclaim = fresh;
    hooks.reclaim = reclaim.fn();
    // The registered identifier stays in the shell object, so a shared one would carry it over
    // from a normal start to the next case. The pointer set below holds for this iteration only.
    platform::Shell fresh_shell;
    hooks.shell = &fresh_shell;

    EXPECT_EQ(run(c.args), 0);
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(reclaim.calls(), c.reclaims);
    // Expecting a reclaim is what marks a case as one-shot: such a run must not reach the
    // framework or set-up.
    const bool one_shot = !c.reclaims.empty();
    EXPECT_EQ(started_normally(), !one_shot);
    // A one-shot process never registers its AppUserModelID.
    EXPECT_EQ(fresh_shell.app_user_model_id().has_value(), !one_shot);
  }
  // Nothing here opened the log.
  EXPECT_FALSE(fs::exists(data / "logs"));
}

TEST_F(Entry, AWatchdogOfNoProcessReclaimsOnceAndEndsWithoutALog) {
  // Uses the real wait, which must notice that the process does not exist. A wait without a limit
  // would otherwise hang the test.
  processes->on.wait = platform::wait_for_process;
  const auto pid = test_support::free_process_id();
  EXPECT_EQ(run({"--proxy-watchdog=" + std::to_string(pid)}), 0);
  EXPECT_EQ(reclaim.calls(), (Reclaims{{data / "run", false}}));
  EXPECT_FALSE(fs::exists(data / "logs"));
  EXPECT_EQ(setups, 0);
  EXPECT_EQ(shell.app_user_model_id(), std::nullopt);
}

TEST_F(Entry, AWatchdogEndsWhenItsProcessEnds) {
  processes->on.wait = platform::wait_for_process;
  // The child would run for 30 seconds, but the thread below ends it after about 30 ms. The
  // watchdog has no time limit, so only that end lets run() return.
  test_support::ChildProcess watched("/bin/sleep", {"30"});
  // Takes the id by value and leaves the child object to the main thread.
  std::thread ender([pid = watched.pid()] {
    std::this_thread::sleep_for(30ms);
    (void)platform::terminate_process(pid);
  });
  EXPECT_EQ(run({"--proxy-watchdog=" + std::to_string(watched.pid())}), 0);
  ender.join();
  EXPECT_FALSE(watched.running());
  EXPECT_EQ(reclaim.calls(), (Reclaims{{data / "run", false}}));
}

TEST_F(Entry, WithoutARoamingFolderTheOneShotModesDoNothing) {
  EnvVar no_appdata("APPDATA", std::nullopt);
  EnvVar no_config("XDG_CONFIG_HOME", std::nullopt);
  EnvVar no_home("HOME", std::nullopt);
  // There is no run folder to reclaim, yet the switch still ends the process with 0 and does not
  // fall through to a normal start.
  EXPECT_EQ(run({"--cleanup-proxy"}), 0);
  EXPECT_EQ(run({"--proxy-watchdog=9"}), 0);
  EXPECT_TRUE(reclaim.calls().empty());
  EXPECT_EQ(setups, 0);
}

TEST_F(Entry, ElevatedTheBrowserViewVariablesAreGoneBeforeAnythingElse) {
  for (bool elevated : {false, true}) {
    SCOPED_TRACE(elevated);
    // Held by pointer so that all the variables stay set until the end of the iteration.
    std::vector<std::unique_ptr<EnvVar>> vars;
    for (std::string_view name : program::kWebView2Variables)
      vars.push_back(std::make_unique<EnvVar>(std::string(name), "C:\\x"));
    // Shares the prefix but is not in the list, so it has to survive: variables are removed by
    // exact name.
    EnvVar other("WEBVIEW2_OTHER", "kept");
    processes->on.elevated = [elevated] { return elevated; };
    std::vector<bool> seen;  // per variable, at the first hook entry calls
    // The watchdog mode is used because its wait gives a point early in the run at which the
    // environment can be looked at.
    processes->on.wait = [&seen](std::uint32_t, std::optional<std::chrono::milliseconds>) {
      for (std::string_view name : program::kWebView2Variables)
        seen.push_back(std::getenv(std::string(name).c_str()) != nullptr);
    };
    EXPECT_EQ(run({"--proxy-watchdog=1"}), 0);
    // One entry for each of the five names: all false when elevated, all true when not.
    EXPECT_EQ(seen, std::vector<bool>(5, !elevated));
    EXPECT_STREQ(std::getenv("WEBVIEW2_OTHER"), "kept");
  }
}

TEST_F(Entry, TakeOverDecision) {
  struct Case {
    std::string_view name;
    std::optional<std::string> own;
    std::optional<std::string> theirs;
    // alive is what the system says after the first wait. terminate_fails makes the attempt fail,
    // and terminated is the expected successful end.
    bool alive;
    bool terminate_fails;
    bool terminated;
  };
  const std::vector<Case> cases = {
      {"same path", "/opt/q58/tarvel_vpn", "/opt/q58/tarvel_vpn", true, false, true},
      {"letter case differs", "/opt/Q58/Tarvel_VPN", "/opt/q58/tarvel_vpn", true, false, true},
      // Full Unicode lower-casing, not ASCII only.
      {"cyrillic case differs", "/opt/ПРОГРАММА/q58", "/opt/программа/q58", true, false, true},
      {"other executable", "/opt/q58/tarvel_vpn", "/usr/bin/sleep", true, false, false},
      // Only a positive match ends a process: after the wait the id may be anybody's.
      {"their path unreadable", "/opt/q58/tarvel_vpn", std::nullopt, true, false, false},
      {"own path unreadable", std::nullopt, "/opt/q58/tarvel_vpn", true, false, false},
      {"both unreadable", std::nullopt, std::nullopt, true, false, false},
      {"ended meanwhile", "/opt/q58/tarvel_vpn", "/opt/q58/tarvel_vpn", false, false, false},
      {"termination refused", "/opt/q58/tarvel_vpn", "/opt/q58/tarvel_vpn", true, true, false},
  };
  // Two different limits, so the record shows which wait was made: 30 s for the old process to
  // leave by itself, 5 s for it to go after being ended.
  hooks.takeover_wait = 30s;
  hooks.terminate_wait = 5s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    waits.clear();
    built.clear();
    setups = 0;
    std::vector<std::uint32_t> attempts;
    processes->on.own_executable_path = [&c] { return c.own; };
    processes->on.image_path = [&c](std::uint32_t pid) {
      // Only the process named on the command line may be looked up.
      EXPECT_EQ(pid, 4321u);
      return c.theirs;
    };
    processes->on.alive = [&c](std::uint32_t) { return c.alive; };
    // Records the attempt before it can fail, so a refused termination is told apart from one that
    // was never tried.
    processes->on.terminate = [&](std::uint32_t pid) -> std::expected<void, platform::SysError> {
      attempts.push_back(pid);
      if (c.terminate_fails) return std::unexpected(platform::errno_error(EPERM));
      return {};
    };

    EXPECT_EQ(run({"--relaunch-from=4321"}), 0);
    const bool tried = c.terminated || c.terminate_fails;
    EXPECT_EQ(attempts, tried ? std::vector<std::uint32_t>{4321} : std::vector<std::uint32_t>{});
    // With the same path the record is 4321 for 30 s, then 4321 for 5 s. After a refusal the
    // second wait is left out, since no end is to be expected.
    std::vector<Wait> expected_waits = {{4321, 30s}};
    if (c.terminated) expected_waits.emplace_back(4321, 5s);
    EXPECT_EQ(waits, expected_waits);
    // The start goes on in every case.
    EXPECT_TRUE(started_normally());
  }
  // Invalid ids skip the take-over.
  waits.clear();
  // A negative id cannot be read, so there is no process to wait for and the start goes on.
  EXPECT_EQ(run({"--relaunch-from=-1"}), 0);
  EXPECT_TRUE(waits.empty());
}

TEST_F(Entry, TakeOverOfRealProcesses) {
  // A copy of sleep in a folder whose name differs in letter case from what the own path says.
  fs::create_directories(dir / "Q58");
  const fs::path copy = dir / "Q58" / "Sleep";
  // The child is started from this copy, so the path the system reports for it ends in Q58/Sleep.
  fs::copy_file("/bin/sleep", copy);
  fs::permissions(copy, fs::perms::owner_all);
  // Spells the same path as q58/SLEEP. Only the temporary folder is made canonical, since the rest
  // does not exist under this spelling; that resolves links, as the system's own path for the
  // child does.
  const std::string own_upper = (fs::canonical(dir.path()) / "q58" / "SLEEP").string();

  // The real facilities, but never elevated.
  processes->on = {.elevated = [] { return false; },
                   .own_executable_path = platform::own_executable_path,
                   .image_path = platform::process_image_path,
                   .terminate = platform::terminate_process,
                   .alive = platform::process_alive,
                   .wait = platform::wait_for_process};
  // Much shorter than the child's 30 seconds, so the first wait runs out and the paths have to be
  // compared.
  hooks.takeover_wait = 20ms;
  hooks.terminate_wait = 5s;

  {
    SCOPED_TRACE("same executable, other letter case: ended");
    processes->on.own_executable_path = [&] { return std::optional(own_upper); };
    test_support::ChildProcess old(copy.string(), {"30"});
    ASSERT_NE(old.pid(), 0u);
    EXPECT_EQ(run({"--relaunch-from=" + std::to_string(old.pid())}), 0);
    EXPECT_FALSE(old.running());
    // Ended by a signal, so it was stopped by the take-over and did not finish by itself.
    EXPECT_TRUE(WIFSIGNALED(old.reap()));
  }
  {
    SCOPED_TRACE("another executable: left running");
    // Here the own path is the test program, which differs from /bin/sleep.
    processes->on.own_executable_path = platform::own_executable_path;
    test_support::ChildProcess other("/bin/sleep", {"30"});
    EXPECT_EQ(run({"--relaunch-from=" + std::to_string(other.pid())}), 0);
    EXPECT_TRUE(other.running());
  }
  {
    SCOPED_TRACE("unreadable path: nothing ended");
    // The child runs from the very copy that was ended above, but with neither path readable there
    // is no match: two missing paths do not count as equal.
    processes->on.own_executable_path = [] { return std::optional<std::string>(); };
    processes->on.image_path = [](std::uint32_t) { return std::optional<std::string>(); };
    test_support::ChildProcess other(copy.string(), {"30"});
    EXPECT_EQ(run({"--relaunch-from=" + std::to_string(other.pid())}), 0);
    EXPECT_TRUE(other.running());
  }
}

TEST_F(Entry, ANormalStartRegistersTheIdentifierAndRunsTheLoopToItsExitCode) {
  exit_code = 3;
  // Stays empty if the loop never comes to an end, which the comparison below would then show.
  std::optional<lib::ExitRequest> loop_exit;
  framework->after_loop = [&](program::App&, const lib::ExitRequest& exit) { loop_exit = exit; };
  // The code given to request_exit inside set-up becomes the return value of the program.
  EXPECT_EQ(run({"--minimized", "--connect"}), 3);
  EXPECT_EQ(shell.app_user_model_id(), "com.q58game.vpn");
  EXPECT_EQ(loop_exit, (lib::ExitRequest{.code = 3, .restart = false}));
  ASSERT_TRUE(start_time.started_at().has_value());
  // The start time has to be recorded during the run, so it cannot lie after the present.
  EXPECT_LE(*start_time.started_at(), platform::SystemClock().now_ms());
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0].config.identifier, "com.q58game.vpn");
  EXPECT_EQ(built[0].config.product_name, "Q58 VPN");
  EXPECT_TRUE(built[0].invoke_handler);
  EXPECT_TRUE(built[0].setup);
  EXPECT_TRUE(shell.message_boxes().empty());
}

TEST_F(Entry, TheConfigurationIsBuiltOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  // This runs on the thread that builds the configuration, so asking for the current thread's
  // attributes gives that thread's stack. If the query fails, stack stays 0 and the check fails.
  framework->config = [&stack] {
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
      ::pthread_attr_getstacksize(&attr, &stack);
      ::pthread_attr_destroy(&attr);
    }
    return program::default_app_config();
  };
  EXPECT_EQ(run({}), 0);
  // 8388608 is 8 × 1024 × 1024. At least is enough, since the system may round the size up.
  EXPECT_GE(stack, std::size_t{8388608});
  EXPECT_TRUE(started_normally());
}

TEST_F(Entry, ConfigurationFailuresArePanicsThatEndTheProcessWith101) {
  fs::create_directories(data / "logs");
  struct Case {
    std::string_view name;
    // Gets the case's own copy of the hooks and its own framework, and breaks one of them.
    std::function<void(program::EntryHooks&, fakes::RecordingFramework&)> fault;
    std::string message;
  };
  // The first case asks for a stack of 2^60 bytes, which no thread can get. A returned error gets
  // the prefix configuration:, while the text of an exception is passed on as it is.
  const std::vector<Case> cases = {
      {"no thread",
       [](program::EntryHooks& h, fakes::RecordingFramework&) { h.config_stack_size = std::size_t{1} << 60; },
       "unable to create thread with 8MiB stack"},
      {"an error",
       [](program::EntryHooks&, fakes::RecordingFramework& f) {
         f.config = [] { return std::unexpected(std::string("bad csp")); };
       },
       "configuration: bad csp"},
      {"a throw",
       [](program::EntryHooks&, fakes::RecordingFramework& f) {
         f.config = []() -> std::expected<program::AppConfig, std::string> { throw std::runtime_error("icons"); };
       },
       "icons"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    program::EntryHooks faulted = hooks;
    // Copying the hooks copies only the pointer to the framework. A new fake keeps the fault out
    // of the fixture and the other cases.
    auto faulted_framework = std::make_shared<fakes::RecordingFramework>();
    faulted.framework = faulted_framework;
    c.fault(faulted, *faulted_framework);
    panics.clear();
    fakes::RecordingReclaim fresh;
    faulted.reclaim = fresh.fn();
    // The failure does not escape as an exception; it comes back as exit code 101 after the panic
    // has been reported.
    EXPECT_EQ(run_with(faulted, {}), 101);
    ASSERT_EQ(panics.size(), 1u);
    EXPECT_EQ(panics[0].message, c.message);
    // Through the program's hook: the crash line and the forced reclaim.
    EXPECT_EQ(fresh.calls(), (Reclaims{{data / "run", true}}));
    EXPECT_EQ(setups, 0);
  }
  EXPECT_NE(read_file(data / "logs" / "q58.log").find("panicked at"), std::string::npos);
}

TEST_F(Entry, TheUpdaterEntryAndPluginComeOnlyWithAKey) {
  // Blanks, tabs and line breaks around the key are trimmed, while the key itself is passed on
  // unchanged.
  hooks.updater_pubkey = " \tRWQkey+base64/text==\n";
  EXPECT_EQ(run({}), 0);
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(
      built[0].config.plugins.dump(),
      R"({"updater":{"pubkey":"RWQkey+base64/text==","requireSignedVersion":true,"windows":{"installMode":"passive"}}})");
  // The order is part of the comparison. The autostart entry carries the argument that an
  // automatic start is to receive.
  const std::vector<program::Plugin> six = {
      {"single-instance", {}}, {"deep-link", {}}, {"opener", {}},
      {"notification", {}},    {"dialog", {}},    {"autostart", {"--minimized"}},
  };
  auto seven = six;
  seven.push_back({"updater", {}});
  EXPECT_EQ(built[0].plugins, seven);

  // The last text is the ideographic space U+3000, so trimming has to know Unicode blanks as well.
  // What is empty after trimming counts as no key, and both the entry and the plugin are left out.
  for (std::string blank : {"", "  \n\t", "\u3000"}) {
    SCOPED_TRACE(blank);
    built.clear();
    hooks.updater_pubkey = blank;
    EXPECT_EQ(run({}), 0);
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(built[0].config.plugins, json::Value::object());
    EXPECT_EQ(built[0].plugins, six);
  }
}

TEST_F(Entry, ASetUpErrorWritesTheCrashLineAndOffersTheDownloadPage) {
  fs::create_directories(data / "logs");
  // Replaces the set-up that requests the exit. The returned error alone has to end the run.
  hooks.setup = [](lib::AppHandle&) -> std::expected<void, std::string> {
    return std::unexpected("no WebView2 Runtime");
  };
  const std::string text =
      "Не удалось открыть окно Q58 VPN: компонент Microsoft Edge WebView2 не установлен или повреждён.\n"
      "Открыть страницу загрузки WebView2 Runtime?\n\n"
      "Q58 VPN could not open its window: Microsoft Edge WebView2 Runtime is missing or broken.\n"
      "Open the WebView2 Runtime download page?\n\n"
      "no WebView2 Runtime";

  // The answer must be in place before the run, because the box is answered from this script.
  shell.script_answers({platform::kIdNo});
  // Failing to open the window still gives exit code 0, since the user has been told by the box.
  EXPECT_EQ(run({}), 0);
  const auto log = read_file(data / "logs" / "q58.log");
  EXPECT_NE(log.find(" [app] Клиент упал: окно не создано: no WebView2 Runtime\n"), std::string::npos) << log;
  EXPECT_EQ(shell.message_boxes(), (std::vector<platform::MessageBoxCall>{{text, "Q58 VPN", 0x10 | 0x4}}));
  EXPECT_TRUE(shell.executed().empty());

  // A second shell starts without records, so the answer yes can be checked on its own.
  platform::Shell yes;
  yes.script_answers({platform::kIdYes});
  hooks.shell = &yes;
  EXPECT_EQ(run({}), 0);
  ASSERT_EQ(yes.executed().size(), 1u);
  EXPECT_EQ(yes.executed()[0], (platform::ShellExecuteCall{.verb = "open",
                                                           .file = std::string(program::kWebView2DownloadPage),
                                                           .parameters = "",
                                                           .directory = "",
                                                           .show = 1}));
  // An error returned by set-up is no panic: the crash line is written directly and the hook is
  // not involved.
  EXPECT_TRUE(panics.empty());
}

TEST_F(Entry, ABuildFailureWithoutADataFolderStillShowsTheBox) {
  // Without a data folder there is no log to write to, so the box is the only sign of the failure.
  EnvVar no_appdata("APPDATA", std::nullopt);
  EnvVar no_config("XDG_CONFIG_HOME", std::nullopt);
  EnvVar no_home("HOME", std::nullopt);
  hooks.setup = [](lib::AppHandle&) -> std::expected<void, std::string> { return std::unexpected("gone"); };
  EXPECT_EQ(run({}), 0);
  EXPECT_EQ(shell.message_boxes().size(), 1u);
  EXPECT_FALSE(fs::exists(data));
}

TEST_F(Entry, ThePanicHookIsInstalledInFrontOfThePreviousOne) {
  fs::create_directories(data / "logs");
  hooks.setup = [this](lib::AppHandle& app) -> std::expected<void, std::string> {
    // Raised on the main thread, and raise() returns, so set-up goes on to its exit request.
    panic::raise(slot, "in set-up");
    // This set-up replaces the fixture's own, so it has to ask for the exit itself or the loop
    // would go on waiting.
    app.request_exit(0);
    return {};
  };
  EXPECT_EQ(run({}), 0);
  // The program's hook ran (reclaim forced), then the one it replaced.
  EXPECT_EQ(reclaim.calls(), (Reclaims{{data / "run", true}}));
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].thread, "main");
  EXPECT_NE(read_file(data / "logs" / "q58.log").find("[main] panicked at"), std::string::npos);
}

TEST_F(Entry, ASecondStartHandsItsArgumentsOverAndEnds) {
  std::vector<std::string> handed;
  bool running = true;
  // Returning true means that a running instance took the arguments. They are copied because the
  // span is only a view of the caller's list.
  instances->running = [&](std::span<const std::string> args) {
    handed.assign(args.begin(), args.end());
    return running;
  };
  EXPECT_EQ(run({"q58vpn://connect"}), 0);
  // The program name is handed over too, so the receiver sees a full command line.
  EXPECT_EQ(handed, (std::vector<std::string>{"tarvel_vpn.exe", "q58vpn://connect"}));
  EXPECT_TRUE(built.empty());
  EXPECT_EQ(setups, 0);

  // The hook captured this variable by reference, so the change reaches it without being installed
  // again.
  running = false;  // the first instance: it goes on
  exit_code = 4;
  EXPECT_EQ(run({}), 4);
  EXPECT_TRUE(started_normally());
}

// The toolkit costs tens of megabytes and most of a second: only a start that goes on to its
// window loads it, after the pass to a running instance and before this start becomes the running
// instance and the application is prepared.
TEST_F(Entry, TheToolkitLoadsOnlyForAStartThatGoesOnToItsWindow) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    bool instance_running;
    bool loads;
  };
  // The one-shot, version and quit starts end before the toolkit, and so does a start whose
  // arguments were handed over. --quit with nothing running has nobody to pass to and simply ends
  // with 0.
  const std::vector<Case> cases = {
      {.name = "version", .args = {"--version"}, .instance_running = true, .loads = false},
      {.name = "version before the hand-over", .args = {"--version"}, .instance_running = false, .loads = false},
      {.name = "clean-up", .args = {"--cleanup-proxy"}, .instance_running = false, .loads = false},
      {.name = "proxy guard", .args = {"--proxy-watchdog=42"}, .instance_running = false, .loads = false},
      {.name = "handed over", .args = {"q58vpn://connect"}, .instance_running = true, .loads = false},
      {.name = "quit with nothing running", .args = {"--quit"}, .instance_running = false, .loads = false},
      {.name = "first instance", .args = {"q58vpn://connect"}, .instance_running = false, .loads = true},
      {.name = "plain start", .args = {}, .instance_running = false, .loads = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    built.clear();
    setups = 0;
    std::vector<std::string> order;
    // pass is the first question to a running instance. hand-over below is the second, asked again
    // after the load because another start may have won in the meantime.
    instances->running = [&](std::span<const std::string>) {
      order.push_back("pass");
      return c.instance_running;
    };
    instances->started_meanwhile = [&](std::span<const std::string>) {
      order.push_back("hand-over");
      return false;
    };
    hooks.load_toolkit = [&]() -> std::expected<std::shared_ptr<platform::MainLoop>, std::string> {
      order.push_back("toolkit");
      // A null loop is a success, not an error: the start goes on and runs without a toolkit loop.
      return nullptr;
    };
    hooks.prepare_app = [&](program::App&) { order.push_back("prepare"); };
    EXPECT_EQ(run(c.args), 0);
    const bool loaded = std::ranges::find(order, "toolkit") != order.end();
    EXPECT_EQ(loaded, c.loads);
    EXPECT_EQ(started_normally(), c.loads);
    // Loading sits between the two questions, so a start that is handed over at the first one does
    // not pay for it. Preparing comes last, once this start is known to be the running instance.
    if (c.loads) EXPECT_EQ(order, (std::vector<std::string>{"pass", "toolkit", "hand-over", "prepare"}));
  }
}

// A toolkit that does not load (with a display, the program's hook says so by its error) ends the
// start before it becomes the running instance, with nothing built, set up or reclaimed.
TEST_F(Entry, AToolkitThatDoesNotLoadEndsTheStartBeforeTheSocketIsTaken) {
  std::vector<std::string> order;
  instances->running = [&](std::span<const std::string>) {
    order.push_back("pass");
    return false;
  };
  instances->started_meanwhile = [&](std::span<const std::string>) {
    order.push_back("hand-over");
    return false;
  };
  hooks.load_toolkit = [&]() -> std::expected<std::shared_ptr<platform::MainLoop>, std::string> {
    order.push_back("toolkit");
    // An error value ends the start with an exit code of its own, which tells it apart from the
    // 101 of a panic.
    return std::unexpected("/opt/q58/q58-toolkit.so: cannot open shared object file");
  };
  EXPECT_EQ(run({}), program::kToolkitFailedExit);
  // hand-over is missing from the record, so the start has not claimed the place of the running
  // instance.
  EXPECT_EQ(order, (std::vector<std::string>{"pass", "toolkit"}));
  EXPECT_TRUE(built.empty());
  EXPECT_EQ(setups, 0);
  EXPECT_TRUE(reclaim.calls().empty());
  EXPECT_TRUE(panics.empty());
  // The data folder is not created either, so the failed start leaves nothing behind on disk.
  EXPECT_FALSE(fs::exists(data));
}

// Two first starts at once: the one that loses the race for the socket hands its start over
// after its toolkit loaded, and ends without building anything.
TEST_F(Entry, AStartThatFindsAnInstanceStartedMeanwhileHandsOver) {
  // The fixture's first question finds nobody, and this later one does: exactly the case of losing
  // the race after the load.
  instances->started_meanwhile = [](std::span<const std::string>) { return true; };
  hooks.load_toolkit = []() -> std::expected<std::shared_ptr<platform::MainLoop>, std::string> { return nullptr; };
  EXPECT_EQ(run({"q58vpn://connect"}), 0);
  EXPECT_TRUE(built.empty());
  EXPECT_EQ(setups, 0);
}

TEST_F(Entry, TheLoadedToolkitsLoopRunsTheApplication) {
  // A loop on one thread that keeps its work in a queue and counts how often it is run.
  struct CountingLoop final : platform::MainLoop {
    int runs = 0;
    std::deque<std::function<void()>> work;
    bool quit_asked = false;
    void post(std::function<void()> w) override { work.push_back(std::move(w)); }
    void run() override {
      ++runs;
      // Returns when the queue is empty instead of waiting, so a lost exit request would fail the
      // test and not hang it.
      while (!quit_asked && !work.empty()) {
        // The item is taken off the queue before it is called, because the work may post more or
        // ask the loop to quit.
        auto w = std::move(work.front());
        work.pop_front();
        w();
      }
    }
    void quit() override { quit_asked = true; }
  };
  auto loop = std::make_shared<CountingLoop>();
  hooks.load_toolkit = [&]() -> std::expected<std::shared_ptr<platform::MainLoop>, std::string> { return loop; };
  exit_code = 3;
  EXPECT_EQ(run({}), 3);
  // The application has to use the loop that the toolkit hook returned, and enter it only once.
  EXPECT_EQ(loop->runs, 1);
}

TEST_F(Entry, TheAppIsPreparedBeforeSetUpAndRunsOnTheGivenLoop) {
  // A loop that runs its posted work at once on the calling thread.
  struct InlineLoop final : platform::MainLoop {
    std::deque<std::function<void()>> work;
    bool quit_asked = false;
    // Only queues the work; it is carried out inside run(), in the order posted.
    void post(std::function<void()> w) override { work.push_back(std::move(w)); }
    void run() override {
      while (!quit_asked && !work.empty()) {
        auto w = std::move(work.front());
        work.pop_front();
        w();
      }
    }
    void quit() override { quit_asked = true; }
  };
  auto loop = std::make_shared<InlineLoop>();
  std::vector<std::string> order;
  // Here the loop comes from the hooks directly and not from a toolkit load.
  hooks.main_loop = loop;
  hooks.prepare_app = [&](program::App&) { order.push_back("prepare"); };
  // Keeps a copy of the fixture's set-up. The new hook calls this copy, because calling
  // hooks.setup from within itself would never end.
  auto setup = hooks.setup;
  hooks.setup = [&, setup](lib::AppHandle& app) {
    order.push_back("setup");
    return setup(app);
  };
  exit_code = 5;
  EXPECT_EQ(run({}), 5);
  EXPECT_EQ(order, (std::vector<std::string>{"prepare", "setup"}));
  // The exit request has to reach the given loop as a call to quit(), not just end the
  // application's own queue.
  EXPECT_TRUE(loop->quit_asked);
}
