#include "desktop/engine/engine_sound.hpp"

#include <gtest/gtest.h>

#include "desktop/program/app_loader.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/sounds.hpp"
#include "fakes/recording_app_handle.hpp"
#include "fakes/recording_notifier.hpp"
#include "platform/shell/mci.hpp"
#include "support/temp_dir.hpp"

namespace {

TEST(EventSound, PlaysOnlyWithSoundsOnAndNoticesNotHeldBack) {
  struct Case {
    std::string_view name;
    bool sound_effects;
    bool game_mode;
    int user_state;
    bool plays;
  };
  // A sound is held back when game mode and a full-screen game come together; either one alone
  // lets it through.
  const Case cases[] = {
      {"sounds off", false, false, platform::kQunsAcceptsNotifications, false},
      {"sounds on", true, false, platform::kQunsAcceptsNotifications, true},
      {"sounds on, game mode on, normal desktop", true, true, platform::kQunsAcceptsNotifications, true},
      {"sounds on, held back by a full-screen game", true, true, platform::kQunsRunningD3dFullScreen, false},
      {"sounds on, a full-screen game without game mode", true, false, platform::kQunsRunningD3dFullScreen, true},
      {"sounds off, not held back", false, true, platform::kQunsAcceptsNotifications, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir temp;
    // Lives outside the inner block so that the record outlasts the player.
    auto mci = std::make_shared<platform::StandInMci>();
    {
      auto handle = std::make_shared<fakes::RecordingAppHandle>();
      auto state = std::make_shared<state::AppState>(program::system_app_parts());
      state->runtime = std::make_shared<state::RuntimeState>(std::make_shared<platform::ManualClock>());
      {
        // The write guard is confined to its own block, so the settings are unlocked before
        // play_event_sound needs them.
        auto s = state->settings.write();
        s->soundEffects = c.sound_effects;
        s->gameMode = c.game_mode;
      }
      auto notifier = std::make_shared<fakes::RecordingNotifier>();
      notifier->set_state(c.user_state);
      handle->manage(state);
      handle->manage<platform::Notifier>(notifier);
      handle->manage(std::make_shared<state::SoundPlayer>(mci, temp.path()));
      engine::play_event_sound(*handle, *state, state::kSoundError);
      // The handle's end ends the player, which serves what was queued first.
    }
    const auto commands = mci->commands();
    if (c.plays) {
      ASSERT_FALSE(commands.empty());
      // Other commands may come before the play command, so the last one is compared.
      EXPECT_EQ(commands.back(), "play gsnd_error");
    } else {
      // Not even the devices were opened: the thread never started.
      EXPECT_EQ(commands, std::vector<std::string>{});
    }
  }
}

}  // namespace
