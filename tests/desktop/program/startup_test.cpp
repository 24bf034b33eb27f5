/*
 * Runs program::startup_task to its end against recording fakes and checks what it asked of them:
 * service requests, refresh and pings, engine starts, log lines, notices and the final wait. An
 * Env registers the fakes with an app handle; a test first sets their answers and flags, then
 * calls run or run_plan, and afterwards reads what Env and the fakes collected. Nothing here waits
 * in real time, because the injected sleeper only moves a manual clock and returns. The answers
 * have to be in place before the run, since the task has finished by the time run_plan returns.
 */
#include "desktop/program/startup.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>

#include "desktop/commands/utility_commands.hpp"
#include "desktop/program/app_loader.hpp"
#include "desktop/service_client/service_calls.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/window/window_services.hpp"
#include "fakes/recording_app_handle.hpp"
#include "fakes/recording_engine_control.hpp"
#include "fakes/recording_engine_lock.hpp"
#include "fakes/recording_notifier.hpp"
#include "fakes/recording_window_neighbours.hpp"
#include "fakes/scripted_service_calls.hpp"
#include "fakes/scripted_command_neighbours.hpp"
#include "support/poison.hpp"
#include "support/temp_dir.hpp"

namespace {

using command_error::CommandError;
using connection_status::ConnectionState;
using Answer = std::expected<json::Value, CommandError>;

json::Value object(std::string_view key, json::Value value) {
  json::Value o = json::Value::object();
  o[std::string(key)] = std::move(value);
  return o;
}

// The plan's flags; the rest of the plan keeps its defaults.
struct Flags {
  bool connect_now = false;
  bool has_target = false;
  bool has_subscription_url = false;
  bool crashed_early = false;
  // Stays true after an early crash, when connect_now is false; the crash notice depends on this
  // flag, the connection on connect_now.
  bool connect_requested = false;
  bool first_setup = false;
};

// Leaves app and subscription untouched. run_plan fills in app, and a test that needs
// updateOnStart or pingOnStart sets them on the result before running it.
program::StartupPlan plan_of(Flags f) {
  program::StartupPlan plan;
  plan.connect_now = f.connect_now;
  plan.has_target = f.has_target;
  plan.has_subscription_url = f.has_subscription_url;
  plan.crashed_early = f.crashed_early;
  plan.connect_requested = f.connect_requested;
  plan.first_setup = f.first_setup;
  return plan;
}

// Declared ahead because the two types need each other: the sleeper holds a reference to Env, and
// Env's constructor creates the sleeper. That is also why sleep is defined only after Env is
// complete.
struct Env;

// The wait, noted in the trail; it moves the clock on by the delay.
class TrailSleeper final : public net::Sleeper {
 public:
  explicit TrailSleeper(Env& env) : env_(env) {}
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds delay) const override;

 private:
  Env& env_;
};

// One program after set-up, with every neighbour of the start-up task recording what it is asked
// in one trail, so the order of the steps shows.
struct Env {
  // Declared first and therefore destroyed last, after the state that uses its path.
  test_support::TempDir dir;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(1'700'000'000'000);
  // The same lock object goes into the runtime state, so a test can read here how often the task
  // took it.
  std::shared_ptr<fakes::RecordingEngineLock> lock = std::make_shared<fakes::RecordingEngineLock>();
  std::shared_ptr<state::AppState> state = std::make_shared<state::AppState>(program::system_app_parts());
  std::shared_ptr<fakes::RecordingAppHandle> handle = std::make_shared<fakes::RecordingAppHandle>();
  std::shared_ptr<fakes::RecordingEngineControl> engine = std::make_shared<fakes::RecordingEngineControl>();
  std::shared_ptr<fakes::RecordingNotifier> notifier = std::make_shared<fakes::RecordingNotifier>();
  std::shared_ptr<const net::Sleeper> sleeper;

  // The service.
  bool service_running = false;
  // The default answers describe a running tunnel that stops without trouble. They matter only
  // once a test sets service_running, because with the service down the task sends no request.
  Answer status_answer = object("running", true);
  Answer stop_answer = object("ok", true);
  std::vector<std::string> requests;  // compact JSON
  // The neighbours.
  std::expected<void, CommandError> refresh_answer;
  // Holds only "refresh", "ping" and "sleep". Service requests and engine starts are kept in their
  // own lists, so their place among these steps is not visible here.
  std::vector<std::string> trail;
  std::vector<bool> refresh_ping_flags;
  std::vector<std::chrono::milliseconds> sleeps;
  // A snapshot taken when the wait begins; after the run the marker may already be gone, so the
  // test could not tell when it was removed.
  bool boot_pending_at_sleep = false;

  // The callbacks and the sleeper keep the address of this Env, so it has to stay where it was
  // built: a copy's fakes would still record into the original.
  Env() {
    state->data_dir = dir.path();
    state->runtime = std::make_shared<state::RuntimeState>(clock, lock);
    state->settings.write()->gameMode = false;
    handle->manage(state);
    // The type argument registers the fake under the interface, while the Env member keeps the
    // concrete type so that tests can reach its controls.
    handle->manage<platform::Notifier>(notifier);

    auto services = std::make_shared<window::WindowServices>(std::make_shared<fakes::RecordingWindowNeighbours>());
    services->engine = engine;
    handle->manage(services);

    auto calls = std::make_shared<fakes::ScriptedServiceCalls>();
    calls->running = [this] { return service_running; };
    calls->installed = [] { return true; };
    // The request is taken by value so that it lives in the coroutine frame. The captured this is
    // reached through the lambda object, which calls keeps alive for as long as the handle holds
    // it.
    calls->call = [this](json::Value request) -> boost::asio::awaitable<Answer> {
      requests.push_back(request.dump());
      // Whatever is not the status request gets the stop answer, so a wrong command shows up only
      // in the recorded requests.
      co_return request == service_client::status_request() ? status_answer : stop_answer;
    };
    handle->manage<service_client::ServiceCalls>(calls);

    auto catalogue = std::make_shared<fakes::ScriptedRounds>();
    catalogue->on_run_subscription_refresh =
        [this](std::shared_ptr<lib::AppHandle> app, std::optional<std::string> link,
               bool ping_after) -> boost::asio::awaitable<std::expected<void, CommandError>> {
      EXPECT_EQ(app.get(), handle.get());
      EXPECT_EQ(link, std::nullopt);
      trail.push_back("refresh");
      refresh_ping_flags.push_back(ping_after);
      // A default-constructed std::expected<void, CommandError> means success, so the refresh
      // succeeds unless a test assigns an error.
      co_return refresh_answer;
    };
    catalogue->on_ping_locations =
        [this](std::shared_ptr<lib::AppHandle>,
               std::optional<std::vector<std::string>>) -> boost::asio::awaitable<measurements::LatencyMap> {
      trail.push_back("ping");
      co_return measurements::LatencyMap{};
    };
    handle->manage<measurements::CatalogueRounds>(catalogue);
    sleeper = std::make_shared<TrailSleeper>(*this);
  }

  std::filesystem::path boot_pending() const { return dir / "run" / "boot-pending"; }

  // To be called before the run. With both the setting and the notifier state in place, the task
  // refreshes with ping_after false and sends no pings of its own.
  void hold_back_notices() {
    state->settings.write()->gameMode = true;
    notifier->set_state(platform::kQunsRunningD3dFullScreen);
  }

  // Runs the task to its end on this thread.
  void run(Flags flags) { run_plan(plan_of(flags)); }
  // The plan is a copy, so the caller's stays usable. io.run returns once no work is left, so all
  // recordings are complete afterwards. detached drops an exception that leaves the task; it would
  // show only as missing recordings.
  void run_plan(program::StartupPlan plan) {
    plan.app = handle;
    boost::asio::io_context io;
    boost::asio::co_spawn(io, program::startup_task(std::move(plan), sleeper), boost::asio::detached);
    io.run();
  }

  // Copies the texts while the ring is locked, so the result can be compared after the lock is
  // released.
  std::vector<std::string> log_texts() {
    std::vector<std::string> texts;
    auto ring = state->runtime->log_ring.lock();
    for (const auto& entry : *ring) texts.push_back(entry.text);
    return texts;
  }
};

boost::asio::awaitable<void> TrailSleeper::sleep(std::chrono::milliseconds delay) const {
  env_.trail.push_back("sleep");
  env_.sleeps.push_back(delay);
  // Looked up before the clock moves, so it tells whether the marker survived up to the start of
  // the wait.
  env_.boot_pending_at_sleep = std::filesystem::exists(env_.boot_pending());
  env_.clock->advance_ms(delay.count());
  co_return;
}

TEST(StartupTask, LeftoverTunnel) {
  const std::string status = R"({"cmd":"status"})";
  const std::string stop = R"({"cmd":"stop"})";
  const std::string leftover(program::kLeftoverTunnelLine);
  struct Case {
    std::string_view name;
    // The defaults are the main case, a tunnel left running with a target but no automatic
    // connection; each row names only what differs from it.
    bool running = true;
    bool engine_session = false;
    Answer status_answer = object("running", true);
    Answer stop_answer = object("ok", true);
    bool connect_now = false;
    bool has_target = true;
    std::vector<std::string> requests = {};
    std::vector<std::string> logs = {};
    int kill_switch = 1;
    int locks = 1;
    // One entry for each engine start; an empty list means the engine was not started.
    std::vector<bool> starts = {};
  };
  // The kill switch is applied once whenever the step runs and finds no session of this process,
  // whatever the service answers: the rows with a failed status, a failed stop or no tunnel all
  // keep kill_switch at 1. Only a boolean true under "running" leads to a stop; the text "true"
  // does not.
  const Case cases[] = {
      {.name = "the last run's tunnel with autoConnect off is stopped", .requests = {status, stop}, .logs = {leftover}},
      {.name = "a failed stop is logged",
       .stop_answer =
           std::unexpected(command_error::error_from_texts(command_error::Code::service_unavailable, "broken pipe")),
       .requests = {status, stop},
       .logs = {leftover, "Служба не остановила туннель: service_unavailable broken pipe"}},
      {.name = "service not running", .running = false, .kill_switch = 0, .locks = 0},
      {.name = "no tunnel running", .status_answer = object("running", false), .requests = {status}},
      {.name = "running as text", .status_answer = object("running", "true"), .requests = {status}},
      {.name = "an answer that is no object",
       .status_answer = json::Value::array({object("running", true)}),
       .requests = {status}},
      {.name = "a failed status request",
       .status_answer = std::unexpected(command_error::error_from_texts(command_error::Code::service_unavailable, "")),
       .requests = {status}},
      // Its engine is this process's own: nothing to stop, and the kill switch is the connection's.
      {.name = "an engine of this process runs", .engine_session = true, .kill_switch = 0},
      // The automatic connection deals with the service itself.
      {.name = "connect now with a target skips the step",
       .connect_now = true,
       .kill_switch = 0,
       .locks = 0,
       .starts = {false}},
      {.name = "connect now without a target stops the tunnel",
       .connect_now = true,
       .has_target = false,
       .requests = {status, stop},
       .logs = {leftover}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    env.service_running = c.running;
    env.status_answer = c.status_answer;
    env.stop_answer = c.stop_answer;
    auto holder = std::make_shared<int>(0);
    if (c.engine_session) {
      // The state behind the lock is reached through a holder of it.
      boost::asio::io_context io;
      boost::asio::co_spawn(
          io,
          [&]() -> boost::asio::awaitable<void> {
            auto locking = env.lock->lock_engine();
            auto guard = co_await std::move(locking);
            // The aliasing constructor gives a non-null session pointer that shares ownership of
            // the int. It serves only to be seen as present and must not be dereferenced, since no
            // EngineSession exists behind it; releasing it frees just the int.
            guard->session =
                std::shared_ptr<engine::EngineSession>(holder, reinterpret_cast<engine::EngineSession*>(holder.get()));
          },
          boost::asio::detached);
      io.run();
      // Planting the session took the lock once itself, so the count starts again at zero and
      // c.locks covers the task alone.
      env.lock->taken = 0;
    }
    env.run({.connect_now = c.connect_now, .has_target = c.has_target, .connect_requested = c.connect_now});
    EXPECT_EQ(env.requests, c.requests);
    EXPECT_EQ(env.log_texts(), c.logs);
    EXPECT_EQ(env.engine->kill_switch_applied(), c.kill_switch);
    EXPECT_EQ(env.lock->taken.load(), c.locks);
    EXPECT_EQ(env.engine->starts(), c.starts);
  }
}

TEST(StartupTask, RefreshAndPings) {
  struct Case {
    std::string_view name;
    bool has_url;
    bool update_on_start;
    bool ping_on_start;
    bool held_back;
    bool refresh_fails;
    std::vector<std::string> trail;
    std::vector<bool> ping_flags;
  };
  // The ping flag is what the refresh was told, the trail what was called. With pings wanted and a
  // failing refresh, the flag is true and the trail is "refresh", "ping"; on success the second
  // entry is absent, as pinging was left to the refresh. The two rows without pings also fail the
  // refresh, to show that a failure alone causes none.
  const Case cases[] = {
      // After a success the refresh pings itself.
      {"refresh that pings after", true, true, true, false, false, {"refresh"}, {true}},
      {"a failed refresh pings here", true, true, true, false, true, {"refresh", "ping"}, {true}},
      {"refresh without pings", true, true, false, false, true, {"refresh"}, {false}},
      {"held back: refresh without pings", true, true, true, true, true, {"refresh"}, {false}},
      {"updateOnStart without a link refreshes nothing", false, true, true, false, false, {"ping"}, {}},
      {"no link, no pings", false, true, false, false, false, {}, {}},
      {"a link without updateOnStart", true, false, true, false, false, {"ping"}, {}},
      {"pingOnStart while held back pings nothing", false, false, true, true, false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    if (c.held_back) env.hold_back_notices();
    if (c.refresh_fails)
      env.refresh_answer = std::unexpected(command_error::error_from_texts(command_error::Code::network, "timeout"));
    auto plan = plan_of({.has_target = c.has_url, .has_subscription_url = c.has_url});
    plan.subscription.updateOnStart = c.update_on_start;
    plan.subscription.pingOnStart = c.ping_on_start;
    env.run_plan(plan);
    auto trail = env.trail;
    // back() on an empty vector is undefined, so this has to stop the test rather than just note a
    // failure.
    ASSERT_FALSE(trail.empty());
    // The wait closes every run, even one with no other step; it is removed here so the rows list
    // only refresh and ping.
    EXPECT_EQ(trail.back(), "sleep");
    trail.pop_back();
    EXPECT_EQ(trail, c.trail);
    EXPECT_EQ(env.refresh_ping_flags, c.ping_flags);
  }
}

// Only connecting and connected hold the start back; error and disconnecting count as free to
// connect, just like disconnected.
TEST(StartupTask, ConnectsUnlessAConnectionStartedMeanwhile) {
  struct Case {
    std::string_view name;
    ConnectionState status;
    std::vector<bool> starts;
  };
  const Case cases[] = {
      {"disconnected", ConnectionState::disconnected, {false}},
      {"connecting", ConnectionState::connecting, {}},
      {"connected", ConnectionState::connected, {}},
      {"error", ConnectionState::error, {false}},
      {"disconnecting", ConnectionState::disconnecting, {false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    // With the service up, the empty request list below shows that the leftover step was skipped,
    // not that there was nobody to ask.
    env.service_running = true;
    env.state->runtime->connection_status.write()->status = c.status;
    // A failed connection is the connection event's business.
    env.engine->start_answer = std::unexpected(command_error::error_from_texts(command_error::Code::core_timeout, ""));
    env.run({.connect_now = true, .has_target = true, .connect_requested = true});
    EXPECT_EQ(env.engine->starts(), c.starts);
    EXPECT_EQ(env.requests, std::vector<std::string>{});
  }
}

TEST(StartupTask, AnUnreadableStatusCountsAsDisconnected) {
  Env env;
  // Connected would prevent a start, as the previous test shows, so the start expected below
  // proves that this stored value was not used.
  env.state->runtime->connection_status.write()->status = ConnectionState::connected;
  test_support::fail_while_holding(env.state->runtime->connection_status);
  env.run({.connect_now = true, .has_target = true, .connect_requested = true});
  EXPECT_EQ(env.engine->starts(), std::vector<bool>{false});
}

TEST(StartupTask, CrashNotice) {
  struct Case {
    std::string_view name;
    bool crashed_early;
    bool connect_requested;
    bool has_target;
    bool notice;
  };
  const Case cases[] = {
      {"crashed with a requested connection and a target", true, true, true, true},
      {"no target", true, true, false, false},
      {"no connection requested", true, false, true, false},
      {"no crash", false, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    // Mirrors how the two flags part after a crash: with a requested connection and an early
    // crash, connect_now is false while connect_requested stays true.
    env.run({.connect_now = c.connect_requested && !c.crashed_early,
             .has_target = c.has_target,
             .crashed_early = c.crashed_early,
             .connect_requested = c.connect_requested});
    std::vector<std::string> toasts;
    // The handle records other events too, so only the notices are compared.
    for (const auto& event : env.handle->events())
      if (event.name == "toast-key") toasts.push_back(event.payload);
    EXPECT_EQ(toasts, c.notice ? std::vector<std::string>{R"(["boot.crashed",""])"} : std::vector<std::string>{});
    // After a crash nothing connects.
    if (c.crashed_early) {
      EXPECT_EQ(env.engine->starts(), std::vector<bool>{});
    }
  }
}

TEST(StartupTask, ACrashNoticeThatCannotBeSentIsIgnored) {
  Env env;
  env.handle->refuse_with = "closed";
  env.run({.has_target = true, .crashed_early = true, .connect_requested = true});
  // The wait is the last step, so one recorded sleep shows that the task carried on past the
  // refused notice.
  EXPECT_EQ(env.sleeps.size(), 1u);
}

TEST(StartupTask, BootPendingGoesTwentySecondsAfterTheSteps) {
  Env env;
  // An output stream does not create missing directories, so the marker could not be written
  // without this.
  std::filesystem::create_directories(env.dir / "run");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // task starts.
  std::ofstream(env.boot_pending()) << "1";
  // A failing refresh makes the task send its own pings, so all the steps appear in one run.
  env.refresh_answer = std::unexpected(command_error::error_from_texts(command_error::Code::network, ""));
  auto plan = plan_of({.connect_now = true,
                       .has_target = true,
                       .has_subscription_url = true,
                       .connect_requested = true,
                       .first_setup = true});
  plan.subscription.updateOnStart = true;
  plan.subscription.pingOnStart = true;
  env.run_plan(plan);
  EXPECT_EQ(env.trail, (std::vector<std::string>{"refresh", "ping", "sleep"}));
  EXPECT_EQ(env.engine->starts(), std::vector<bool>{false});
  EXPECT_EQ(env.sleeps, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(20'000)});
  EXPECT_TRUE(env.boot_pending_at_sleep);
  EXPECT_FALSE(std::filesystem::exists(env.boot_pending()));
}

TEST(StartupTask, OnlyTheFirstSetUpRemovesBootPending) {
  Env env;
  std::filesystem::create_directories(env.dir / "run");
  std::ofstream(env.boot_pending()) << "1";
  // The wait still takes place without first_setup; only the removal after it depends on the flag.
  env.run({.first_setup = false});
  EXPECT_EQ(env.sleeps.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(env.boot_pending()));

  // A missing marker is no failure.
  Env fresh;
  // Here not even the run directory exists, and the task must still reach its end.
  fresh.run({.first_setup = true});
  EXPECT_EQ(fresh.sleeps.size(), 1u);
}

TEST(StartupTask, DoesNothingBeforeTheStateIsRegistered) {
  // TrailSleeper needs an Env, whose constructor registers the state, so this test brings its own
  // sleeper. The counter is mutable because sleep is const.
  struct CountingSleeper final : net::Sleeper {
    mutable int calls = 0;
    boost::asio::awaitable<void> sleep(std::chrono::milliseconds) const override {
      ++calls;
      co_return;
    }
  };
  // Nothing is registered with this handle, so the task finds no state and has to return before
  // its wait, even with first_setup set.
  auto handle = std::make_shared<fakes::RecordingAppHandle>();
  const auto sleeper = std::make_shared<CountingSleeper>();
  boost::asio::io_context io;
  auto plan = plan_of({.first_setup = true});
  plan.app = handle;
  boost::asio::co_spawn(io, program::startup_task(std::move(plan), sleeper), boost::asio::detached);
  io.run();
  EXPECT_EQ(sleeper->calls, 0);
}

}  // namespace
