/*
 * Exercises switching the Windows system proxy to a session's local server and giving the user's
 * settings back afterwards. A take-over records the previous settings in a marker file and in the
 * session, switches the proxy, registers a RunOnce clean-up command and starts a guard process. A
 * refused marker write or proxy switch ends it with an error and leaves no marker behind, while
 * trouble with the guard is logged and the connection goes on. The fixture runs the engine's
 * coroutines on its own runtime against a test proxy host, but starts a real shell script as the
 * guard.
 */
#include "desktop/engine/proxy_takeover.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "desktop/engine/disconnect.hpp"
#include "desktop/engine/engine_session.hpp"
#include "desktop/engine/system_proxy.hpp"
#include "desktop/program/app_loader.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/state/app_state.hpp"
#include "platform/base/clock.hpp"
#include "support/proxy_host.hpp"
#include "support/real_limit.hpp"

namespace {

using test_support::ProxyHostEnv;

// take_over() passes this port by default, and kServer is the text expected from it, so the two
// must change together.
constexpr std::uint16_t kHttpPort = 10809;
constexpr std::string_view kServer = "127.0.0.1:10809";

using Text = std::optional<std::string>;

// Texts left out become null, not empty strings, and the comparisons with recorded settings rely
// on that difference.
engine::ProxySnapshot snap(std::uint32_t flags, Text server = {}, Text bypass = {}, Text url = {}) {
  return {.flags = flags,
          .server = std::move(server),
          .bypass = std::move(bypass),
          .autoconfigUrl = std::move(url),
          .https = std::nullopt,
          .kind = std::nullopt};
}

// Faults for reading the settings; set stays 0, so the switch itself still works. A nonzero value
// is the error code the matching call reports.
platform::WininetFaults faults(std::uint32_t flags_ui, std::uint32_t query) {
  return {.query_flags_ui = flags_ui, .query = query, .set = 0};
}

// A state whose system-proxy host is the test's, and a session in system_proxy mode.
struct TakeoverFixture : ::testing::Test {
  // The flag has to come in through the constructor because env is built before any fixture body
  // runs.
  explicit TakeoverFixture(bool refuse_breakaway = false) : env(refuse_breakaway) {
    state->runtime = std::make_shared<state::RuntimeState>(std::make_shared<platform::ManualClock>());
    state->system_proxy = env.host;
    // A stand-in for the guard beside the program's executable that records how it was started
    // and waits.
    const auto script = env.dir / "q58-proxy-guard";
    // The stream closes at the end of this statement, which matters because Linux refuses to
    // execute a file still open for writing. exec replaces the shell with sleep, so the started
    // process id stays the one to kill and no child is left over.
    std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> '" << (env.dir / "guard-args").string() << "'\nexec sleep 60\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // No file is created under this name. What counts is its directory, where the guard is looked
    // up, and its text, which goes into the RunOnce command.
    env.exe = (env.dir / "tarvel_vpn").string();
  }
  ~TakeoverFixture() override {
    auto guard = env.host->proxy_guard.lock();
    // The slot is empty in tests where no guard was started, so it is checked before the process
    // is asked anything.
    if (*guard && (*guard)->running()) {
      ::kill(static_cast<pid_t>((*guard)->pid()), SIGKILL);
      // SIGKILL takes effect asynchronously; waiting here keeps the guard from outliving the test
      // and its directory.
      while ((*guard)->running()) {}
    }
    rt.join();
  }

  // The request carries an earlier failure on purpose, so that TheSessionRecordStartsEmpty can
  // show that a new session drops it.
  std::shared_ptr<engine::EngineSession> session() {
    engine_types::ConnectRequest request;
    request.run_dir = env.run_dir();
    request.settings.mode = settings::ConnectionMode::system_proxy;
    request.previous_failure = command_error::Code::core_timeout;
    engine_types::LocalPorts ports;
    ports.socks = 10808;
    ports.http = kHttpPort;
    return std::make_shared<engine::EngineSession>(engine::new_engine_session(state, request, ports));
  }

  // Runs the take-over on the runtime's threads and blocks the test until it finishes. A hang
  // turns into an exception after kRealLimit, and get() rethrows whatever the coroutine threw.
  std::expected<std::shared_ptr<engine::EngineSession>, command_error::CommandError> take_over(
      std::shared_ptr<engine::EngineSession> s, std::uint16_t port = kHttpPort) {
    auto done = boost::asio::co_spawn(rt.executor(), engine::take_over_system_proxy(std::move(s), port),
                                      boost::asio::use_future);
    if (done.wait_for(test_support::kRealLimit) != std::future_status::ready) throw std::runtime_error("stuck");
    return done.get();
  }

  // The counterpart of take_over(): runs the restore that follows a stop. It reports no result, so
  // callers look at the settings and the marker to see whether it worked.
  void end(std::shared_ptr<engine::EngineSession> s) {
    auto done =
        boost::asio::co_spawn(rt.executor(), engine::restore_after_stop(std::move(s), *state), boost::asio::use_future);
    if (done.wait_for(test_support::kRealLimit) != std::future_status::ready) throw std::runtime_error("stuck");
    done.get();
  }

  // A missing file gives null and an empty file gives an empty string, so the tests can tell a
  // removed marker from a blank one.
  std::optional<std::string> marker_text() const {
    std::ifstream in(env.marker_path(), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::vector<std::string> app_lines() {
    std::vector<std::string> out;
    for (const auto& e : *state->runtime->log_ring.lock())
      if (e.source == "app") out.push_back(e.text);
    return out;
  }

  // Members are destroyed in reverse order, so the runtime goes first, while the state and the
  // host its coroutines use still exist.
  ProxyHostEnv env;
  std::shared_ptr<state::AppState> state = std::make_shared<state::AppState>(program::system_app_parts());
  runtime::Runtime rt{2, 2};
};

TEST_F(TakeoverFixture, TheSessionRecordStartsEmpty) {
  // The generation is copied from the state when the session is made, hence the 7 expected below.
  state->engine_generation = 7;
  const auto s = session();
  EXPECT_EQ(s->request.previous_failure, std::nullopt);
  EXPECT_EQ(s->mode, settings::ConnectionMode::system_proxy);
  EXPECT_EQ(s->marker_path, env.marker_path());
  EXPECT_EQ(s->ports.http, kHttpPort);
  EXPECT_EQ(s->generation, 7u);
  EXPECT_FALSE(s->system_proxy || s->core || s->tun_front || s->service_tunnel);
}

TEST_F(TakeoverFixture, DirectSettingsWithoutServer) {
  // Gives our own process a start time to record. The value is long enough to show that it reaches
  // the JSON digit for digit.
  env.running[ProxyHostEnv::kOwnPid] = 133512345678901234ULL;
  auto taken = take_over(session());
  ASSERT_TRUE(taken.has_value()) << taken.error().message;
  EXPECT_EQ(marker_text(), R"({"server":"127.0.0.1:10809","pid":4242,"started":133512345678901234,)"
                           R"("previous":{"flags":1,"server":null,"bypass":null,"autoconfigUrl":null}})");
  // The session and the file must carry the same record, because a later restore may start from
  // either.
  EXPECT_EQ((*taken)->system_proxy, model::read_proxy_marker(*marker_text()));
  const auto now = env.settings();
  ASSERT_TRUE(now);
  EXPECT_EQ(*now, snap(3, std::string(kServer), std::string(engine::kProxyBypassList)));
  EXPECT_EQ(std::string(engine::kProxyBypassList),
            "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;172.23.*;"
            "172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;192.168.*;<local>");
  EXPECT_EQ(platform::read_system_proxy_server(*env.registry), std::string(kServer));
  // The quotes keep a program path with spaces in one piece when the command is run.
  EXPECT_EQ(env.runonce(), platform::registry_string_value("\"" + *env.exe + "\" --cleanup-proxy"));
  // The guard: the guard executable beside our own with our id, breaking away from the job.
  const auto starts = env.host->starter->starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0], (platform::DetachedStart{.program = (env.dir / "q58-proxy-guard").string(),
                                                .args = {"--proxy-watchdog=4242"},
                                                .creation_flags = 0x09000008}));
  EXPECT_TRUE(app_lines().empty());

  // Restoring writes flags 1 and no texts.
  ASSERT_TRUE(engine::restore_proxy_snapshot(*env.host, (*taken)->system_proxy->previous).has_value());
  EXPECT_EQ(env.settings(), snap(1));
}

// An automatic configuration script sets flags 5. The take-over replaces them with 3 and drops the
// script address, so the marker is what brings the address back.
TEST_F(TakeoverFixture, PacIsSwitchedOffAndComesBack) {
  env.set_proxy(5, std::nullopt, "http://wpad/wpad.dat");
  auto taken = take_over(session());
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(env.flags(), 3u);
  const auto previous = (*taken)->system_proxy->previous;
  EXPECT_EQ(previous, snap(5, {}, {}, "http://wpad/wpad.dat"));
  ASSERT_TRUE(engine::restore_proxy_snapshot(*env.host, previous).has_value());
  EXPECT_EQ(env.settings(), snap(5, {}, {}, "http://wpad/wpad.dat"));
}

TEST_F(TakeoverFixture, PreviousSettingsAsRead) {
  struct Case {
    std::string_view name;
    std::uint32_t flags;
    std::optional<std::string> server;
    platform::WininetFaults faults;
    std::optional<engine::ProxySnapshot> previous;
  };
  const std::string other = "192.0.2.1:3128";
  // Our server counts as a leftover while its flag is on (3); with flags 1 it is not in force and
  // is recorded as found. A refused option 10 still yields the settings, while a refused query
  // records none and the take-over goes on.
  const Case cases[] = {
      // Left behind by a crashed run: nothing of ours to give back, so a restore goes direct.
      {"our own server", 3, std::string(kServer), faults(0, 0), std::nullopt},
      {"our server text without the proxy flag", 1, std::string(kServer), faults(0, 0), snap(1, std::string(kServer))},
      {"another server", 3, other, faults(0, 0), snap(3, other)},
      {"option 10 refused", 3, other, faults(platform::kErrorInvalidParameter, 0), snap(3, other)},
      {"unreadable", 3, other, faults(0, platform::kErrorAccessDenied), std::nullopt},
  };
  // No round gives the proxy back, so each leaves its marker for the next. The row with our own
  // server in force runs first, before there is a marker to carry over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.set_proxy(c.flags, c.server);
    env.wininet->faults() = c.faults;
    auto taken = take_over(session());
    // Cleared before the checks, so the fault covers the take-over alone and the next round starts
    // without it.
    env.wininet->faults() = {};
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ((*taken)->system_proxy->previous, c.previous);
  }
}

// No start time was registered for our own id here. That does not stop the take-over; the marker
// records null in its place.
TEST_F(TakeoverFixture, AnUnreadableStartTimeIsNull) {
  auto taken = take_over(session());
  ASSERT_TRUE(taken.has_value());
  EXPECT_NE(marker_text()->find(R"("pid":4242,"started":null,)"), std::string::npos);
}

// The script sleeps for 60 seconds, so the first guard is still running at the second take-over
// and no other is started.
TEST_F(TakeoverFixture, ARunningGuardIsKept) {
  ASSERT_TRUE(take_over(session()).has_value());
  ASSERT_TRUE(take_over(session()).has_value());
  EXPECT_EQ(env.host->starter->starts().size(), 1u);
}

TEST_F(TakeoverFixture, WithoutAGuardTheConnectionGoesOn) {
  // A program without its guard beside it.
  env.exe = (env.dir / "elsewhere" / "tarvel_vpn").string();
  auto taken = take_over(session());
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(env.flags(), 3u);
  // Both attempts are recorded though neither found a program, and the failure is logged once.
  EXPECT_EQ(env.host->starter->starts().size(), 2u);
  EXPECT_EQ(app_lines(), std::vector<std::string>{"Не удалось запустить сторожа системного прокси: The system cannot "
                                                  "find the file specified. (os error 2)"});
}

// An exception that leaves while the slot is locked poisons the lock. The take-over then cannot
// use the slot, so it starts no guard, logs the reason and still succeeds.
TEST_F(TakeoverFixture, APoisonedGuardSlotIsLogged) {
  try {
    auto guard = env.host->proxy_guard.lock();
    throw std::runtime_error("fails inside");
  } catch (const std::runtime_error&) {}
  ASSERT_TRUE(take_over(session()).has_value());
  EXPECT_TRUE(env.host->starter->starts().empty());
  EXPECT_EQ(app_lines(),
            std::vector<std::string>{
                "Не удалось запустить сторожа системного прокси: poisoned lock: another task failed inside"});
}

// The marker is written before the switch, so a refused switch has to remove it again. The guard
// comes after the switch and is not started.
TEST_F(TakeoverFixture, ARefusedSwitchEndsTheSession) {
  env.wininet->faults().set = platform::kErrorAccessDenied;
  auto taken = take_over(session());
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), command_error::error_from_texts(command_error::Code::sysproxy_failed,
                                                           "InternetSetOption: Access is denied. (os error 5)"));
  EXPECT_EQ(marker_text(), std::nullopt);
  EXPECT_EQ(env.runonce(), std::nullopt);
  EXPECT_EQ(env.flags(), 1u);
  EXPECT_TRUE(env.host->starter->starts().empty());
}

// The marker comes first, so that there is no moment with our proxy in force and no record of the
// user's settings. If it cannot be written, nothing else is touched, as the empty announcements
// show.
TEST_F(TakeoverFixture, ARefusedMarkerWriteLeavesTheProxyAlone) {
  env.files->fail_open = std::make_error_code(std::errc::permission_denied);
  auto taken = take_over(session());
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().code, command_error::Code::sysproxy_failed);
  EXPECT_EQ(taken.error().message, platform::errno_text(EACCES));
  EXPECT_EQ(env.flags(), 1u);
  EXPECT_TRUE(env.wininet->announcements().empty());
  EXPECT_EQ(env.runonce(), std::nullopt);
  EXPECT_EQ(marker_text(), std::nullopt);
}

// A disconnect whose restore Windows refused keeps the marker for a later try. Connecting again,
// on the same port or another, carries the user's settings over instead of our own server.
TEST_F(TakeoverFixture, AMarkerKeptByARefusedRestoreIsCarriedOver) {
  const std::string user = "192.0.2.1:3128";
  // With port 10810 the server still in force is the old 10809 one. Comparing it with the new
  // server alone would take it for the user's own setting.
  for (const std::uint16_t next_port : {kHttpPort, std::uint16_t{10810}}) {
    SCOPED_TRACE(next_port);
    env.set_proxy(3, user);
    auto first = take_over(session());
    ASSERT_TRUE(first.has_value());
    env.wininet->faults().set = platform::kErrorAccessDenied;
    end(*first);
    env.wininet->faults() = {};
    ASSERT_TRUE(marker_text().has_value());

    auto second = take_over(session(), next_port);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ((*second)->system_proxy->previous, snap(3, user));
    EXPECT_EQ(model::read_proxy_marker(*marker_text())->previous, snap(3, user));
    // This restore is allowed, so it returns the user's server and removes the marker, which
    // leaves the next port a fresh start.
    end(*second);
    EXPECT_EQ(env.settings(), snap(3, user));
    EXPECT_EQ(marker_text(), std::nullopt);
  }
}

struct BreakawayFixture : TakeoverFixture {
  BreakawayFixture() : TakeoverFixture(true) {}
};

// The two sets of creation flags differ in 0x01000000, the breakaway bit. A job that forbids
// breaking away makes the first start fail, and the second, without the bit, provides the guard
// kept in the slot. Nothing is logged because a guard is running in the end.
TEST_F(BreakawayFixture, ARefusedBreakawayStartsTheGuardWithoutIt) {
  ASSERT_TRUE(take_over(session()).has_value());
  const auto starts = env.host->starter->starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].creation_flags, 0x09000008u);
  EXPECT_EQ(starts[1].creation_flags, 0x08000008u);
  EXPECT_TRUE(env.host->proxy_guard.lock()->has_value());
  EXPECT_TRUE(app_lines().empty());
}

}  // namespace
