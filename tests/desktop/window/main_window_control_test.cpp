/*
 * Takes the window control from the app handle, asks it for a show or a hide in a new fixture for
 * each case, and compares the window, the queue and the visible flag before and after the queue is
 * drained.
 */
#include "desktop/window/main_window_control.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "support/window_fixture.hpp"

namespace {

// Showing and hiding reach window "main" only when the main thread runs; without a window
// facility a hide posts nothing.
TEST(MainWindowControl, ShowAndHideWaitForTheMainThread) {
  struct Case {
    std::string_view name;
    bool with_window;
    bool shown_before;
    bool show;
    bool shown_after;
    std::size_t posted;
  };
  const Case cases[] = {
      {"hiding a shown window", true, true, false, false, 1},
      {"showing a hidden window", true, false, true, true, 1},
      {"hiding without a window facility", false, true, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tests::WindowFixture fx;
    fakes::RecordingWindow& window = fx.build_main(c.shown_before);
    // Removed only after the window was built, so the fake window still exists and shows whether
    // it was touched.
    if (!c.with_window) fx.services->windows = nullptr;
    const auto control = state::try_window_control(fx.app);
    ASSERT_NE(control, nullptr);
    if (c.show)
      control->show_main_window_async(fx.app);
    else
      control->hide_main_window_async(fx.app);
    EXPECT_EQ(window.shown, c.shown_before);
    EXPECT_EQ(fx.app.queued(), c.posted);
    (void)fx.drain();
    EXPECT_EQ(window.shown, c.shown_after);
    // The flag is false in the third case too, although the window stays shown.
    EXPECT_EQ(fx.state->runtime->window_visible.load(), c.show);
  }
}

}  // namespace
