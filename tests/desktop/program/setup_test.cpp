#include "desktop/program/setup.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/base/json/reader.hpp"
#include "desktop/program/app_loader.hpp"
#include "desktop/storage/local_file.hpp"
#include "desktop/updater/updater_state.hpp"
#include "fakes/recording_app_handle.hpp"
#include "support/nodes.hpp"
#include "support/poison.hpp"
#include "support/store_fixture.hpp"

namespace {

// Milliseconds, and the fixed time of the fixture's clock: the marker files in the tests are
// written relative to it, so ages come out exact.
constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::string_view kFallbackLine = "Интерфейс не отрисовался с выбранной графикой — возвращено «По умолчанию»";
constexpr std::string_view kCrashSkippedLine = "Прошлый запуск завершился аварийно — автоподключение пропущено";
constexpr std::string_view kResumeLine = "VPN был включён до обновления — подключаюсь снова";

// Stands for every task the recorder hands back: set-up gets something to spawn, and no real loop
// or timer runs in the test.
program::Task<void> nothing() { co_return; }

// The once-only slots of one process.
struct Process {
  // Set-up fills these cells once and later set-ups find them filled, so a test of a fresh start
  // needs a new Process, not just a new application handle.
  lib::AppHandleCell handles;
  program::StateCell state;
  sysevents::SenderCell senders;
  std::atomic<bool> reminders{false};
};

// Declared ahead because the two types need each other: the recorder keeps a reference to the
// fixture, and the fixture creates the recorder. The recorder's methods are therefore defined
// after the fixture is complete.
struct Setup;

// Everything set-up reaches, recorded into the fixture.
class Recorder final : public program::SetupSurfaces,
                       public program::SetupDeepLinks,
                       public program::SetupSystemEvents,
                       public program::SetupTasks,
                       public program::EventSounds {
 public:
  explicit Recorder(Setup& fx) : fx_(fx) {}

  std::expected<bool, platform::SysError> build_main_window(lib::AppHandle&, const settings::Settings& s) override;
  void fit_window_to_monitor(lib::AppHandle&) override;
  void watch_webview_process(lib::AppHandle&) override;
  void install_main_window_subclass(lib::AppHandle&) override;
  void show_main_window_async(std::shared_ptr<lib::AppHandle>) override;
  std::expected<void, platform::SysError> build_tray(lib::AppHandle&, const std::string& language) override;
  std::expected<void, platform::SysError> register_scheme(std::string_view scheme) override;
  void on_urls(lib::AppHandle&, std::string_view payload) override;
  std::optional<std::vector<std::string>> start_links() override;
  void handle(std::shared_ptr<lib::AppHandle>, const std::string& link) override;
  void register_notifications() override;
  program::Task<void> recheck_tunnel(std::shared_ptr<lib::AppHandle>, sysevents::Receiver receiver) override;
  void spawn(program::Task<void>) override;
  program::Task<void> reminders_loop(std::shared_ptr<lib::AppHandle>) override;
  program::Task<void> status_feed_loop(std::shared_ptr<lib::AppHandle>) override;
  program::Task<void> periodic_update_check(std::shared_ptr<lib::AppHandle>) override;
  program::Task<void> startup_task(program::StartupPlan p) override;
  void play_event_sound(state::AppState&, int sound) override;

 private:
  // A plain reference: the recorder must not be called once the fixture is gone.
  Setup& fx_;
};

struct Setup : test_support::StoreFixture {
  std::filesystem::path data = dir / "com.q58game.vpn";
  std::filesystem::path run_dir = data / "run";
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(kNow);
  // Held by pointer so that start() can swap all the cells at once; hooks made earlier would still
  // point into the old ones.
  std::unique_ptr<Process> process = std::make_unique<Process>();
  std::shared_ptr<fakes::RecordingAppHandle> app;
  // Created while the fixture is still being constructed. That works because the recorder's
  // constructor only binds the reference and touches no member declared further down.
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>(*this);
  runtime::StartTime start_time;

  // What the hooks saw, in the order they were called.
  std::vector<std::string> calls;
  std::vector<settings::Settings> window_settings;
  std::vector<int> sounds;
  // Empty until startup_task is called, so a set-up that ended early is told apart from one whose
  // plan has every flag false.
  std::optional<program::StartupPlan> plan;
  std::vector<std::pair<std::filesystem::path, bool>> reclaims;
  std::vector<std::string> deep_link_payloads;
  // Kept so that a test can read the channel set-up created. Unlike the lists above, start() does
  // not clear it; the next recheck_tunnel call replaces it.
  std::optional<sysevents::Receiver> watchdog_receiver;
  int spawned = 0;

  // From here down are the inputs a test changes before start(). The defaults describe a start
  // where nothing fails: a key and a feed are present, the window is built, the tray succeeds and
  // no link is waiting.
  std::vector<std::string> args;
  std::string updater_key = "a2V5";
  std::vector<std::string> feed_urls = {"https://feed.example/status.json"};
  std::expected<bool, platform::SysError> window_answer = true;
  std::expected<void, platform::SysError> tray_answer;
  std::optional<std::vector<std::string>> start_links = std::vector<std::string>{};

  program::SetupHooks hooks() {
    program::SetupHooks h;
    h.store = &store;
    // The file operations belong to the fixture, so this shared pointer gets a deleter that does
    // nothing; an ordinary one would delete a member.
    h.files = std::shared_ptr<platform::FileOps>(&files, [](auto*) {});
    h.clock = clock;
    h.data_dir = data;
    h.resource_dir = dir / "bin";
    h.args = args;
    h.reclaim = [this](const std::filesystem::path& run, bool force) {
      calls.push_back("reclaim");
      reclaims.emplace_back(run, force);
    };
    h.updater_key = updater_key;
    h.status_feed_urls = feed_urls;
    h.start_time = &start_time;
    // These four point into the current Process, so hooks() has to be called after the Process is
    // replaced, as start() does.
    h.handle_cell = &process->handles;
    h.state_cell = &process->state;
    h.sender_cell = &process->senders;
    h.reminders_flag = &process->reminders;
    // The same recorder serves all five interfaces, which is what puts calls from different
    // interfaces into one ordered list.
    h.surfaces = recorder;
    h.deep_links = recorder;
    h.system_events = recorder;
    h.tasks = recorder;
    h.sounds = recorder;
    return h;
  }

  // One start; a new process unless `same_process`.
  std::expected<void, std::string> start(bool same_process = false) {
    // Dropping the old Process forgets the state, the handle, the senders and the reminder flag
    // together. With `same_process` they stay, and only the application handle below is new.
    if (!same_process) process = std::make_unique<Process>();
    app = std::make_shared<fakes::RecordingAppHandle>();
    // The records of the previous start go, so that the expectations count one start only. The
    // answers and the files on disk stay.
    calls.clear();
    window_settings.clear();
    sounds.clear();
    plan.reset();
    reclaims.clear();
    spawned = 0;
    return program::app_setup(app, hooks());
  }

  // Reads the state through the current handle, so it is of use only after a start that got as far
  // as registering the state; the log helpers below depend on it too.
  std::shared_ptr<state::AppState> state() { return app->managed<state::AppState>(); }
  int log_count(std::string_view text) {
    const auto ring = state()->runtime->log_ring.lock();
    // Compares whole texts, not parts: the short crash line is the beginning of the longer one
    // about the skipped connection, and a search by prefix would count both.
    return static_cast<int>(std::ranges::count_if(*ring, [&](const state::LogEntry& e) { return e.text == text; }));
  }
  std::vector<std::string> logged() {
    std::vector<std::string> texts;
    for (const auto& e : *state()->runtime->log_ring.lock()) texts.push_back(e.text);
    return texts;
  }
  void put_settings(std::string_view json) {
    // Tests that loop over cases delete the whole data folder between them, so it has to be
    // created again before the write.
    std::filesystem::create_directories(data);
    put(data / "settings.json", json);
  }
  void put_marker(const std::filesystem::path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    put(p, text);
  }
};

std::expected<bool, platform::SysError> Recorder::build_main_window(lib::AppHandle&, const settings::Settings& s) {
  fx_.calls.push_back("window");
  fx_.window_settings.push_back(s);
  // Three outcomes can be scripted: true for a window built, false for success without a window,
  // and an error that ends set-up.
  return fx_.window_answer;
}
void Recorder::fit_window_to_monitor(lib::AppHandle&) { fx_.calls.push_back("fit"); }
void Recorder::watch_webview_process(lib::AppHandle&) { fx_.calls.push_back("watch"); }
void Recorder::install_main_window_subclass(lib::AppHandle&) { fx_.calls.push_back("subclass"); }
void Recorder::show_main_window_async(std::shared_ptr<lib::AppHandle>) { fx_.calls.push_back("show"); }
std::expected<void, platform::SysError> Recorder::build_tray(lib::AppHandle&, const std::string& language) {
  // The language is part of the entry, so an empty one leaves "tray " with its trailing blank.
  fx_.calls.push_back("tray " + language);
  return fx_.tray_answer;
}
std::expected<void, platform::SysError> Recorder::register_scheme(std::string_view scheme) {
  fx_.calls.push_back("scheme " + std::string(scheme));
  return {};
}
void Recorder::on_urls(lib::AppHandle&, std::string_view payload) { fx_.deep_link_payloads.emplace_back(payload); }
std::optional<std::vector<std::string>> Recorder::start_links() { return fx_.start_links; }
void Recorder::handle(std::shared_ptr<lib::AppHandle>, const std::string& link) { fx_.calls.push_back("link " + link); }
void Recorder::register_notifications() { fx_.calls.push_back("notifications"); }
program::Task<void> Recorder::recheck_tunnel(std::shared_ptr<lib::AppHandle>, sysevents::Receiver receiver) {
  // This and the other task makers are ordinary functions, not coroutines: the entry is written
  // when set-up asks for the task, whether or not the task is ever run.
  fx_.calls.push_back("watchdog");
  fx_.watchdog_receiver.emplace(std::move(receiver));
  return nothing();
}
// The task is dropped and only counted, so the count also covers tasks that set-up makes without
// asking the recorder for them.
void Recorder::spawn(program::Task<void>) { ++fx_.spawned; }
program::Task<void> Recorder::reminders_loop(std::shared_ptr<lib::AppHandle>) {
  fx_.calls.push_back("reminders");
  return nothing();
}
program::Task<void> Recorder::status_feed_loop(std::shared_ptr<lib::AppHandle>) {
  fx_.calls.push_back("feed");
  return nothing();
}
program::Task<void> Recorder::periodic_update_check(std::shared_ptr<lib::AppHandle>) {
  fx_.calls.push_back("update check");
  return nothing();
}
program::Task<void> Recorder::startup_task(program::StartupPlan p) {
  fx_.calls.push_back("startup");
  fx_.plan = std::move(p);
  return nothing();
}
void Recorder::play_event_sound(state::AppState&, int sound) { fx_.sounds.push_back(sound); }

}  // namespace

TEST_F(Setup, StepsRunInOrderAndRegisterTheRecords) {
  // Five milliseconds before the clock's time, so the check of started_at below can tell the
  // recorded process start from the time of set-up.
  ASSERT_TRUE(start_time.set_started_at(kNow - 5));
  start_links = std::vector<std::string>{"q58vpn://connect", "q58vpn://add?x=1"};
  ASSERT_TRUE(start());
  // The whole list is compared, so a step that moves, repeats or goes missing fails here. Links
  // that started the program are handled after the tray and the scheme registration but before the
  // window is shown, and the start-up task comes last.
  EXPECT_EQ(calls,
            (std::vector<std::string>{"reclaim", "window", "fit", "watch", "notifications", "watchdog", "subclass",
                                      "tray ", "scheme q58vpn", "link q58vpn://connect", "link q58vpn://add?x=1",
                                      "show", "reminders", "update check", "feed", "startup"}));
  // One more than the tasks in the list above, because the log flush timer does not come from the
  // recorder.
  EXPECT_EQ(spawned, 6);  // log flush timer, watchdog, reminders, update check, feed poller, start-up task
  ASSERT_TRUE(state());
  EXPECT_EQ(state()->data_dir, data);
  EXPECT_EQ(state()->cores_dir, dir / "bin" / "cores");
  EXPECT_EQ(state()->started_at, kNow - 5);
  ASSERT_TRUE(app->managed<updater::UpdaterState>());
  EXPECT_FALSE(*app->managed<updater::UpdaterState>()->pending.lock());
  EXPECT_FALSE(app->managed<updater::UpdaterState>()->busy);
  EXPECT_EQ(process->handles.get(), app);
  EXPECT_TRUE(process->senders.get());
  EXPECT_EQ(reclaims, (std::vector<std::pair<std::filesystem::path, bool>>{{run_dir, false}}));
  // The deep-link plug-in's event reaches its handler.
  ASSERT_TRUE(app->emit("deep-link://new-url", R"(["q58vpn://toggle"])"));
  // The handler gets the event's JSON text as it was emitted, still an array and not yet parsed.
  EXPECT_EQ(deep_link_payloads, (std::vector<std::string>{R"(["q58vpn://toggle"])"}));
  // The channel the watchdog reads is the one the system callbacks post into.
  ASSERT_TRUE(watchdog_receiver);
  // The event goes in through the sender cell and comes out of the receiver handed to the
  // watchdog, with the automatic resume turned into the channel's own resume event.
  sysevents::on_power_event(&process->senders, sysevents::kResumeAutomatic, nullptr);
  EXPECT_EQ(watchdog_receiver->try_recv(), sysevents::kResume);
}

TEST_F(Setup, WithoutADataFolderSetUpEnds) {
  // Calls app_setup directly, since start() builds its own hooks and would put the data folder
  // back.
  auto h = hooks();
  h.data_dir = std::nullopt;
  app = std::make_shared<fakes::RecordingAppHandle>();
  const auto done = program::app_setup(app, h);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "the application data folder is unknown");
  // Not even the reclaim step has run: without a folder there is no run folder to pass to it.
  EXPECT_TRUE(calls.empty());
}

TEST_F(Setup, WindowAndTrayFailuresEndSetUpWithTheirText) {
  window_answer = std::unexpected(platform::SysError{0, "webview2 missing"});
  auto done = start();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "webview2 missing");
  // The window comes right after the reclaim, and its failure stops every later step, including
  // the notifications and the tray.
  EXPECT_EQ(calls, (std::vector<std::string>{"reclaim", "window"}));

  window_answer = true;
  tray_answer = std::unexpected(platform::SysError{0, "no tray"});
  done = start();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "no tray");
  // The tray comes late in the order, so earlier steps have run by now; what matters is that the
  // start-up task, which may connect, is not reached.
  EXPECT_EQ(std::ranges::count(calls, "startup"), 0);
}

TEST_F(Setup, NoWindowBuiltSkipsFitAndWatch) {
  // False is not a failure: set-up goes on, but the two steps that need a window are left out.
  window_answer = false;
  ASSERT_TRUE(start());
  // Neither count can be negative, so a sum of 0 shows that both steps were skipped.
  EXPECT_EQ(std::ranges::count(calls, "fit") + std::ranges::count(calls, "watch"), 0);
}

TEST_F(Setup, GraphicsFallbackKeepsTheSealedLinkAndLeavesNoMarker) {
  // The fallback rewrites the settings file, and this sealed text has to come through that rewrite
  // unchanged, or the user's subscription link would be lost with the graphics choice.
  const std::string link = sealed_link_of_other_user();
  put_settings(R"({"graphics":"vulkan","subscriptionUrlSealed":")" + link + R"("})");
  // A marker still there at the start means the last start with a non-default mode never got to
  // the point of removing it.
  put_marker(run_dir / "graphics-pending", "1");
  ASSERT_TRUE(start());
  const auto doc = json::parse_value(disk(data / "settings.json")).value();
  EXPECT_EQ(doc["graphics"], "default");
  EXPECT_EQ(doc["subscriptionUrlSealed"], link);
  // The reset has to reach three places: the file, the settings in memory and the copy the window
  // is built from. If the window got the old value, it would be built with the mode that had just
  // failed.
  EXPECT_EQ(state()->settings.read()->graphics, settings::GraphicsBackend::default_);
  ASSERT_EQ(window_settings.size(), 1u);
  EXPECT_EQ(window_settings[0].graphics, settings::GraphicsBackend::default_);
  EXPECT_EQ(log_count(kFallbackLine), 1);
  EXPECT_FALSE(std::filesystem::exists(run_dir / "graphics-pending"));
}

TEST_F(Setup, PoisonedSettingsLockEndsSetUp) {
  put_settings(R"({"graphics":"vulkan"})");
  put_marker(run_dir / "graphics-pending", "1");
  // The state exists already (a set-up before this one built it) and a failed save poisoned the
  // settings lock.
  auto built = program::init_app_state(store, std::shared_ptr<platform::FileOps>(&files, [](auto*) {}), clock, data,
                                       dir / "cores");
  // The poisoned lock belongs to the state, so the state has to exist before set-up does; start()
  // would replace the Process and lose it.
  test_support::fail_while_holding(built->settings_save);
  // Fills the cell in advance, so app_setup takes this state instead of building one with a
  // healthy lock.
  process->state.get_or_init([&] { return built; });
  app = std::make_shared<fakes::RecordingAppHandle>();
  const auto done = program::app_setup(app, hooks());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), R"({"code":"internal","message":"settings lock"})");
  EXPECT_TRUE(window_settings.empty());
  // The fallback was due, as the marker was there, but its save failed, so the file keeps the old
  // mode and no window is built from settings that were not stored.
  EXPECT_EQ(json::parse_value(disk(data / "settings.json")).value()["graphics"], "vulkan");
}

TEST_F(Setup, GraphicsMarkerFollowsTheMode) {
  struct Case {
    std::string name, graphics;
    // The fourth combination, a non-default mode with a marker already there, is the fallback
    // tested above.
    bool marker_before, marker_after;
  } cases[] = {
      {"non-default mode is marked until the interface renders", "d3d11", false, true},
      {"default mode leaves no marker", "default", false, false},
      {"default mode removes a stale marker", "default", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data);
    put_settings(R"({"graphics":")" + c.graphics + R"("})");
    if (c.marker_before) put_marker(run_dir / "graphics-pending", "1");
    ASSERT_TRUE(start());
    // disk() gives "<missing>" for a file that is not there, so one comparison covers both the
    // content and the absence.
    EXPECT_EQ(disk(run_dir / "graphics-pending"), c.marker_after ? "1" : "<missing>");
    ASSERT_EQ(window_settings.size(), 1u);
    EXPECT_EQ(settings::kGraphicsBackendNames[static_cast<int>(window_settings[0].graphics)], c.graphics);
    EXPECT_EQ(log_count(kFallbackLine), 0);
  }
}

TEST_F(Setup, NewVersionIsAnnouncedOnce) {
  // The line break at the end belongs to the input: the stored version may carry blanks, while the
  // one written back is the bare version text.
  put_marker(data / "last-version", "0.2.9\n");
  ASSERT_TRUE(start());
  EXPECT_EQ(log_count("Установлена версия " Q58_VERSION), 1);
  EXPECT_EQ(sounds, std::vector<int>{2});
  EXPECT_EQ(disk(data / "last-version"), Q58_VERSION);

  // This start has a new Process, so only the file rewritten by the first start can keep it quiet.
  ASSERT_TRUE(start());
  EXPECT_EQ(log_count("Установлена версия " Q58_VERSION), 0);
  EXPECT_TRUE(sounds.empty());
  EXPECT_EQ(disk(data / "last-version"), Q58_VERSION);
}

TEST_F(Setup, MissingOrCurrentVersionFileIsQuiet) {
  struct Case {
    std::string name;
    // No value means that no file is written before the start. Then there is no older version to
    // compare with, so the current one is stored without a message or a sound.
    std::optional<std::string> before;
    std::string after;
  } cases[] = {
      {"missing file is written", std::nullopt, Q58_VERSION},
      {"same version with blanks is left alone", " " Q58_VERSION "\r\n", " " Q58_VERSION "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data);
    if (c.before) put_marker(data / "last-version", *c.before);
    ASSERT_TRUE(start());
    // Compared byte for byte: blanks around an equal version are ignored when comparing, and the
    // file is not rewritten to tidy them.
    EXPECT_EQ(disk(data / "last-version"), c.after);
    EXPECT_TRUE(sounds.empty());
    for (const auto& text : logged()) EXPECT_FALSE(text.starts_with("Установлена версия")) << text;
  }
}

TEST_F(Setup, RecentResumeMarkerRequestsAConnection) {
  // The marker counts while its age is from 0 to just under 30 minutes. Written 29 minutes ago it
  // holds 1699998260000, an age of 1740000 ms, and a connection is requested; at 1699998200000 the
  // age is exactly 1800000 ms and it is not. A marker from the future is refused as well, so a
  // clock set back does not cause a connection.
  constexpr std::int64_t minute = 60'000;
  struct Case {
    std::string name, marker;
    bool resume;
  } cases[] = {
      {"29 minutes ago", std::to_string(kNow - 29 * minute), true},
      {"with a sign and blanks", " +" + std::to_string(kNow - minute) + "\n", true},
      {"31 minutes ago", std::to_string(kNow - 31 * minute), false},
      {"exactly 30 minutes ago", std::to_string(kNow - 30 * minute), false},
      {"not a number", "abc", false},
      {"sign twice", "+-" + std::to_string(kNow - minute), false},
      {"overflow", "99999999999999999999", false},
      {"from the future", std::to_string(kNow + minute), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data);
    put_marker(updater::resume_marker_path(data), c.marker);
    ASSERT_TRUE(start());
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->connect_requested, c.resume);
    EXPECT_EQ(plan->connect_now, c.resume);
    EXPECT_EQ(log_count(kResumeLine), c.resume ? 1 : 0);
    // Removed whether it was accepted, too old or unreadable, so one marker can cause at most one
    // connection.
    EXPECT_FALSE(std::filesystem::exists(updater::resume_marker_path(data)));
  }
}

TEST_F(Setup, BootMarkerOfACrashSkipsTheAutomaticConnection) {
  put_settings(R"({"autoConnect":true,"subscriptionUrl":"https://sub.example/abc"})");
  // Ten seconds before the clock's time. The next test uses "1" and also counts as a crash, so
  // neither case needs a recent time in the marker.
  put_marker(run_dir / "boot-pending", "1699999990000");
  ASSERT_TRUE(start());
  EXPECT_EQ(log_count(kCrashSkippedLine), 1);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->crashed_early);
  // The request and the decision are separate fields: automatic connection is still recorded as
  // wanted, and only the permission to do it now is withdrawn by the crash.
  EXPECT_TRUE(plan->connect_requested);
  EXPECT_FALSE(plan->connect_now);
  EXPECT_TRUE(plan->has_target);
  EXPECT_TRUE(plan->has_subscription_url);
  EXPECT_TRUE(plan->first_setup);
  EXPECT_EQ(plan->app, app);
  // The old marker is replaced by one for this start, so if this start dies early too, the next
  // one sees it.
  EXPECT_EQ(disk(run_dir / "boot-pending"), std::to_string(kNow));
}

TEST_F(Setup, CrashWithoutARequestLogsTheShortLine) {
  put_marker(run_dir / "boot-pending", "1");
  ASSERT_TRUE(start());
  // Nothing asked for a connection, so the line must not claim that one was skipped.
  EXPECT_EQ(log_count("Прошлый запуск завершился аварийно"), 1);
  EXPECT_EQ(log_count(kCrashSkippedLine), 0);
  EXPECT_TRUE(plan->crashed_early);
  EXPECT_FALSE(plan->connect_requested);
}

TEST_F(Setup, TargetIsALinkOrALocalConfiguration) {
  struct Case {
    std::string name;
    bool link, local, target;
  } cases[] = {
      {"neither", false, false, false},
      {"subscription link", true, false, true},
      {"local configuration", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes local.json and the settings of the previous case; either of them left behind would
    // supply a target to a case that expects none.
    std::filesystem::remove_all(data);
    put_settings(c.link ? R"({"autoConnect":true,"subscriptionUrl":"https://sub.example/abc"})"
                        : R"({"autoConnect":true})");
    if (c.local)
      ASSERT_TRUE(
          storage::save_local_file(store, data / "local.json", {test_support::stored_node("w1", "wireguard", true)}));
    ASSERT_TRUE(start());
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->has_target, c.target);
    // Narrower than has_target: a local configuration makes a target but leaves this false.
    EXPECT_EQ(plan->has_subscription_url, c.link);
    EXPECT_TRUE(plan->connect_now);  // the start-up task weighs the target
  }
}

TEST_F(Setup, PoisonedLocalListCountsAsNoTarget) {
  auto built = program::init_app_state(store, std::shared_ptr<platform::FileOps>(&files, [](auto*) {}), clock, data,
                                       dir / "cores");
  // The list gets an entry before it is poisoned; otherwise an empty list would explain the
  // missing target just as well. The lock taken here is released at the end of the statement,
  // before the next line locks again.
  built->local_configs.lock()->push_back(test_support::stored_node("w1", "wireguard", true));
  test_support::fail_while_holding(built->local_configs);
  process->state.get_or_init([&] { return built; });
  app = std::make_shared<fakes::RecordingAppHandle>();
  // Set-up succeeds here, unlike with the poisoned settings lock: an unreadable list costs the
  // target, not the start.
  ASSERT_TRUE(program::app_setup(app, hooks()));
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->has_target);
}

TEST_F(Setup, WindowShownUnlessStartedMinimized) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // The switch and the setting each suffice to keep the window hidden, and --connect has no say
    // in it. It only asks for a connection, which is why the two are expected separately.
    bool start_minimized, shown, connect;
  } cases[] = {
      {"plain start", {}, false, true, false},
      {"--minimized with --connect", {"--minimized", "--connect"}, false, false, true},
      {"startMinimized setting", {}, true, false, false},
      {"only --connect", {"--connect"}, false, true, true},
      {"switch must match exactly", {"--minimized=1"}, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data);
    put_settings(c.start_minimized ? R"({"startMinimized":true})" : "{}");
    // Has to be set before start(), because hooks() copies the arguments.
    args = c.args;
    ASSERT_TRUE(start());
    EXPECT_EQ(std::ranges::count(calls, "show"), c.shown ? 1 : 0);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->connect_requested, c.connect);
  }
}

TEST_F(Setup, BackgroundTasksFollowTheBuild) {
  struct Case {
    std::string name, key;
    std::vector<std::string> feeds;
    // Each task has its own condition: the update check needs a key with something other than
    // blanks in it, and the feed poller needs at least one address.
    bool update_check, feed;
  } cases[] = {
      {"key and feeds", "a2V5", {"https://feed.example/s.json"}, true, true},
      {"blank key", " \n\t", {"https://feed.example/s.json"}, false, true},
      {"empty key, no feeds", "", {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    updater_key = c.key;
    feed_urls = c.feeds;
    ASSERT_TRUE(start());
    EXPECT_EQ(std::ranges::count(calls, "update check"), c.update_check ? 1 : 0);
    EXPECT_EQ(std::ranges::count(calls, "feed"), c.feed ? 1 : 0);
  }
}

TEST_F(Setup, SecondSetUpInTheSameProcessReusesTheFirst) {
  put_settings(R"({"autoConnect":true})");
  ASSERT_TRUE(start());
  const auto first_state = state();
  const auto first_app = app;
  // Taken away so that a marker found after the second set-up could only have been written by it.
  std::filesystem::remove(run_dir / "boot-pending");
  ASSERT_TRUE(start(/*same_process=*/true));
  // The new handle manages the old state, so both windows' worth of calls work on the same
  // settings and log.
  EXPECT_EQ(state(), first_state);
  EXPECT_EQ(process->handles.get(), first_app);  // the first handle stays
  // The state, the system registrations and the reminder loop are the first set-up's.
  EXPECT_EQ(std::ranges::count(calls, "reclaim"), 0);
  EXPECT_EQ(std::ranges::count(calls, "notifications"), 0);
  EXPECT_EQ(std::ranges::count(calls, "reminders"), 0);
  EXPECT_FALSE(std::filesystem::exists(run_dir / "boot-pending"));
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->first_setup);
  // The settings file still asks for automatic connection, but that applies to the start of a
  // process, not to a repeated set-up inside it.
  EXPECT_FALSE(plan->connect_requested);
  EXPECT_FALSE(plan->crashed_early);
  // Its own channel has no sender: the watchdog it started ends at once.
  ASSERT_TRUE(watchdog_receiver);
  // Posted through the cell's first sender. That sender belongs to the first channel, so the
  // second receiver, the one the fixture now holds, must see nothing.
  sysevents::post_system_event(sysevents::kNetworkChange, process->senders);
  EXPECT_FALSE(watchdog_receiver->try_recv());
}

TEST(StateCell, TheFirstStateStays) {
  program::StateCell cell;
  auto first = std::make_shared<state::AppState>(program::system_app_parts());
  EXPECT_EQ(cell.get_or_init([&] { return first; }), first);
  int later = 0;
  EXPECT_EQ(cell.get_or_init([&] {
    ++later;
    return std::make_shared<state::AppState>(program::system_app_parts());
  }),
            first);
  // Counts calls of the second factory: it must not run at all, since building a state only to
  // drop it could already have side effects.
  EXPECT_EQ(later, 0);
}

TEST_F(Setup, WriteTextFileReplacesTheContent) {
  const auto path = dir / "f.txt";
  ASSERT_TRUE(program::write_text_file(files, path, "long old text"));
  // Shorter than the text before it on purpose: a write that did not cut the file would leave
  // "newg old text".
  ASSERT_TRUE(program::write_text_file(files, path, "new"));
  EXPECT_EQ(disk(path), "new");
  // The parent folder is not created on the way, so callers have to make it first.
  EXPECT_FALSE(program::write_text_file(files, dir / "missing" / "f.txt", "x"));
}
