/*
 * Follows window "main" through its life: browser switches and theme, building, fitting to the
 * monitor, recovery from failed webview processes, recreation, closing and the end of the session.
 * The tests work on recording fakes and a clock moved by hand. Window events reach the program's
 * handler only after the host has been given its handlers, so tests that recreate or close the
 * window connect them first. Work for the main thread waits until drain() runs it, and drain()
 * also returns the events sent, which is why some tests drain once just to drop earlier ones.
 */
#include "desktop/window/main_window.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "desktop/window/tray_menu.hpp"
#include "desktop/window/visibility.hpp"
#include "fakes/recording_tray.hpp"
#include "platform/system/registry.hpp"
#include "support/window_fixture.hpp"

namespace {

using Event = tests::WindowFixture::Event;
using platform::ProcessFailure;

class MainWindow : public tests::WindowFixture, public ::testing::Test {
 protected:
  // Passes the events of the host's windows to on_window_event. The handlers belong to the host,
  // so windows that are built again later are covered too.
  void wire_window_events() {
    platform::WindowHost::Handlers handlers;
    handlers.on_event = [this](platform::Window& w, platform::WindowEvent& e) { window::on_window_event(app, w, e); };
    host->set_handlers(std::move(handlers));
  }
};

// The key under the current user in which Windows keeps AppsUseLightTheme.
constexpr std::string_view kPersonalize = "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

TEST(BrowserArguments, EachGraphicsModeAppendsItsSwitches) {
  // This part is the same for each mode. The comparison below is exact, so a changed order of
  // switches or a doubled blank fails.
  const std::string base = "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection";
  struct Case {
    settings::GraphicsBackend graphics;
    std::string suffix;
  };
  const Case cases[] = {
      {settings::GraphicsBackend::default_, ""},  // no trailing blank
      {settings::GraphicsBackend::d3d11, " --use-angle=d3d11"},
      {settings::GraphicsBackend::d3d9, " --use-angle=d3d9"},
      {settings::GraphicsBackend::opengl, " --use-angle=gl"},
      {settings::GraphicsBackend::vulkan, " --use-angle=vulkan --enable-features=Vulkan"},
      {settings::GraphicsBackend::cpu, " --disable-gpu --disable-gpu-compositing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    EXPECT_EQ(window::browser_arguments(c.graphics), base + c.suffix);
  }
}

TEST(Theme, ModeAndColourBySettingAndRegistry) {
  test_support::TempDir dir;
  platform::Registry registry(dir.path());
  auto key = platform::create_registry_key(registry, platform::RootKey::CurrentUser, kPersonalize, platform::kKeyWrite);
  ASSERT_TRUE(key);
  // Opens the same directory as the registry above, but its reads fail with code 5. The value 1 is
  // therefore present in that case and still must not lead to the light colour.
  platform::Registry unreadable(dir.path(), {.uid = std::nullopt, .fail_reads_with = 5});
  platform::Registry empty(dir / "empty");

  struct Case {
    std::string_view name;
    std::string_view theme;
    std::optional<platform::RegistryValue> value;  // AppsUseLightTheme
    const platform::Registry* registry;
    window::ThemeChoice expected;
  };
  const window::ThemeChoice light_system{"system", window::kLightBackground};
  const window::ThemeChoice dark_system{"system", window::kDarkBackground};
  // With "system" only a number equal to 1 gives the light background; 2, the string "1", a failed
  // read and a missing key give the dark one, while the mode stays "system". The big-endian bytes
  // 0, 0, 0, 1 mean 1; read in the other order they would be 16777216 and give dark. The explicit
  // length 4 is needed because the text starts with a zero byte. "day" and "night" ignore the
  // registry, and "Day" is unknown because case counts.
  const Case cases[] = {
      {"system light", "system", platform::registry_dword_value(1), &registry, light_system},
      {"system dark", "system", platform::registry_dword_value(0), &registry, dark_system},
      {"system value 2", "system", platform::registry_dword_value(2), &registry, dark_system},
      {"system big-endian 1", "system",
       platform::RegistryValue{platform::kRegDwordBigEndian, std::string("\0\0\0\1", 4)}, &registry, light_system},
      {"system wrong type", "system", platform::registry_string_value("1"), &registry, dark_system},
      {"system unreadable", "system", platform::registry_dword_value(1), &unreadable, dark_system},
      {"system key absent", "system", std::nullopt, &empty, dark_system},
      {"system no registry", "system", std::nullopt, nullptr, dark_system},
      {"day", "day", std::nullopt, &registry, {"day", window::kLightBackground}},
      {"night", "night", std::nullopt, &registry, {"night", window::kDarkBackground}},
      {"empty is night", "", std::nullopt, &registry, {"night", window::kDarkBackground}},
      {"unknown is night", "Day", std::nullopt, &registry, {"night", window::kDarkBackground}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::delete_registry_value(*key, "AppsUseLightTheme");
    // The value of the previous case was deleted just before, so a case without a value meets a
    // key that really lacks it.
    if (c.value) ASSERT_TRUE(platform::set_registry_value(*key, "AppsUseLightTheme", *c.value));
    EXPECT_EQ(window::choose_theme(c.theme, c.registry), c.expected);
  }
}

TEST(Theme, ScriptCarriesTheModeAndBothColours) {
  const std::string script = window::theme_script("system");
  EXPECT_TRUE(script.starts_with("(function(){var t='system';var m=t==='system'?"));
  // With "system" the page itself asks this media query, so the script has to carry both colours
  // and choose between them when it runs.
  EXPECT_NE(script.find("matchMedia('(prefers-color-scheme: light)')"), std::string::npos);
  EXPECT_NE(script.find("var bg=m==='day'?'#f5f7f8':'#0b0e10';"), std::string::npos);
  EXPECT_TRUE(script.ends_with("o.observe(document,{childList:true});}})();"));
}

TEST_F(MainWindow, BuildsFromTheEntryAndTheSettings) {
  services->icon_file = "/opt/q58/tarvel_vpn";
  settings::Settings settings;
  settings.theme = "day";
  settings.graphics = settings::GraphicsBackend::opengl;
  auto built = window::build_main_window(app, settings);
  // Two layers are checked: the call must have succeeded, and the pointer it returns must not be
  // null.
  ASSERT_TRUE(built && *built);
  const auto& spec = host->built.at(0);
  EXPECT_EQ(spec.label, "main");
  EXPECT_EQ(spec.title, "Q58 VPN");
  EXPECT_EQ(spec.url, "index.html");
  EXPECT_EQ((std::array{spec.width, spec.height, spec.min_width, spec.min_height}),
            (std::array<std::uint32_t, 4>{1160, 780, 380, 560}));
  // The window is built hidden, so it takes a separate call to show it.
  EXPECT_FALSE(spec.visible);
  EXPECT_EQ(spec.background, window::kLightBackground);
  EXPECT_EQ(spec.init_script, window::theme_script("day"));
  EXPECT_TRUE(spec.browser_args.ends_with(" --use-angle=gl"));
  EXPECT_EQ(host->recording("main")->icon, std::filesystem::path("/opt/q58/tarvel_vpn"));

  // The next build fails in the host, and the host's message has to reach the caller unchanged.
  host->fail_build = "no display";
  EXPECT_EQ(window::build_main_window(app, settings).error().message, "no display");
}

TEST_F(MainWindow, TheProgramsIconSetComesBeforeTheFilesIcon) {
  services->icon_file = "/opt/q58/tarvel_vpn";
  // A picture needs width times height times 4 bytes: 4 for the 1 by 1 picture and 16 for the 2 by
  // 2 one.
  services->icon_pictures = {platform::TrayPicture{.width = 1, .height = 1, .rgba = {1, 2, 3, 4}},
                             platform::TrayPicture{.width = 2, .height = 2, .rgba = std::vector<std::uint8_t>(16, 9)}};
  auto built = window::build_main_window(app, settings::Settings{});
  ASSERT_TRUE(built && *built);
  const auto window = host->recording("main");
  EXPECT_EQ(window->icon_pictures, services->icon_pictures);
  // The file is set as well, but it is not used once pictures are present.
  EXPECT_EQ(window->icon, std::nullopt);
}

TEST_F(MainWindow, FitsIntoNinetyTwoPercentOfTheWorkAreaAndCentres) {
  struct Case {
    std::string_view name;
    platform::MonitorArea area;
    platform::PhysicalSize size;
    platform::PhysicalSize expected_size;
    std::optional<platform::PhysicalPosition> expected_position;  // none: not moved
  };
  // Small screen: 92 percent of 1366 is 1256, so the width 1160 stays; 92 percent of 728 is
  // 669.76, cut to 669. Centred, x is (1366 - 1160) / 2 = 103 and y is (728 - 669) / 2 = 29.5, cut
  // to 29. The second monitor gives 920 by 644, and its origin is added: 1920 + 40 = 1960 and -200
  // + 28 = -172. On the large screen the window fits already and is not moved.
  const Case cases[] = {
      {"small screen", {{0, 0}, {1366, 728}, 1.0}, {1160, 780}, {1160, 669}, platform::PhysicalPosition{103, 29}},
      {"large screen", {{0, 0}, {1920, 1040}, 1.0}, {1160, 780}, {1160, 780}, std::nullopt},
      {"second monitor",
       {{1920, -200}, {1000, 700}, 1.0},
       {1160, 780},
       {920, 644},
       platform::PhysicalPosition{1960, -172}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& window = build_main();
    window.current = c.area;
    window.size = c.size;
    // No case centres the window here, so an untouched position can be told from a computed one.
    window.position = {-1, -1};
    window::fit_window_to_monitor(window);
    EXPECT_EQ(window.size, c.expected_size);
    EXPECT_EQ(window.position, c.expected_position.value_or(platform::PhysicalPosition{-1, -1}));
  }
}

TEST_F(MainWindow, FitFallsBackToThePrimaryMonitorAndStopsWithoutOne) {
  auto& window = build_main();
  // The fake answers the named call with this error, which has to lead on to the primary monitor.
  window.fail["current_monitor"] = "no monitor";
  window.primary = platform::MonitorArea{{0, 0}, {1366, 728}, 1.0};
  window::fit_window_to_monitor(window);
  EXPECT_EQ(window.size, (platform::PhysicalSize{1160, 669}));

  // Back to the full size, so a second fitting would be visible. Now the primary monitor is gone
  // too, and without a work area the size must stay as it is.
  window.size = {1160, 780};
  window.primary.reset();
  window::fit_window_to_monitor(window);
  EXPECT_EQ(window.size, (platform::PhysicalSize{1160, 780}));
}

TEST_F(MainWindow, RenderFailuresReloadThreeTimesInTwoMinutes) {
  auto& window = build_main();
  window::watch_webview_process(app, window);
  const std::string reload(window::kRenderReloadLine), give_up(window::kRenderGiveUpLine);
  struct Step {
    std::int64_t at_s;
    ProcessFailure kind;
    int reloads;
    std::string line;
  };
  // The limit is three reloads within 120 seconds. At 30 the reloads of 0, 10 and 20 all count, so
  // the handler gives up; at 119 the first one is still inside. At 120 it has dropped out and
  // leaves two, so a fourth reload is allowed. The failures at 30 and 119 caused no reload and
  // must not count, or the limit would still be reached at 120.
  const Step steps[] = {
      {0, ProcessFailure::RenderExited, 1, reload},          {10, ProcessFailure::RenderUnresponsive, 2, reload},
      {20, ProcessFailure::RenderExited, 3, reload},         {30, ProcessFailure::RenderExited, 3, give_up},
      {119, ProcessFailure::RenderUnresponsive, 3, give_up}, {120, ProcessFailure::RenderExited, 4, reload},
  };
  std::int64_t now_s = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at_s);
    // The clock moves by a difference, so the step from 30 to 119 advances it by 89000 ms.
    clock->advance_ms((s.at_s - now_s) * 1000);
    now_s = s.at_s;
    EXPECT_EQ(window.raise_process_failure(s.kind), 0);
    EXPECT_EQ(window.reloads, s.reloads);
    EXPECT_EQ(log_texts().back(), s.line);
  }
}

TEST_F(MainWindow, OtherKindsDoNothingAndAnUnreadableKindAnswersItsError) {
  auto& window = build_main();
  window::watch_webview_process(app, window);
  for (auto kind : {ProcessFailure::FrameRenderExited, ProcessFailure::UtilityExited, ProcessFailure::GpuExited,
                    ProcessFailure::SandboxHelperExited, ProcessFailure::PluginExited, ProcessFailure::UnknownExited})
    EXPECT_EQ(window.raise_process_failure(kind), 0);
  // Here the kind of failure could not be read. The handler hands the error code back unchanged
  // instead of answering 0.
  EXPECT_EQ(window.raise_process_failure(std::unexpected(std::int32_t{-2147024809})), -2147024809);
  EXPECT_EQ(window.reloads, 0);
  EXPECT_TRUE(log_texts().empty());
  // An empty queue shows that no recreation was asked for either.
  EXPECT_EQ(app.queued(), 0u);
}

TEST_F(MainWindow, TwoBrowserExitsInTenMinutesRecreateTheThirdOnlyLogs) {
  wire_window_events();
  build_main();
  for (int exit = 1; exit <= 3; ++exit) {
    SCOPED_TRACE(exit);
    // Fetched anew in each round, because a recreation puts another object under the label.
    // Holding the pointer keeps the old window alive, so its address cannot be reused and the
    // comparisons below are reliable.
    const auto window = host->recording("main");
    window::watch_webview_process(app, *window);
    // The exits come after 1, 2 and 3 minutes, all within ten minutes, so the third one exceeds
    // the limit of two.
    clock->advance_ms(60'000);
    EXPECT_EQ(window->raise_process_failure(ProcessFailure::BrowserExited), 0);
    (void)drain();
    EXPECT_FALSE(services->recreate_in_progress);
    if (exit < 3) {
      EXPECT_EQ(log_texts().back(), window::kBrowserRecreateLine);
      // One window from the start and one for each recreation: 2 after the first exit, 3 after the
      // second.
      EXPECT_EQ(host->built.size(), std::size_t(exit + 1));
      EXPECT_NE(host->recording("main"), window);
    } else {
      EXPECT_EQ(log_texts().back(), window::kBrowserGiveUpLine);
      // After giving up, the window object is left in place and nothing new is built.
      EXPECT_EQ(host->recording("main"), window);
    }
  }
}

TEST_F(MainWindow, RecreationKeepsAWindowHiddenAfterUiReadyAndShowsItBefore) {
  struct Case {
    std::string_view name;
    bool visible;
    bool ui_ready;
    bool shown_after;
  };
  // A hidden window stays hidden only if ui_ready is set. Before that the new window is shown
  // although the flag says hidden, and the flag then turns true as well.
  const Case cases[] = {
      {"hidden after ui_ready", false, true, false},
      {"hidden before ui_ready", false, false, true},
      {"visible", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wire_window_events();
    build_main();
    state->runtime->window_visible = c.visible;
    state->ui_ready = c.ui_ready;
    window::destroy_main_window_for_recreation(app);
    // Until the queue is drained there is no window "main". The flag marks this gap, and
    // exit_allowed relies on it to keep the program running without a window.
    EXPECT_TRUE(services->recreate_in_progress);
    EXPECT_EQ(host->find("main"), nullptr);
    (void)drain();
    const auto rebuilt = host->recording("main");
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(rebuilt->shown, c.shown_after);
    EXPECT_EQ(state->runtime->window_visible.load(), c.visible || c.shown_after);
    // The new window got its handlers.
    EXPECT_TRUE(rebuilt->process_failed);
    EXPECT_TRUE(rebuilt->message_hook);
    EXPECT_FALSE(services->recreate_in_progress);
    // Removes the rebuilt window, so the next case does not start with two of them.
    host->windows.clear();
  }
}

TEST_F(MainWindow, ExitWithoutCodeIsDeclinedWhileRecreating) {
  struct Case {
    std::string_view name;
    lib::ExitRequest request;
    bool recreating;
    bool allowed;
  };
  // Only a request with neither a code nor a restart is declined, and only during a recreation. A
  // code of 0 is still a code, so a deliberate quit passes.
  const Case cases[] = {
      {"last window gone while recreating", {}, true, false},
      {"last window gone", {}, false, true},
      {"quit while recreating", {.code = 0, .restart = false}, true, true},
      {"restart while recreating", {.code = std::nullopt, .restart = true}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    services->recreate_in_progress = c.recreating;
    EXPECT_EQ(window::exit_allowed(*services, c.request), c.allowed);
  }
}

TEST_F(MainWindow, FailedDestructionOrBuildReturnsTheFlagsToIdle) {
  auto& window = build_main();
  // The old window survives this failure. If the flags stayed set, exit_allowed would go on
  // declining requests without a code, although no recreation is under way.
  window.fail["destroy"] = "busy";
  window::destroy_main_window_for_recreation(app);
  EXPECT_FALSE(services->recreate_in_progress);
  EXPECT_FALSE(services->recreate_requested);

  window.fail.clear();
  wire_window_events();
  // This time the destruction succeeds and the build after it fails. The log line ends with the
  // host's message, no window is left, and the flag has to be cleared all the same.
  host->fail_build = "webview gone";
  window::destroy_main_window_for_recreation(app);
  (void)drain();
  EXPECT_EQ(log_texts().back(), "Окно: не удалось создать заново: webview gone");
  EXPECT_EQ(host->find("main"), nullptr);
  EXPECT_FALSE(services->recreate_in_progress);
}

TEST_F(MainWindow, CloseHidesToTrayOrExits) {
  wire_window_events();
  auto tray = std::make_shared<window::TrayState>();
  tray->icon = std::make_shared<fakes::RecordingTray>();
  (void)app.manage<state::TrayControl>(tray);
  auto& window = build_main(true);
  // Brings the flag in line with the shown window. The drain that follows drops the resulting
  // event, so only events of the close are compared later.
  window::set_window_visible(app, window, true);
  (void)drain();
  {
    // The braces end the write guard, so the settings are unlocked again when the close handler
    // reads them.
    auto s = state->settings.write();
    s->closeToTray = true;
  }
  // True means that the close was prevented and the window lives on; false lets it go.
  EXPECT_TRUE(window.raise(platform::WindowEventKind::CloseRequested));
  EXPECT_FALSE(window.shown);
  EXPECT_FALSE(state->runtime->window_visible);
  EXPECT_EQ(drain(), (std::vector<Event>{{"window-visible", "false"}}));

  state->settings.write()->closeToTray = false;
  EXPECT_FALSE(window.raise(platform::WindowEventKind::CloseRequested));
  // The exit carries code 0 rather than no code, so exit_allowed lets it through even during a
  // recreation.
  EXPECT_EQ(app.run_pending(), (lib::ExitRequest{.code = 0, .restart = false}));
}

// Hidden, the window comes back only through the tray icon: with no icon a host shows, close
// minimises it instead, and the flag follows the size event the minimising raises.
TEST_F(MainWindow, CloseToTrayWithoutAShownIconMinimises) {
  struct Case {
    std::string_view name;
    bool tray;          // the tray icon was put up
    bool host_present;  // a tray host shows it now
    bool hides;
  };
  const Case cases[] = {
      {.name = "no tray at all", .tray = false, .host_present = false, .hides = false},
      {.name = "the tray host went away", .tray = true, .host_present = false, .hides = false},
      {.name = "a tray host shows the icon", .tray = true, .host_present = true, .hides = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fixture of its own for each case, because a tray registered with one app handle would
    // still be there in the next case.
    tests::WindowFixture fixture;
    auto& app = fixture.app;
    platform::WindowHost::Handlers handlers;
    handlers.on_event = [&app](platform::Window& w, platform::WindowEvent& e) { window::on_window_event(app, w, e); };
    fixture.host->set_handlers(std::move(handlers));
    if (c.tray) {
      auto tray = std::make_shared<window::TrayState>();
      auto icon = std::make_shared<fakes::RecordingTray>();
      // An icon that was put up is not enough: the close handler has to ask whether a host shows
      // it at that moment.
      icon->host_present = c.host_present;
      tray->icon = icon;
      (void)app.manage<state::TrayControl>(tray);
    }
    fixture.state->settings.write()->closeToTray = true;
    auto& window = fixture.build_main(true);
    window::set_window_visible(app, window, true);
    (void)fixture.drain();

    EXPECT_TRUE(window.raise(platform::WindowEventKind::CloseRequested));  // the close is prevented
    EXPECT_EQ(window.shown, !c.hides);
    EXPECT_EQ(window.minimized, !c.hides);
    if (c.hides) {
      EXPECT_FALSE(fixture.state->runtime->window_visible);
      EXPECT_EQ(fixture.drain(), (std::vector<Event>{{"window-visible", "false"}}));
    } else {
      // The toolkit's size event follows the minimising.
      window.raise(platform::WindowEventKind::Resized);
      EXPECT_EQ(fixture.drain(), (std::vector<Event>{{"window-visible", "false"}}));
    }
    EXPECT_TRUE(app.run_pending() == std::nullopt);  // never an exit
  }
}

TEST_F(MainWindow, SizeChangesFollowMinimisedAndShown) {
  wire_window_events();
  auto& window = build_main(true);
  // The flag is still false here, because building the window shown does not set it. The first
  // size event turns it to true, and an event is sent only on such a change.
  window.raise(platform::WindowEventKind::Resized);
  EXPECT_EQ(drain(), (std::vector<Event>{{"window-visible", "true"}}));
  window.minimized = true;
  window.raise(platform::WindowEventKind::Resized);
  window.raise(platform::WindowEventKind::Resized);  // still minimised: nothing more
  EXPECT_EQ(drain(), (std::vector<Event>{{"window-visible", "false"}}));
  window.minimized = false;
  window.fail["is_visible"] = "gone";  // a failed query counts as shown
  window.raise(platform::WindowEventKind::Resized);
  EXPECT_EQ(drain(), (std::vector<Event>{{"window-visible", "true"}}));
  window.fail["is_minimized"] = "gone";  // and as not minimised
  // The window is minimised, but the query fails and counts as not minimised. The result is
  // visible, the same as before, so no event follows.
  window.minimized = true;
  window.raise(platform::WindowEventKind::Resized);
  EXPECT_TRUE(drain().empty());
}

TEST_F(MainWindow, SessionEndStopsEverythingAndWaitsForTheCleanUp) {
  const std::vector<std::string>& calls = neighbours->calls;
  // The directory has to exist before the marker file is written into it; the removal of that file
  // is checked at the end.
  std::filesystem::create_directories(dir / "run");
  { std::ofstream(dir / "run" / "boot-pending") << "1"; }
  auto& window = build_main();
  window::install_main_window_subclass(app, window);

  window.send_message(platform::kWmEndSession, 0);  // cancelled
  window.send_message(0x0011, 1);                   // another message
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(state->exiting);

  // Nothing is drained after this call. The work has to be finished when the message returns,
  // because Windows may end the process once WM_ENDSESSION has been handled.
  window.send_message(platform::kWmEndSession, 1);
  // The list is compared as a whole, so the order counts too: stop first, then the forced reclaim,
  // then the clean-up, each exactly once.
  EXPECT_EQ(calls, (std::vector<std::string>{"stop", "reclaim run forced", "cleanup"}));
  EXPECT_TRUE(state->exiting);
  EXPECT_EQ(state->connect_seq, 1u);
  EXPECT_EQ(state->engine_generation, 1u);
  EXPECT_FALSE(std::filesystem::exists(dir / "run" / "boot-pending"));
}

}  // namespace
