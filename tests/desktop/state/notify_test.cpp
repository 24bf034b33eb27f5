/*
 * Checks whether notifications are held back and how they are sent, each through a handle directly
 * and through a cell that may still be empty. The tests register a state and a recording notifier
 * on a fake handle, then vary the user's state on the notifier and game mode in the settings.
 * Holding back needs both inputs and is worked out afresh on each call. Sending consults neither
 * of them and needs only a registered notifier to deliver to.
 */
#include "desktop/state/notify.hpp"

#include <gtest/gtest.h>

#include "desktop/program/app_loader.hpp"
#include "desktop/state/app_state.hpp"
#include "fakes/recording_app_handle.hpp"
#include "fakes/recording_notifier.hpp"
#include "support/poison.hpp"

namespace {

// A handle after set-up: the state registered, with the notifier the test controls.
struct Env {
  std::shared_ptr<fakes::RecordingAppHandle> handle = std::make_shared<fakes::RecordingAppHandle>();
  std::shared_ptr<state::AppState> state = std::make_shared<state::AppState>(program::system_app_parts());
  std::shared_ptr<fakes::RecordingNotifier> notifier = std::make_shared<fakes::RecordingNotifier>();

  explicit Env(bool game_mode) {
    state->runtime = std::make_shared<state::RuntimeState>(std::make_shared<platform::ManualClock>());
    state->settings.write()->gameMode = game_mode;
    handle->manage(state);
    // The explicit type argument registers the fake under its interface instead of the type
    // deduced from the pointer.
    handle->manage<platform::Notifier>(notifier);
  }
};

// Two rows with the same user state show that both conditions count: busy with game mode off gives
// false, busy with game mode on gives true. Each row is asked twice, through the handle and
// through a cell holding it, and the answers must agree.
TEST(QuietMode, HoldsBackOnlyWhileGameModeMeetsABusyState) {
  struct Case {
    std::string_view name;
    bool game_mode;
    platform::UserNotificationState user;
    bool held;
  };
  const Case cases[] = {
      {"game mode off, full-screen Direct3D", false, platform::kQunsRunningD3dFullScreen, false},
      {"game mode off, busy", false, platform::kQunsBusy, false},
      {"locked screen", true, platform::kQunsNotPresent, false},
      {"busy", true, platform::kQunsBusy, true},
      {"full-screen Direct3D", true, platform::kQunsRunningD3dFullScreen, true},
      {"presentation", true, platform::kQunsPresentationMode, true},
      {"normal desktop", true, platform::kQunsAcceptsNotifications, false},
      {"quiet time", true, platform::kQunsQuietTime, false},
      {"store application", true, platform::kQunsApp, false},
      // A failed query lets notices out.
      {"query failed", true, std::unexpected(std::int32_t{-2147467259}), false},
      {"outside the known states", true, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env(c.game_mode);
    env.notifier->set_state(c.user);
    EXPECT_EQ(state::notifications_held_back(*env.handle), c.held);
    lib::AppHandleCell cell;
    cell.set(env.handle);
    EXPECT_EQ(state::notifications_held_back(cell), c.held);
  }
}

// One environment serves all three questions, so an answer remembered from an earlier call would
// fail here. The last step makes the user busy again but turns game mode off, which shows that the
// setting is reread as well.
TEST(QuietMode, AsksTheSystemAnewEachTime) {
  Env env(true);
  env.notifier->set_state(platform::kQunsBusy);
  EXPECT_TRUE(state::notifications_held_back(*env.handle));
  env.notifier->set_state(platform::kQunsAcceptsNotifications);
  EXPECT_FALSE(state::notifications_held_back(*env.handle));
  env.state->settings.write()->gameMode = false;
  env.notifier->set_state(platform::kQunsBusy);
  EXPECT_FALSE(state::notifications_held_back(*env.handle));
}

TEST(QuietMode, FalseBeforeSetUp) {
  lib::AppHandleCell empty;
  EXPECT_FALSE(state::notifications_held_back(empty));

  // A handle whose state is not registered yet, with a busy user.
  auto handle = std::make_shared<fakes::RecordingAppHandle>();
  auto notifier = std::make_shared<fakes::RecordingNotifier>();
  notifier->set_state(platform::kQunsBusy);
  handle->manage<platform::Notifier>(notifier);
  EXPECT_FALSE(state::notifications_held_back(*handle));
}

TEST(QuietMode, PoisonedSettingsReadAsTheDefaults) {
  Env env(true);
  env.notifier->set_state(platform::kQunsBusy);
  // Leaves the settings lock poisoned, as a holder that failed midway would. The question must
  // still get an answer instead of passing the failure on.
  test_support::fail_while_holding(env.state->settings);
  // The default has game mode on.
  EXPECT_EQ(state::notifications_held_back(*env.handle), settings::Settings{}.gameMode);
}

TEST(Notification, CarriesTheProductNameAndTheBody) {
  Env env(true);
  lib::AppHandleCell cell;
  cell.set(env.handle);
  state::show_notification(cell, "Подключено: Frankfurt");
  // Showing does not ask the quiet mode: callers decide.
  env.notifier->set_state(platform::kQunsBusy);
  state::show_notification(*env.handle, "second");
  const std::vector<fakes::RecordingNotifier::Notice> expected = {{"Q58 VPN", "Подключено: Frankfurt"},
                                                                  {"Q58 VPN", "second"}};
  EXPECT_EQ(env.notifier->shown(), expected);
  // The user was already busy when the second notice went out, yet it was shown and the system was
  // never queried.
  EXPECT_EQ(env.notifier->queries(), 0);
}

TEST(Notification, DroppedBeforeSetUpOrWithoutANotifier) {
  lib::AppHandleCell empty;
  state::show_notification(empty, "lost");

  auto handle = std::make_shared<fakes::RecordingAppHandle>();
  state::show_notification(*handle, "lost too");
  // Without a notifier the text is dropped; it is not turned into an event for the interface.
  EXPECT_TRUE(handle->events().empty());
}

}  // namespace
