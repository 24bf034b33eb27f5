/*
 * Checks what showing and hiding the main window sends to the page and does to its web view. Each
 * test changes the fixture's shared state, calls the visibility functions and then calls drain(),
 * which runs the queued work and hands back the events sent since the last drain. Only a change of
 * the visible flag sends anything, so tests hide the window before showing it again.
 */
#include "desktop/window/visibility.hpp"

#include <gtest/gtest.h>

#include "desktop/state/events.hpp"
#include "support/poison.hpp"
#include "support/window_fixture.hpp"

namespace {

using Event = tests::WindowFixture::Event;

class Visibility : public tests::WindowFixture, public ::testing::Test {};

TEST_F(Visibility, RepeatedValueSendsNothingAndChangesSendOnce) {
  auto& window = build_main();
  window::set_window_visible(app, window, false);  // the flag starts false
  EXPECT_TRUE(drain().empty());
  window::set_window_visible(app, window, true);
  // The second true equals the stored flag, so the drain below finds one event, not two.
  window::set_window_visible(app, window, true);
  EXPECT_EQ(drain(), (std::vector<Event>{{"window-visible", "true"}}));
  window::set_window_visible(app, window, false);
  EXPECT_EQ(drain(), (std::vector<Event>{{"window-visible", "false"}}));
}

// The stored traffic figures are there in both halves of the test; only the connection status
// differs, so it alone decides whether they are sent again.
TEST_F(Visibility, ReappearanceResendsTrafficOnlyWhileConnected) {
  auto& window = build_main();
  *state->last_traffic.lock() = events::TrafficRate{.up = 1, .down = 2, .totalUp = 3, .totalDown = 4};
  window::set_window_visible(app, window, true);
  EXPECT_EQ(drain(), (std::vector<Event>{{"window-visible", "true"}}));  // disconnected: old figures stay unsent

  // Without this hide, the next show would repeat the current value and send nothing.
  window::set_window_visible(app, window, false);
  state->runtime->connection_status.write()->status = connection_status::ConnectionState::connected;
  (void)drain();
  window::set_window_visible(app, window, true);
  // The order is part of the check: the page hears that it is visible before it gets the figures.
  // directUp and directDown were not set above and go out as 0.
  EXPECT_EQ(drain(), (std::vector<Event>{
                         {"window-visible", "true"},
                         {"traffic", R"({"up":1,"down":2,"totalUp":3,"totalDown":4,"directUp":0,"directDown":0})"}}));
}

TEST_F(Visibility, ReappearanceResendsPingsThenPingingWhileInFlight) {
  auto& window = build_main();
  {
    // The inner scope ends the write access to the results before the code under test runs.
    auto results = state->ping_results.write();
    (*results)["a"] = 42;
    (*results)["b"] = std::nullopt;
  }
  window::set_window_visible(app, window, true);
  // The one event is "window-visible"; stored results alone do not cause a resend.
  EXPECT_EQ(drain().size(), 1u);  // nothing in flight: neither event

  window::set_window_visible(app, window, false);
  (*state->pings_in_flight.lock())["b"] = 1;
  (void)drain();
  window::set_window_visible(app, window, true);
  // A result without a value goes out as null, and "pinging" lists the keys that have a count in
  // flight, here only "b". The results come before the list.
  EXPECT_EQ(drain(), (std::vector<Event>{
                         {"window-visible", "true"}, {"pings", R"({"a":42,"b":null})"}, {"pinging", R"(["b"])"}}));
}

// Two conditions have to hold before the view is idled: the window is hidden and ui_ready is set.
TEST_F(Visibility, ViewIdlesOnlyWhenHiddenAfterTheInterfaceWasReady) {
  auto& window = build_main();
  window::set_window_visible(app, window, true);
  window::set_window_visible(app, window, false);
  (void)drain();
  // Hidden before ui_ready: the view stays live at normal memory.
  EXPECT_EQ(window.webview_visible, true);
  EXPECT_EQ(window.memory_level, platform::MemoryLevel::Normal);

  state->ui_ready = true;
  // Called directly because the flag is already false: another set_window_visible(false) would be
  // a repeated value and would not reach the view.
  window::apply_webview_visibility(app, window);
  (void)drain();
  EXPECT_EQ(window.webview_visible, false);
  EXPECT_EQ(window.memory_level, platform::MemoryLevel::Low);

  // A view without a memory target still gets its visibility.
  window.has_memory_target = false;
  // The visibility change must still reach the view when the memory level cannot be set.
  window::set_window_visible(app, window, true);
  (void)drain();
  EXPECT_EQ(window.webview_visible, true);
}

TEST_F(Visibility, ShowMainWindowUnminimisesShowsAndFocusesInOrder) {
  auto& window = build_main();
  window.minimized = true;
  // With "show" failing, the order check below also proves that set_focus is still tried
  // afterwards.
  window.fail["show"] = "refused";  // each error is ignored
  window::show_main_window_async(app);
  EXPECT_TRUE(window.calls.empty());  // it runs on the main thread
  const auto events = drain();
  EXPECT_EQ(events.front(), (Event{"window-visible", "true"}));
  EXPECT_FALSE(window.minimized);
  EXPECT_TRUE(window.focused);
  // Other calls may be recorded too, so only the three of interest are kept, in the order they
  // were made.
  std::vector<std::string> order;
  for (const auto& c : window.calls)
    if (c == "unminimize" || c == "show" || c == "set_focus") order.push_back(c);
  EXPECT_EQ(order, (std::vector<std::string>{"unminimize", "show", "set_focus"}));
}

// Both calls must return quietly: first with state but no window, then with a window but an App
// that holds no state.
TEST_F(Visibility, NothingWithoutStateOrWindow) {
  window::show_main_window(app);  // no window "main"
  EXPECT_TRUE(drain().empty());

  program::App bare;
  fakes::RecordingWindowHost host;
  platform::WindowSpec spec;
  spec.label = "main";
  auto window = host.build(spec);
  window::set_window_visible(bare, **window, true);  // before set-up
  // Nothing may be left queued either, since work queued here would run later without the state it
  // needs.
  EXPECT_EQ(bare.run_pending(), std::nullopt);
  EXPECT_EQ(bare.queued(), 0u);
}

}  // namespace
