/*
 * Exercises a service table kept in a directory, the manager calls that edit it, the supervisor
 * that runs its services as processes, and the rules for restarting them. The plain tests need no
 * supervisor: they call the manager, the dispatcher or the failure rules directly. The
 * SupervisorTest cases start a supervisor on the same directory the manager uses, so an entry
 * written by one is found by the other. Their services are shell scripts that exchange JSON lines
 * with the supervisor on descriptor 3 and append to files in that directory, which the tests count
 * as evidence. Status reports arrive after a start or stop call has returned, so a test polls the
 * status before it checks the result.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "platform/ipc/service_channel.hpp"
#include "platform/ipc/service_dispatcher.hpp"
#include "platform/ipc/service_manager.hpp"
#include "platform/ipc/service_supervisor.hpp"
#include "support/bounded_read.hpp"
#include "support/env_var.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace platform;

// Used where a test is not about rights, so that one handle can configure, start, control, query
// and delete.
constexpr std::uint32_t kAllAccess = 0xF01FF;

// The display name and dependencies are fixed, so two calls with the same arguments compare equal.
// The table test relies on this when it checks a stored registration against a freshly built one.
ServiceRegistration registration(std::string command_line, std::uint32_t start_type = kServiceDemandStart) {
  ServiceRegistration r;
  r.display_name = "Test Service";
  r.start_type = start_type;
  r.binary_path_name = std::move(command_line);
  r.dependencies = {"BFE"};
  return r;
}

TEST(ServiceControl, CreateOpenChangeAndDeleteKeepOneTable) {
  test_support::TempDir dir;
  FileServiceManager scm(dir.path());
  auto manager = scm.open_manager(kScManagerConnect | kScManagerCreateService);
  ASSERT_TRUE(manager);
  // The same lookup is repeated after the delete below, so the error code is pinned both for a
  // name that never existed and for one that is gone.
  EXPECT_EQ(scm.open_service(*manager, "Q58VpnService", kServiceQueryStatus).error().code, kErrorServiceDoesNotExist);

  // The rights asked for here must cover the configuration, failure action and status calls made
  // on this handle further down. The restart actions also need the start right.
  auto created = scm.create_service(*manager, "Q58VpnService", 0x36, registration(R"("C:\x.exe" run)"));
  ASSERT_TRUE(created);
  // Names collide without regard to case. The refused call must leave the first entry alone, which
  // the query below shows by still returning the old command line instead of "y".
  EXPECT_EQ(scm.create_service(*manager, "q58vpnservice", 0x36, registration("y")).error().code, kErrorServiceExists);
  // The query side reads the same entry.
  EXPECT_EQ(scm.query_config("Q58VpnService", 65536), (ServiceConfig{R"("C:\x.exe" run)"}));

  ASSERT_TRUE(scm.change_config(*created, registration(R"("C:\y.exe" run)", kServiceAutoStart)));
  ASSERT_TRUE(scm.set_description(*created, "Runs things."));
  // The reset period is in seconds while the action delays are in milliseconds: 86'400 is one day,
  // 1'000 is one second.
  FailureActions actions{86'400, std::nullopt, std::nullopt, {{kActionRestart, 1'000}, {kActionRestart, 5'000}}};
  ASSERT_TRUE(scm.set_failure_actions(*created, actions));
  ASSERT_TRUE(scm.set_failure_actions_flag(*created, true));
  // Reads the entry from the directory without going through the manager, so the checks below
  // cover what was stored and not what the manager object might remember.
  auto entry = read_service_entry(dir.path(), "Q58VpnService");
  ASSERT_TRUE(entry);
  // A change replaces the registration as a whole: command line and start type are the new ones,
  // and the display name and dependencies must match too.
  EXPECT_EQ(entry->registration, registration(R"("C:\y.exe" run)", kServiceAutoStart));
  EXPECT_EQ(entry->description, "Runs things.");
  EXPECT_EQ(entry->failure_actions, actions);
  EXPECT_TRUE(entry->failure_actions_on_non_crash);
  // An entry that has not been started has the default status, which the supervisor tests also
  // expect after a clean stop.
  EXPECT_EQ(scm.query_status_ex(*created), ServiceStatus{});

  // A stopped service goes at once.
  auto for_delete = scm.open_service(*manager, "Q58VpnService", kServiceDelete);
  ASSERT_TRUE(for_delete);
  // The handle from the create call is still in scope here and does not hold the entry back. A
  // running service behaves differently, see ADeletedRunningServiceGoesWhenItStops.
  ASSERT_TRUE(scm.delete_service(*for_delete));
  EXPECT_EQ(scm.open_service(*manager, "Q58VpnService", kServiceDelete).error().code, kErrorServiceDoesNotExist);
}

// Rights are fixed when a handle is opened, and a call that needs another right fails with access
// denied. The service is registered through a second manager handle, because the first lacks the
// create right.
TEST(ServiceControl, EveryCallChecksTheRightsOfItsHandle) {
  test_support::TempDir dir;
  FileServiceManager scm(dir.path());
  auto connect_only = scm.open_manager(kScManagerConnect);
  ASSERT_TRUE(connect_only);
  EXPECT_EQ(scm.create_service(*connect_only, "S", kAllAccess, registration("x")).error().code, kErrorAccessDenied);
  auto manager = scm.open_manager(kScManagerConnect | kScManagerCreateService);
  ASSERT_TRUE(scm.create_service(*manager, "S", kAllAccess, registration("x")));

  auto query_only = scm.open_service(*manager, "S", kServiceQueryStatus);
  ASSERT_TRUE(query_only);
  EXPECT_EQ(scm.change_config(*query_only, registration("y")).error().code, kErrorAccessDenied);
  EXPECT_EQ(scm.set_description(*query_only, "d").error().code, kErrorAccessDenied);
  EXPECT_EQ(scm.set_failure_actions_flag(*query_only, true).error().code, kErrorAccessDenied);
  // No supervisor runs in this test, yet the error is access denied and not the request time-out
  // of the next test. The rights must therefore be checked before the supervisor is contacted.
  EXPECT_EQ(scm.start_service(*query_only).error().code, kErrorAccessDenied);
  EXPECT_EQ(scm.control_service(*query_only, kControlStop, 0, 0).error().code, kErrorAccessDenied);
  EXPECT_EQ(scm.delete_service(*query_only).error().code, kErrorAccessDenied);
  // Restart actions need the start right besides the change right.
  auto change_only = scm.open_service(*manager, "S", kServiceChangeConfig);
  EXPECT_EQ(scm.set_failure_actions(*change_only, {0, {}, {}, {{kActionRestart, 1}}}).error().code, kErrorAccessDenied);
  EXPECT_TRUE(scm.query_status_ex(*query_only));
  EXPECT_EQ(scm.query_status_ex(*change_only).error().code, kErrorAccessDenied);
}

// Editing the table works without a supervisor, but starting and controlling need one. The stop
// fails with the time-out although the service is not running; with a supervisor the same call on
// a stopped service gives kErrorServiceNotActive.
TEST(ServiceControl, StartsAndControlsFailWithoutASupervisor) {
  test_support::TempDir dir;
  FileServiceManager scm(dir.path());
  auto manager = scm.open_manager(kScManagerConnect | kScManagerCreateService);
  auto service = scm.create_service(*manager, "S", kAllAccess, registration("x"));
  ASSERT_TRUE(service);
  EXPECT_EQ(scm.start_service(*service).error().code, kErrorServiceRequestTimeout);
  EXPECT_EQ(scm.control_service(*service, kControlStop, 0, 0).error().code, kErrorServiceRequestTimeout);
}

TEST(ServiceControl, TheManagerSwitchRefusesTheOpen) {
  test_support::TempDir dir;
  test_support::EnvVar root("Q58_PLATFORM_ROOT", dir.path().string());
  // Opening with the connect right succeeds in the other tests, so the refusal here comes from the
  // option, whose code is handed back as the error.
  auto off = FileServiceManager::for_platform_root({.fail_queries_with = kErrorAccessDenied});
  EXPECT_EQ(off.open_manager(kScManagerConnect).error().code, kErrorAccessDenied);
}

TEST(ServiceControl, EnumeratesTheActiveServicesInBatches) {
  test_support::TempDir dir;
  // Registered out of order on purpose for the checks below, which expect sorted names. "delta" is
  // given no state and so stays stopped, and must not show up in a batch.
  for (const char* name : {"beta", "Alpha", "gamma", "delta"})
    ASSERT_TRUE(register_service_entry(dir.path(), name, {.binary_path_name = "x"}));
  ASSERT_TRUE(set_service_state(dir.path(), "beta", {.state = kServiceRunning, .pid = 7}));
  // A service that is still stopping counts as active, just like a running one.
  ASSERT_TRUE(set_service_state(dir.path(), "Alpha", {.state = kServiceStopPending, .pid = 8}));
  ASSERT_TRUE(set_service_state(dir.path(), "gamma", {.state = kServiceRunning, .pid = 9}));
  // Each case lists the batches in the order the calls must return them. A batch holds the names,
  // the position to resume from and whether more entries remain; a batch limit of 0 leaves the
  // buffer as the only limit.
  struct Case {
    std::string name;
    std::size_t batch;
    std::size_t buffer;
    std::vector<ServiceEnumBatch> calls;
  };
  // One entry of a five-letter name takes 56 + 2 * 12 bytes.
  const Case cases[] = {
      {"one call", 0, kEnumServicesBuffer, {{{"Alpha", "beta", "gamma"}, 3, false}}},
      {"two a call", 2, kEnumServicesBuffer, {{{"Alpha", "beta"}, 2, true}, {{"gamma"}, 3, false}}},
      // Alpha 80 and beta 76 bytes fill it; gamma needs another call.
      {"a small buffer", 0, 160, {{{"Alpha", "beta"}, 2, true}, {{"gamma"}, 3, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileServiceManager manager(dir.path(), {.enum_batch = c.batch});
    const auto handle = manager.open_manager(kScManagerConnect | kScManagerEnumerateService);
    ASSERT_TRUE(handle);
    std::uint32_t resume = 0;
    for (const ServiceEnumBatch& expected : c.calls) {
      const auto batch = manager.enum_active_services(*handle, resume, c.buffer);
      ASSERT_TRUE(batch);
      EXPECT_EQ(*batch, expected);
      // The position returned by one call is the input of the next. After Alpha and beta it is 2,
      // so the second call starts at gamma and ends at 3 with nothing left.
      resume = batch->resume;
    }
  }
  FileServiceManager manager(dir.path());
  // The connect right alone is not enough to enumerate.
  EXPECT_EQ(manager.enum_active_services(*manager.open_manager(kScManagerConnect), 0, kEnumServicesBuffer).error().code,
            kErrorAccessDenied);
}

TEST(ServiceDispatcher, RefusesAProcessTheSupervisorDidNotStart) {
  test_support::EnvVar none(std::string(kServiceChannelVariable), std::nullopt);
  bool ran = false;
  // The callback sets a flag so the test can tell that the service body is not entered when the
  // connection is refused, besides checking the error.
  auto result = run_service_dispatcher("S", [&](ServiceHost&) { ran = true; });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, kErrorFailedServiceControllerConnect);
  EXPECT_FALSE(ran);
  // A number that is not an inherited socket is refused the same way.
  test_support::EnvVar junk(std::string(kServiceChannelVariable), "0");
  EXPECT_EQ(run_service_dispatcher("S", [&](ServiceHost&) { ran = true; }).error().code,
            kErrorFailedServiceControllerConnect);
  EXPECT_FALSE(ran);
}

// Walks one history through a series of failures. The n-th failure takes the n-th action, and the
// count starts over once the gap since the previous failure reaches the reset period.
TEST(FailureActionsRule, RestartsByCountAndForgetsAfterTheResetPeriod) {
  const FailureActions actions{
      86'400, std::nullopt, std::nullopt, {{kActionRestart, 1'000}, {kActionRestart, 5'000}, {kActionRestart, 30'000}}};
  // Times are absolute, in milliseconds, and each gap is measured from the step before. The fifth
  // step comes 86'399'999 ms after the fourth, one short of the day, and still gets 30'000. The
  // sixth comes exactly 86'400'000 ms after the fifth and gets the first delay, 1'000, so the
  // limit itself already resets.
  struct Step {
    std::int64_t at_ms;
    std::uint32_t delay_ms;
  };
  const Step steps[] = {
      {0, 1'000},
      {10'000, 5'000},
      {20'000, 30'000},
      {30'000, 30'000},                    // past the last action it repeats
      {30'000 + 86'399'999, 30'000},       // within the period after the last failure
      {30'000 + 86'399'999 + 86'400'000, 1'000},  // a whole period without failure starts again
  };
  // Shared by the steps, since next_failure_action keeps its count and last failure time here.
  // Reordering the steps changes the expected delays.
  FailureHistory history;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at_ms);
    auto action = next_failure_action(history, actions, s.at_ms);
    ASSERT_TRUE(action);
    EXPECT_EQ(action->delay_ms, s.delay_ms);
  }
  // Neither an empty list nor a "none" action yields anything to do, so the caller gets no action
  // instead of one with a zero delay.
  FailureHistory fresh;
  EXPECT_FALSE(next_failure_action(fresh, FailureActions{}, 0));
  EXPECT_FALSE(next_failure_action(fresh, FailureActions{0, {}, {}, {{kActionNone, 0}}}, 0));
}

// The first argument says whether the run reported stopped, the last is the non-crash flag. A run
// that ends unreported is a failure whatever the flag says; a reported stop is one only with a
// nonzero exit code and the flag on.
TEST(FailureActionsRule, WhatCountsAsAFailure) {
  ServiceStatus clean{.state = kServiceStopped};
  ServiceStatus coded{
      .state = kServiceStopped, .win32_exit_code = kErrorServiceSpecificError, .service_specific_exit_code = 2};
  EXPECT_TRUE(run_failed(false, clean, false));  // ended without reporting stopped
  EXPECT_FALSE(run_failed(true, clean, true));
  EXPECT_FALSE(run_failed(true, coded, false));  // the flag is off
  EXPECT_TRUE(run_failed(true, coded, true));
}

// A service as a shell script on the inherited channel (descriptor 3).
class SupervisorTest : public ::testing::Test {
 protected:
  // The scripts are written straight into this directory, so it has to exist before the first one.
  // The call does nothing if it is already there.
  void SetUp() override { std::filesystem::create_directories(dir_.path()); }

  std::string script(std::string_view name, std::string_view body) {
    const auto path = dir_ / name;
    // The temporary stream closes at the end of this statement, so the script is complete and no
    // longer open for writing before anything runs it. A file still open for writing can fail to
    // execute.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }

  // Registers the service and then sets its failure actions and flag through the same handle. It
  // writes to the table alone, so it works before a supervisor starts, as a boot needs, as well as
  // while one is running.
  ServiceHandle create(std::string_view name, const std::string& command_line, std::uint32_t start_type,
                       FailureActions actions = {}, bool non_crash = false) {
    auto manager = scm_.open_manager(kScManagerConnect | kScManagerCreateService);
    auto service = scm_.create_service(*manager, name, kAllAccess, registration(command_line, start_type));
    EXPECT_TRUE(service);
    EXPECT_TRUE(scm_.set_failure_actions(*service, actions));
    EXPECT_TRUE(scm_.set_failure_actions_flag(*service, non_crash));
    return *service;
  }

  // Waits (without a time assertion) until the table shows what `done` looks for.
  ServiceStatus wait_for(const ServiceHandle& service, const std::function<bool(const ServiceStatus&)>& done) {
    ServiceStatus last;
    const bool reached = test_support::eventually([&] {
      // A failed query keeps the last good status. Before the first good one that is a default
      // ServiceStatus, whose state is stopped, so a wait for a stop that must follow a run should
      // also look for something the run leaves behind.
      if (auto s = scm_.query_status_ex(service)) last = *s;
      return done(last);
    });
    if (reached) return last;
    // Records the failure without leaving the test, so the caller goes on with the last status
    // seen.
    ADD_FAILURE() << "the service never reached the awaited status; last state " << last.state;
    return last;
  }

  // A missing file counts as 0 lines, so this can be polled before a script has written anything.
  std::size_t lines_of(std::string_view file) {
    std::ifstream in(dir_ / file);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  // Declared before the manager, which takes its path during construction, and therefore also
  // destroyed after it.
  test_support::TempDir dir_;
  FileServiceManager scm_{dir_.path()};
};

// Reports running with STOP accepted, answers each control with 0 and stops on STOP.
constexpr std::string_view kWellBehaved = R"sh(
echo started >> "$(dirname "$0")/starts"
echo '{"t":"status","state":4,"controls":1}' >&3
while read -r line <&3; do
  id=$(echo "$line" | sed 's/.*"id":\([0-9]*\).*/\1/')
  control=$(echo "$line" | sed 's/.*"control":\([0-9]*\).*/\1/')
  echo "$control $line" >> "$(dirname "$0")/controls"
  echo "{\"t\":\"reply\",\"id\":$id,\"code\":0}" >&3
  if [ "$control" = 1 ]; then
    echo '{"t":"status","state":3,"waitHint":20000}' >&3
    echo '{"t":"status","state":1}' >&3
    exit 0
  fi
done
)sh";

TEST_F(SupervisorTest, StartsControlsAndStopsAService) {
  auto supervisor = Supervisor::start(dir_.path());
  ASSERT_TRUE(supervisor) << supervisor.error().message;
  // Other users cannot reach the supervisor.
  EXPECT_EQ(std::filesystem::status(supervisor_socket(dir_.path())).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The entry is created after the supervisor has started, so the supervisor must find services
  // added later and not just those present at its start.
  const auto service = create("Good", script("good.sh", kWellBehaved) + " run", kServiceDemandStart);
  ASSERT_TRUE(scm_.start_service(service));
  // The second start is refused at once, even if the script has not reported running yet.
  EXPECT_EQ(scm_.start_service(service).error().code, kErrorServiceAlreadyRunning);
  const ServiceStatus running = wait_for(service, [](const ServiceStatus& s) { return s.state == kServiceRunning; });
  EXPECT_NE(running.pid, 0u);
  EXPECT_EQ(running.controls_accepted, kAcceptStop);
  // A control the service did not accept never reaches it.
  EXPECT_EQ(scm_.control_service(service, kControlShutdown, 0, 0).error().code, kErrorInvalidServiceControl);
  // Interrogate is delivered although the script reported only STOP as accepted, unlike the
  // shutdown above.
  ASSERT_TRUE(scm_.control_service(service, kControlInterrogate, 0, 0));
  ASSERT_TRUE(scm_.control_service(service, kControlStop, 0, 0));
  // The script answers the control before it reports its new states, so a successful stop call
  // means the request was accepted and not that the service has ended.
  const ServiceStatus stopped = wait_for(service, [](const ServiceStatus& s) { return s.state == kServiceStopped; });
  // The process id, the accepted controls and the wait hint of the pending report are all cleared
  // again.
  EXPECT_EQ(stopped, ServiceStatus{});
  EXPECT_EQ(scm_.control_service(service, kControlStop, 0, 0).error().code, kErrorServiceNotActive);
  // The two lines are the interrogate and the first stop. The refused shutdown and the stop sent
  // after the end left no trace in the script's file.
  EXPECT_EQ(lines_of("controls"), 2u);
  EXPECT_EQ(lines_of("starts"), 1u);  // a clean stop is no failure
}

TEST_F(SupervisorTest, TheHandlersErrorFailsTheControlAndSessionChangesCarryTheirEvent) {
  auto supervisor = Supervisor::start(dir_.path());
  ASSERT_TRUE(supervisor);
  // The script reports controls 129, which is 128 + 1: the stop bit the other scripts use plus the
  // one that lets the session change through. It answers each control with code 120, which the
  // caller must get back as the error.
  const auto service = create("Picky", script("picky.sh", R"sh(
echo '{"t":"status","state":4,"controls":129}' >&3
while read -r line <&3; do
  echo "$line" >> "$(dirname "$0")/controls"
  id=$(echo "$line" | sed 's/.*"id":\([0-9]*\).*/\1/')
  echo "{\"t\":\"reply\",\"id\":$id,\"code\":120}" >&3
done
)sh") + " run",
                              kServiceDemandStart);
  ASSERT_TRUE(scm_.start_service(service));
  wait_for(service, [](const ServiceStatus& s) { return s.state == kServiceRunning; });
  EXPECT_EQ(scm_.control_service(service, kControlSessionChange, 6, 3).error().code, kErrorCallNotImplemented);
  // No polling is needed, because the script appends the line before it replies and the control
  // call returns only after that reply.
  std::ifstream in(dir_ / "controls");
  std::string line;
  std::getline(in, line);
  // Compared as exact text, so key order and spacing matter. The id is 1 because this is the first
  // control sent; the event 6 and session 3 are the last two arguments of the call.
  EXPECT_EQ(line, R"({"control":14,"event":6,"id":1,"session":3,"t":"control"})");
}

// The crashing script exits with 1 on its first two runs, which take the restart actions with
// delays of 0 and 10 ms. On the third run its file has three lines and it stays alive in sleep,
// giving the test a stable state to wait for.
TEST_F(SupervisorTest, FailuresRestartByTheActionsAndABootStartsAutomaticServices) {
  // Ends without reporting stopped: a crash, restarted at once by the first action.
  const auto crashing =
      create("Crashing", script("crash.sh", R"sh(
echo started >> "$(dirname "$0")/crash-starts"
echo '{"t":"status","state":4,"controls":1}' >&3
[ "$(wc -l < "$(dirname "$0")/crash-starts")" -ge 3 ] && exec sleep 60
exit 1
)sh") + " run",
             kServiceAutoStart, FailureActions{86'400, {}, {}, {{kActionRestart, 0}, {kActionRestart, 10}}});
  // Reports stopped with code 2: a failure only because the non-crash flag is on.
  const auto coded = create("Coded", script("coded.sh", R"sh(
echo started >> "$(dirname "$0")/coded-starts"
echo '{"t":"status","state":1,"win32":1066,"specific":2}' >&3
)sh") + " run",
                            kServiceAutoStart, FailureActions{86'400, {}, {}, {{kActionRestart, 0}}}, false);
  const auto manual = create("Manual", script("manual.sh", kWellBehaved) + " run", kServiceDemandStart);

  // Started only after the three entries exist, because this test is about what a supervisor
  // launches by itself on start.
  auto supervisor = Supervisor::start(dir_.path());
  ASSERT_TRUE(supervisor);
  // The first two runs also report running before they exit, so the state alone could match too
  // early. The line count makes sure it is the third run.
  const ServiceStatus running = wait_for(
      crashing, [&](const ServiceStatus& s) { return s.state == kServiceRunning && lines_of("crash-starts") >= 3; });
  EXPECT_NE(running.pid, 0u);
  // An automatic service that has not been started yet also reads as stopped, so the exit code is
  // needed to know that the run has taken place.
  const ServiceStatus stopped =
      wait_for(coded, [](const ServiceStatus& s) { return s.state == kServiceStopped && s.win32_exit_code != 0; });
  EXPECT_EQ(stopped.service_specific_exit_code, 2u);
  // The non-crash flag was passed as false, so a reported stop with an exit code is not a failure
  // and the restart action is not taken.
  EXPECT_EQ(lines_of("coded-starts"), 1u);
  EXPECT_EQ(scm_.query_status_ex(manual)->state, kServiceStopped);
  // The stopped state alone could also follow a finished run. This script would have created the
  // file on its first line, so its absence shows that the demand-start service was never launched.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "starts"));

  // A second supervisor on the same root is refused.
  EXPECT_FALSE(Supervisor::start(dir_.path()));
}

// Deleting a running service only marks it: new opens fail with their own error, while the handle
// opened earlier can still stop it. The entry disappears once the service has stopped.
TEST_F(SupervisorTest, ADeletedRunningServiceGoesWhenItStops) {
  auto supervisor = Supervisor::start(dir_.path());
  ASSERT_TRUE(supervisor);
  const auto service = create("Leaving", script("leaving.sh", kWellBehaved) + " run", kServiceDemandStart);
  ASSERT_TRUE(scm_.start_service(service));
  wait_for(service, [](const ServiceStatus& s) { return s.state == kServiceRunning; });
  ASSERT_TRUE(scm_.delete_service(service));
  auto manager = scm_.open_manager(kScManagerConnect);
  EXPECT_EQ(scm_.open_service(*manager, "Leaving", kAllAccess).error().code, kErrorServiceMarkedForDelete);
  ASSERT_TRUE(scm_.control_service(service, kControlStop, 0, 0));
  // The result of the poll is not checked here, since the next line fails with the actual error if
  // the entry is still there.
  test_support::eventually([&] { return !read_service_entry(dir_.path(), "Leaving"); });
  EXPECT_EQ(read_service_entry(dir_.path(), "Leaving").error().code, kErrorServiceDoesNotExist);
}

TEST_F(SupervisorTest, MistypedRequestsAndReportsLeaveTheSupervisorServing) {
  auto supervisor = Supervisor::start(dir_.path());
  ASSERT_TRUE(supervisor);
  // Fields of the wrong type, from a caller and from a service.
  for (const json::Value& request :
       {json::Value{{"op", "start"}, {"name", 5}}, json::Value{{"op", "control"}, {"name", "Odd"}, {"control", "stop"}},
        json::Value{{"op", 1}}}) {
    // Each request gets a connection of its own, so one bad request cannot affect the reply to the
    // next.
    auto fd = connect_unix_socket(supervisor_socket(dir_.path()));
    ASSERT_TRUE(fd);
    test_support::limit_receives(*fd);
    ChannelConnection caller(*fd);
    ASSERT_TRUE(caller.send(request));
    const auto reply = caller.receive();
    ASSERT_TRUE(reply) << request.dump();
    // The default of 0 makes a reply without an error field fail too: the supervisor has to answer
    // with an error, not merely answer.
    EXPECT_NE(reply->value("error", 0u), 0u) << request.dump();
  }
  // The first two reports carry text where a number belongs. They must be skipped without closing
  // the channel, or the valid running report after them would not arrive and the wait below would
  // fail.
  const auto odd = create("Odd", script("odd.sh", R"sh(
echo '{"t":"status","state":"running"}' >&3
echo '{"t":"reply","id":"x","code":0}' >&3
echo '{"t":"status","state":4,"controls":1}' >&3
while read -r line <&3; do
  id=$(echo "$line" | sed 's/.*"id":\([0-9]*\).*/\1/')
  echo "{\"t\":\"reply\",\"id\":$id,\"code\":0}" >&3
  echo '{"t":"status","state":1}' >&3
  exit 0
done
)sh") + " run",
                          kServiceDemandStart);
  ASSERT_TRUE(scm_.start_service(odd));
  wait_for(odd, [](const ServiceStatus& s) { return s.state == kServiceRunning; });
  ASSERT_TRUE(scm_.control_service(odd, kControlStop, 0, 0));
  wait_for(odd, [](const ServiceStatus& s) { return s.state == kServiceStopped; });
}

// The script reads the control and exits without a reply or a stopped report. The end of the
// process must finish the waiting call, and since no failure actions are set the service is not
// restarted in between.
TEST_F(SupervisorTest, AServiceThatDiesBeforeItAnswersEndsTheControlAtOnce) {
  auto supervisor = Supervisor::start(dir_.path());
  ASSERT_TRUE(supervisor);
  const auto service = create("Dying", script("dying.sh", R"sh(
echo '{"t":"status","state":4,"controls":1}' >&3
read -r line <&3
exit 1
)sh") + " run",
                              kServiceDemandStart);
  ASSERT_TRUE(scm_.start_service(service));
  wait_for(service, [](const ServiceStatus& s) { return s.state == kServiceRunning; });
  // Not the reply time-out: the service is gone, not slow.
  EXPECT_EQ(scm_.control_service(service, kControlStop, 0, 0).error().code, kErrorServiceNotActive);
}

}  // namespace
