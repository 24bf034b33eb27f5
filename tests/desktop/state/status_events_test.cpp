/*
 * Checks that each change to the connection status is stored and then published twice: as a whole
 * record in a "connection" event and as a task for the tray on the main thread. Updates go through
 * one function that edits the record under its lock and copies the kill-switch flag into it. A
 * poisoned lock stops the publication, and an empty handle cell leaves only the stored change. The
 * fake handle records events and queued tasks separately, and tray work is visible only once those
 * tasks are run.
 */
#include "desktop/state/status_events.hpp"

#include <gtest/gtest.h>

#include "desktop/program/app.hpp"
#include "desktop/program/app_loader.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/window/tray_menu.hpp"
#include "fakes/recording_app_handle.hpp"
#include "fakes/recording_tray.hpp"
#include "platform/base/clock.hpp"
#include "support/poison.hpp"

namespace {

using connection_status::ConnectionState;
using connection_status::ConnectionStatus;
using connection_status::ConnectStage;

// The members declared further down are initialized before this constructor's body runs, so the
// state and the handle already exist when it uses them.
struct StatusEnv {
  StatusEnv() {
    app->runtime = std::make_shared<state::RuntimeState>(std::make_shared<platform::ManualClock>());
    cell.set(handle);
  }
  // Keeps only the connection events, in the order they were sent.
  std::vector<std::string> connection_payloads() const {
    std::vector<std::string> out;
    for (const auto& e : handle->events())
      if (e.name == "connection") out.push_back(e.payload);
    return out;
  }
  std::shared_ptr<state::AppState> app = std::make_shared<state::AppState>(program::system_app_parts());
  std::shared_ptr<fakes::RecordingAppHandle> handle = std::make_shared<fakes::RecordingAppHandle>();
  lib::AppHandleCell cell;
};

}  // namespace

TEST(StatusEvents, AChangeIsPublishedWholeToTheInterfaceAndTheTray) {
  StatusEnv env;
  state::update_status(*env.app, [](ConnectionStatus& s) { s.status = ConnectionState::connecting; }, env.cell);
  ConnectionStatus expected;
  expected.status = ConnectionState::connecting;
  EXPECT_EQ(state::status_snapshot(*env.app), expected);
  EXPECT_EQ(env.connection_payloads(),
            std::vector<std::string>{connection_status::serialize_connection_status(expected)});
  // The tray is not touched during the call; its work waits in the main thread's queue.
  EXPECT_EQ(env.handle->main_thread_queued(), 1u);
}

// An empty function stands for no edit but still publishes, which lets a changed kill-switch flag
// reach the interface without any other change.
TEST(StatusEvents, TheKillSwitchFlagIsCopiedAtEveryPublication) {
  StatusEnv env;
  state::update_status(*env.app, {}, env.cell);
  env.app->kill_switch_active = true;
  // An empty change republishes with only killSwitch different.
  state::update_status(*env.app, {}, env.cell);
  ConnectionStatus on;
  on.killSwitch = true;
  EXPECT_EQ(env.connection_payloads(),
            (std::vector<std::string>{connection_status::serialize_connection_status(ConnectionStatus{}),
                                      connection_status::serialize_connection_status(on)}));
  EXPECT_EQ(env.handle->main_thread_queued(), 2u);
  // A writer cannot set it any other way.
  env.app->kill_switch_active = false;
  // The flag is copied after the writer's edit, so the true set here is overwritten by the
  // application's false.
  state::update_status(*env.app, [](ConnectionStatus& s) { s.killSwitch = true; }, env.cell);
  EXPECT_FALSE(state::status_snapshot(*env.app).killSwitch);
}

// A stage reported late, after the attempt has ended, must not appear on a finished connection:
// outside the connecting state it is neither sent nor stored.
TEST(StatusEvents, StagesArePublishedOnlyWhileConnecting) {
  struct Case {
    ConnectionState status;
    bool published;
  };
  const Case cases[] = {{ConnectionState::connecting, true},
                        {ConnectionState::connected, false},
                        {ConnectionState::disconnected, false},
                        {ConnectionState::disconnecting, false},
                        {ConnectionState::error, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.status));
    StatusEnv env;
    // Sets the state directly under the lock, not through the update function, so that no payload
    // has been sent before the stage.
    env.app->runtime->connection_status.write()->status = c.status;
    state::publish_connect_stage(*env.app, ConnectStage::dns, env.cell);
    const auto payloads = env.connection_payloads();
    ASSERT_EQ(payloads.size(), c.published ? 1u : 0u);
    EXPECT_EQ(state::status_snapshot(*env.app).stage, c.published ? std::optional(ConnectStage::dns) : std::nullopt);
    if (c.published) EXPECT_NE(payloads[0].find(R"("stage":"dns")"), std::string::npos);
  }
}

// The status stored before the failure was "connected", but a poisoned record is not trusted: the
// snapshot gives the default, and the edit leads to neither an event nor a tray task.
TEST(StatusEvents, APoisonedLockPublishesNothingAndReadsAsTheDefault) {
  StatusEnv env;
  env.app->runtime->connection_status.write()->status = ConnectionState::connected;
  test_support::fail_while_holding(env.app->runtime->connection_status);
  state::update_status(*env.app, [](ConnectionStatus& s) { s.attempt = 3; }, env.cell);
  EXPECT_TRUE(env.connection_payloads().empty());
  EXPECT_EQ(env.handle->main_thread_queued(), 0u);
  EXPECT_EQ(state::status_snapshot(*env.app), ConnectionStatus{});
}

// The environment's own handle exists but is not in the cell passed here, so its silence shows
// that publishing uses only the given cell.
TEST(StatusEvents, BeforeTheHandleExistsTheRecordChangesQuietly) {
  StatusEnv env;
  lib::AppHandleCell empty;
  state::update_status(*env.app, [](ConnectionStatus& s) { s.attempts = 2; }, empty);
  EXPECT_EQ(state::status_snapshot(*env.app).attempts, 2u);
  EXPECT_TRUE(env.handle->events().empty());
  EXPECT_EQ(env.handle->main_thread_queued(), 0u);
}

// Two updates leave two tasks; they are not merged into one for the latest state.
TEST(StatusEvents, TheTrayTaskRunsOnTheMainThreadWithItsOwnCopy) {
  StatusEnv env;
  state::update_status(*env.app, [](ConnectionStatus& s) { s.status = ConnectionState::connected; }, env.cell);
  state::update_status(*env.app, [](ConnectionStatus& s) { s.status = ConnectionState::error; }, env.cell);
  // No tray exists: each posted task runs and touches nothing.
  EXPECT_EQ(env.handle->run_main_thread(), 2);
}

TEST(StatusEvents, TheTrayFollowsThroughTheHandleSetUpStoresByAddress) {
  StatusEnv env;
  program::App app;
  auto icon = std::make_shared<fakes::RecordingTray>();
  ASSERT_TRUE(window::build_tray(app, "ru", icon));
  // What set-up keeps of the framework's handle: the address, without ownership.
  lib::AppHandleCell cell;
  // The aliasing constructor combines an empty owner with a real address: the pointer is not null,
  // yet its use count is 0 and it keeps nothing alive. The application must outlive the cell,
  // which the order of declaration ensures, and code that reads the cell has to test the pointer,
  // not the count.
  cell.set(std::shared_ptr<lib::AppHandle>(std::shared_ptr<void>(), &app));
  state::update_status(*env.app, [](ConnectionStatus& s) { s.status = ConnectionState::connected; }, cell);
  // Still the disconnected picture, because the tray task has been posted but not run.
  EXPECT_EQ(icon->picture, window::tray_picture(false));
  (void)app.run_pending();
  EXPECT_EQ(icon->picture, window::tray_picture(true));
  EXPECT_EQ(icon->item("toggle")->text, window::tray_texts("ru", "disconnect"));
}

// No stamp and a poisoned lock give the same answer, nullopt, even though the stamp {5, 6} was
// stored before the lock failed.
TEST(StatusEvents, LastPingStampIsReadUnderItsLock) {
  StatusEnv env;
  EXPECT_EQ(state::last_ping_stamp(*env.app), std::nullopt);
  *env.app->last_ping.lock() = state::PingStamp{5, 6};
  const auto stamp = state::last_ping_stamp(*env.app);
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->monotonic_ms, 5);
  EXPECT_EQ(stamp->wall_ms, 6u);
  test_support::fail_while_holding(env.app->last_ping);
  EXPECT_EQ(state::last_ping_stamp(*env.app), std::nullopt);
}
