/*
 * Drives the service host from registration to its final report, with no service control manager
 * behind it. A recording host keeps the control handler and the status reports it accepts, so a
 * test can send controls and compare the whole list of reports. Recorded start parts log their
 * calls in one list and can be told to fail, which shows how far service_main got. The stop
 * sequence is also run directly, on a state that holds filters and, in one test, a live child
 * process as the engine.
 */
#include "service/server/service_host.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/spawn.hpp"
#include "service/kill_switch_fixture.hpp"
#include "service/service_state_fixture.hpp"
#include "support/eventually.hpp"
#include "support/stop_unless.hpp"

namespace {

using platform::ServiceStatusReport;

// Zero leaves both exit code fields at their defaults, a normal stop. Another value, such as 2,
// goes into the service-specific field, which Windows reads only when the Win32 code is the
// service-specific error, so the two are set together.
ServiceStatusReport stopped_with(std::uint32_t specific) {
  ServiceStatusReport r;
  r.state = platform::kServiceStopped;
  if (specific != 0) {
    r.win32_exit_code = platform::kErrorServiceSpecificError;
    r.service_specific_exit_code = specific;
  }
  return r;
}

ServiceStatusReport running() {
  ServiceStatusReport r;
  r.state = platform::kServiceRunning;
  // Reports are compared whole, so this mask has to equal the one service_main reports, bit for
  // bit.
  r.controls_accepted = 0x85;
  return r;
}

ServiceStatusReport stop_pending() {
  ServiceStatusReport r;
  r.state = platform::kServiceStopPending;
  r.wait_hint = 20'000;
  return r;
}

// Records what the service reports and keeps its handler, as the dispatcher does.
class RecordingHost final : public platform::ServiceHost {
 public:
  std::expected<void, platform::SysError> register_handler(std::string_view name,
                                                           platform::ControlHandler handler) override {
    // Fails before the name or the handler is stored, so a refused registration leaves no trace in
    // the host.
    if (fail_register) return std::unexpected(platform::windows_error(1060));
    registered_name = std::string(name);
    std::lock_guard guard(lock);
    handler_ = std::move(handler);
    return {};
  }
  std::expected<void, platform::SysError> set_status(const ServiceStatusReport& report) override {
    std::lock_guard guard(lock);
    // A refused report is not recorded: reports() lists what was accepted, in order. Other states
    // still pass, so a later report would show up.
    if (fail_state && report.state == *fail_state) return std::unexpected(platform::windows_error(6));
    statuses.push_back(report);
    return {};
  }
  // Sends a control the way the dispatcher would. The handler is copied under the lock and called
  // after its release, because a handler that reported a status itself would lock the same mutex
  // twice. A handler must be registered first.
  std::uint32_t control(std::uint32_t code, std::uint32_t event = 0, std::uint32_t session = 0) {
    platform::ControlHandler handler;
    {
      std::lock_guard guard(lock);
      handler = handler_;
    }
    return handler(code, event, session);
  }
  // Returns a copy, so a test can compare it while service_main still reports from another thread.
  std::vector<ServiceStatusReport> reports() {
    std::lock_guard guard(lock);
    return statuses;
  }

  // Read without the lock, like the name below is written, so set it before service_main starts.
  bool fail_register = false;
  std::optional<std::uint32_t> fail_state;
  std::string registered_name;

 private:
  std::mutex lock;
  platform::ControlHandler handler_;
  std::vector<ServiceStatusReport> statuses;
};

TEST(ControlHandler, SendsOnlyWhatItMust) {
  struct Case {
    std::string_view name;
    std::uint32_t control;
    std::uint32_t event;
    std::uint32_t result;
    std::optional<std::uint32_t> on_control;
    std::optional<std::uint32_t> on_logoff;
  };
  // The loop passes session 7 in each case, so a 7 on the logoff channel can come only from the
  // handler forwarding its session argument. Events 0 and 12 lie just outside the accepted range 1
  // to 11 and get the same answer as a control the handler does not take. Stop and shutdown share
  // one channel and differ by the value sent.
  const Case cases[] = {
      {"stop", 1, 0, 0, 0u, std::nullopt},
      {"shutdown", 5, 0, 0, 0xFFFFFFFFu, std::nullopt},
      {"interrogate", 4, 0, 0, std::nullopt, std::nullopt},
      {"logoff of session 7", 14, 6, 0, std::nullopt, 7u},
      {"logon", 14, 5, 0, std::nullopt, std::nullopt},
      {"first session event", 14, 1, 0, std::nullopt, std::nullopt},
      {"last session event", 14, 11, 0, std::nullopt, std::nullopt},
      {"session event past the known ones", 14, 12, 120, std::nullopt, std::nullopt},
      {"session event zero", 14, 0, 120, std::nullopt, std::nullopt},
      {"pause", 2, 0, 120, std::nullopt, std::nullopt},
      {"preshutdown", 15, 0, 120, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const svc_server::HandlerContext context{std::make_shared<svc_base::Channel<std::uint32_t>>(),
                                             std::make_shared<svc_base::Channel<std::uint32_t>>()};
    EXPECT_EQ(svc_server::control_handler(c.control, c.event, 7, context), c.result);
    // Closed now, so a receive answers what was sent or the end.
    context.control->close();
    context.logoff->close();
    EXPECT_EQ(context.control->receive(), c.on_control);
    EXPECT_EQ(context.logoff->receive(), c.on_logoff);
  }
}

// The service's main function with every part recorded.
class ServiceMainTest : public ::testing::Test {
 public:
  ServiceMainTest() {
    // One object serves as both the checks and the starts, so their calls land in a single list
    // and the order between the two groups can be tested. It refers back to the fixture and must
    // not be used after it.
    const auto recorded = std::make_shared<Recorded>(*this);
    parts_ = {recorded, recorded};
  }

  struct Recorded final : svc_server::HostChecks, svc_server::HostStarts {
    explicit Recorded(ServiceMainTest& test) : t(test) {}
    std::expected<svc_state::ServicePaths, svc_base::ServiceError> service_paths() override {
      // Each part logs its call before it can fail, so a failed check is the last entry in the
      // list.
      t.calls_.push_back("paths");
      if (t.paths_error_) return std::unexpected(svc_base::ServiceError{*t.paths_error_});
      return svc_state::ServicePaths{R"(C:\Program Files\Q58 VPN)", R"(C:\Program Files\Q58 VPN\cores)",
                                     R"(C:\ProgramData\Q58 VPN\run)", platform::MachineOptions{}};
    }
    std::expected<void, svc_base::ServiceError> require_program_files(std::string_view dir) override {
      t.calls_.push_back("program files " + std::string(dir));
      if (t.outside_) return std::unexpected(svc_base::ServiceError{"outside"});
      return {};
    }
    std::expected<std::string, svc_base::ServiceError> read_allowed_sid() override {
      t.calls_.push_back("sid");
      if (!t.sid_) return std::unexpected(svc_base::ServiceError{"AllowedSid: missing"});
      return *t.sid_;
    }
    std::shared_ptr<svc_state::ServiceState> make_state(const svc_state::ServicePaths& paths) override {
      t.calls_.push_back("state");
      auto state = std::make_shared<svc_state::ServiceState>();
      test_support::give_program_facilities(*state);
      state->paths = paths;
      // Kept so that a test can look at the state after service_main has returned.
      t.state_ = state;
      return state;
    }
    void restore_kill_switch(const std::shared_ptr<svc_state::ServiceState>&) override {
      t.calls_.push_back("restore");
    }
    void start_watchers(const std::shared_ptr<svc_state::ServiceState>&) override { t.calls_.push_back("watchers"); }
    void start_session_logoff(const std::shared_ptr<svc_state::ServiceState>&,
                              svc_server::ValueChannel logoff) override {
      t.calls_.push_back("logoff");
      // No thread reads this channel here, so a forwarded session stays queued until the test
      // receives it.
      t.logoff_ = std::move(logoff);
    }
    void start_pipe_server(const std::shared_ptr<svc_state::ServiceState>&, std::string sid,
                           svc_server::ValueChannel control) override {
      t.calls_.push_back("pipe " + sid);
      // Queues the failure during the start call itself. A test can then run service_main on its
      // own thread: the value is already there and ends the wait.
      if (t.pipe_fails_) control->send(svc_server::kPipeServerFailed);
    }
    ServiceMainTest& t;
  };

  svc_server::HostParts parts_;
  std::vector<std::string> calls_;
  std::optional<std::string> paths_error_;
  bool outside_ = false;
  std::optional<std::string> sid_ = "S-1-5-21-1-2-3-1001";
  bool pipe_fails_ = false;
  std::shared_ptr<svc_state::ServiceState> state_;
  svc_server::ValueChannel logoff_;
  RecordingHost host_;
};

// The checks run in the order paths, folder, SID, and the first failure ends the start. The single
// report is stopped with code 2: the service was not reported as running before that.
TEST_F(ServiceMainTest, AFailedStartCheckStopsWithCodeTwoAtOnce) {
  struct Case {
    std::string_view name;
    std::function<void(ServiceMainTest&)> arrange;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"folders", [](ServiceMainTest& t) { t.paths_error_ = "exe has no parent dir"; }, {"paths"}},
      {"outside Program Files", [](ServiceMainTest& t) { t.outside_ = true; },
       {"paths", R"(program files C:\Program Files\Q58 VPN)"}},
      {"no allowed SID", [](ServiceMainTest& t) { t.sid_.reset(); },
       {"paths", R"(program files C:\Program Files\Q58 VPN)", "sid"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceMainTest& t = *this;
    // The cases share one fixture, so the passing values are put back first. Without this the
    // paths error of the first case would end the later ones at "paths" too.
    t.calls_.clear();
    t.paths_error_.reset();
    t.outside_ = false;
    t.sid_ = "S-1-5-21-1-2-3-1001";
    RecordingHost host;
    c.arrange(t);
    svc_server::service_main(host, parts_);
    EXPECT_EQ(host.registered_name, "Q58VpnService");
    EXPECT_EQ(host.reports(), (std::vector{stopped_with(2)}));
    EXPECT_EQ(calls_, c.calls);
  }
}

TEST_F(ServiceMainTest, RunsInOrderAndStopsOnStop) {
  // service_main blocks until a control value arrives, so it runs on a second thread while the
  // test plays the dispatcher.
  auto done = std::async(std::launch::async, [&] { svc_server::service_main(host_, parts_); });
  // The handler is registered before the first report, so once a report is in, control() has
  // something to call.
  test_support::stop_unless(test_support::eventually([&] { return !host_.reports().empty(); }), "the first report");
  EXPECT_EQ(host_.reports(), (std::vector{running()}));  // no start-pending before it
  // A logoff reaches the logoff thread; a logon does not.
  EXPECT_EQ(host_.control(14, 5, 2), 0u);
  EXPECT_EQ(host_.control(14, 6, 3), 0u);
  EXPECT_EQ(host_.control(4), 0u);
  EXPECT_EQ(host_.control(1), 0u);
  test_support::get_within(std::move(done));
  // calls_ has no lock, so it is read after the wait for service_main to finish. The starts may
  // still be running while the controls above are sent.
  EXPECT_EQ(calls_, (std::vector<std::string>{"paths", R"(program files C:\Program Files\Q58 VPN)", "sid", "state",
                                              "restore", "watchers", "logoff", "pipe S-1-5-21-1-2-3-1001"}));
  EXPECT_EQ(host_.reports(), (std::vector{running(), stop_pending(), stopped_with(0)}));
  EXPECT_TRUE(state_->stopping.load());
  ASSERT_TRUE(logoff_);
  // The logoff of session 3 may be sent before the channel is handed over; the channel holds it.
  // Had the logon of session 2 been forwarded, 2 would come out first.
  EXPECT_EQ(logoff_->receive(), 3u);
}

// No control arrives here; the value from the pipe server ends the wait. By then the service runs,
// so it passes through stop-pending, unlike a failed start check, and ends with code 3.
TEST_F(ServiceMainTest, AFailedPipeServerStopsWithCodeThree) {
  pipe_fails_ = true;
  svc_server::service_main(host_, parts_);
  EXPECT_EQ(host_.reports(), (std::vector{running(), stop_pending(), stopped_with(3)}));
}

TEST_F(ServiceMainTest, FailedRegistrationOrReportsEndWithoutCleanUp) {
  // Without a handler there is no way to report, so not even the first check runs.
  host_.fail_register = true;
  svc_server::service_main(host_, parts_);
  EXPECT_TRUE(host_.reports().empty());
  EXPECT_TRUE(calls_.empty());

  RecordingHost no_running;
  // The checks come before the running report and the state after it, so a refused report leaves
  // "sid" as the last call.
  no_running.fail_state = platform::kServiceRunning;
  svc_server::service_main(no_running, parts_);
  EXPECT_TRUE(no_running.reports().empty());
  EXPECT_EQ(calls_.back(), "sid");  // nothing was started

  calls_.clear();
  RecordingHost no_pending;
  // The pipe failure begins the stop, but the refused stop-pending report ends it: the flag stays
  // unset and no stopped report follows, although the host would accept one.
  no_pending.fail_state = platform::kServiceStopPending;
  pipe_fails_ = true;
  svc_server::service_main(no_pending, parts_);
  EXPECT_EQ(no_pending.reports(), (std::vector{running()}));
  EXPECT_FALSE(state_->stopping.load());
}

// The stop sequence on a state with a kill switch and an engine.
class StopSequence : public test_support::KillSwitchService {
 protected:
  void SetUp() override {
    touch(R"(C:\Program Files\Q58 VPN\q58-service.exe)");
    // Puts a saved kill switch on disk, so a test can tell whether the stop kept or deleted it.
    write_saved(R"({"allowLan":false,"allowDns":[],"strict":false,"clientExe":null,"tick":1,"lanVpns":[]})");
  }
  // Gives the state a real child that would run for 60 seconds, so its early end must come from
  // the stop. The pid is noted apart, because the process object moves into the state and is gone
  // after the stop.
  void start_engine() {
    platform::SpawnCommand sleep;
    sleep.program = "/bin/sleep";
    sleep.args = {"60"};
    sleep.null_output = true;
    auto child = launcher_.spawn(sleep);
    ASSERT_TRUE(child);
    engine_pid_ = static_cast<pid_t>(child->pid());
    auto engine = state_.engine.lock();
    engine->engine.emplace();
    engine->engine->pid = child->pid();
    engine->engine->process.emplace(std::move(*child));
  }
  platform::Launcher launcher_;
  pid_t engine_pid_ = 0;
  RecordingHost host_;
};

TEST_F(StopSequence, StopEndsTheEngineAndTheFiltersButKeepsTheSavedState) {
  turn_on();
  start_engine();
  // Makes sure there are filters to remove; otherwise the empty list below would prove nothing.
  ASSERT_FALSE(fw_.filters().empty());
  svc_server::stop_service(state_, host_, svc_server::kStopValue);
  EXPECT_EQ(host_.reports(), (std::vector{stop_pending(), stopped_with(0)}));
  EXPECT_TRUE(state_.stopping.load());
  EXPECT_FALSE(state_.engine.lock()->engine.has_value());
  // Signal 0 only probes the pid. An ended child that nobody has waited for still answers the
  // probe, so a failure shows that it was reaped as well.
  EXPECT_NE(::kill(engine_pid_, 0), 0);  // ended and reaped
  EXPECT_TRUE(fw_.filters().empty());
  EXPECT_FALSE(state_.kill_switch.lock()->session.has_value());
  EXPECT_TRUE(read_saved());
}

TEST_F(StopSequence, ShutdownForgetsOnlyANonStrictKillSwitch) {
  struct Case {
    std::string_view name;
    bool strict;
    bool kept;
  };
  for (const Case& c : {Case{"non-strict", false, false}, Case{"strict", true, true}}) {
    SCOPED_TRACE(c.name);
    // Written again for each case, since the non-strict shutdown deletes it.
    write_saved(R"({"allowLan":false,"allowDns":[],"strict":false,"clientExe":null,"tick":1,"lanVpns":[]})");
    svc_state::SavedKillSwitch saved;
    saved.strict = c.strict;
    turn_on(saved);
    state_.kill_switch.lock()->strict = c.strict;
    RecordingHost host;
    svc_server::stop_service(state_, host, svc_server::kShutdownValue);
    EXPECT_EQ(host.reports(), (std::vector{stop_pending(), stopped_with(0)}));
    EXPECT_EQ(read_saved().has_value(), c.kept);
    EXPECT_TRUE(fw_.filters().empty());
    // Both cases share the state, and the stop has set this flag; clearing it lets the next case
    // begin as a running service.
    state_.stopping.store(false);
  }
}

}  // namespace
