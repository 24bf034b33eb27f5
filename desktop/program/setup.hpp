#pragma once
// The set-up hook the framework runs once, on the main thread, before its event loop: it binds
// the process to its data folder and shared state, applies the start markers, builds the window
// and tray, wires deep links and system events, starts the background tasks and decides whether
// to connect at start. What later parts of the program provide (window, tray, deep links, the
// background loops, the start-up task) comes in through the interfaces SetupHooks holds, so tests
// record it.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "desktop/engine/proxy_reclaim.hpp"
#include "desktop/model/settings.hpp"
#include "desktop/runtime/start_time.hpp"
#include "desktop/runtime/sysevents.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/lib.hpp"
#include "desktop/storage/store.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/files.hpp"
#include "platform/base/machine_options.hpp"
#include "platform/base/sys_error.hpp"

namespace program {

// A resume marker younger than this reconnects at start.
inline constexpr std::uint64_t kResumeWindowMs = 1'800'000;

// The sound set-up plays for a new version.
inline constexpr int kUpdateSound = 2;

// Replaces the file's content with `text`.
std::expected<void, std::error_code> write_text_file(platform::FileOps& files, const std::filesystem::path& path,
                                                     std::string_view text);

// What set-up hands the start-up task.
struct StartupPlan {
  std::shared_ptr<lib::AppHandle> app;
  settings::SubscriptionSettings subscription;  // from the settings after the graphics fallback
  bool connect_now = false;                     // connect_requested and not crashed_early
  bool has_target = false;                      // a subscription link, or at least one local configuration
  bool has_subscription_url = false;
  bool crashed_early = false;  // boot-pending was there (only looked at by the first set-up)
  bool connect_requested = false;
  bool first_setup = false;  // this set-up built the state
  bool operator==(const StartupPlan&) const = default;
};

// The state cell set-up fills once. The program keeps one in its Program; tests give each set-up
// a cell of its own.
class StateCell {
 public:
  // Runs `init` the first time; answers the state it made then.
  std::shared_ptr<state::AppState> get_or_init(const std::function<std::shared_ptr<state::AppState>()>& init);

 private:
  std::once_flag once_;
  std::shared_ptr<state::AppState> state_;
};

// The process's "reminder loop started" flag.
std::atomic<bool>& reminders_started();

template <class T>
using Task = boost::asio::awaitable<T>;

// The window and the tray set-up puts up.
class SetupSurfaces {
 public:
  virtual ~SetupSurfaces() = default;
  // Builds window "main" with the settings; true when a window was built.
  virtual std::expected<bool, platform::SysError> build_main_window(lib::AppHandle& app,
                                                                    const settings::Settings& settings) = 0;
  // After a window was built.
  virtual void fit_window_to_monitor(lib::AppHandle& app) = 0;
  virtual void watch_webview_process(lib::AppHandle& app) = 0;
  virtual void install_main_window_subclass(lib::AppHandle& app) = 0;
  virtual void show_main_window_async(std::shared_ptr<lib::AppHandle> app) = 0;
  // Menu, icon and handlers in the language, and the tray's state registered; a program without
  // a tray builds nothing and succeeds.
  virtual std::expected<void, platform::SysError> build_tray(lib::AppHandle& app, const std::string& language) = 0;
};

// The deep links: the schemes, the plug-in's event and the links the process was started with.
class SetupDeepLinks {
 public:
  virtual ~SetupDeepLinks() = default;
  virtual std::expected<void, platform::SysError> register_scheme(std::string_view scheme) = 0;
  virtual void on_urls(lib::AppHandle& app, std::string_view payload_json) = 0;
  // None when they cannot be taken.
  virtual std::optional<std::vector<std::string>> start_links() = 0;
  virtual void handle(std::shared_ptr<lib::AppHandle> app, const std::string& link) = 0;
};

// The operating system's events: its registrations (made once per process) and the watchdog
// that reads the channel.
class SetupSystemEvents {
 public:
  virtual ~SetupSystemEvents() = default;
  virtual void register_notifications() = 0;
  virtual Task<void> recheck_tunnel(std::shared_ptr<lib::AppHandle> app, sysevents::Receiver receiver) = 0;
};

// The background tasks set-up starts, and the runtime they run on.
class SetupTasks {
 public:
  virtual ~SetupTasks() = default;
  // Starts a task on the asynchronous runtime without waiting for it.
  virtual void spawn(Task<void> task) = 0;
  virtual Task<void> reminders_loop(std::shared_ptr<lib::AppHandle> app) = 0;
  virtual Task<void> status_feed_loop(std::shared_ptr<lib::AppHandle> app) = 0;
  virtual Task<void> periodic_update_check(std::shared_ptr<lib::AppHandle> app) = 0;
  virtual Task<void> startup_task(StartupPlan plan) = 0;
};

// The event sounds.
class EventSounds {
 public:
  virtual ~EventSounds() = default;
  // Sound 0 success, 1 error, 2 update; obeys the sound setting and the hold-back itself.
  virtual void play_event_sound(state::AppState& state, int sound) = 0;
};

// Everything set-up reaches outside itself; every pointer is required.
struct SetupHooks {
  // What the command line says of the machine; the state keeps it.
  platform::MachineOptions machine;
  // Services.
  storage::Store* store = nullptr;
  std::shared_ptr<platform::FileOps> files;
  std::shared_ptr<const platform::Clock> clock;
  // The servers' clock offset the program's requests note into; the state keeps it. Never null.
  std::shared_ptr<net::ClockOffsets> clock_offsets;
  // The framework's application-data folder; none ends set-up.
  std::optional<std::filesystem::path> data_dir;
  // The executable's folder: the framework's resource folder.
  std::optional<std::filesystem::path> resource_dir;
  std::vector<std::string> args;  // the process's command line
  engine::ReclaimSystemProxy reclaim;
  // Build option: the updater's public key; blank disables the periodic check.
  std::string updater_key;
  // The status-feed addresses; empty starts no poller.
  std::vector<std::string> status_feed_urls;
  // When the process started, as entry noted it; the state keeps it.
  const runtime::StartTime* start_time = nullptr;

  // Once-only slots: the program's are the process's (the handle, the reminder flag) and its
  // Program's state cell and system-event sender.
  lib::AppHandleCell* handle_cell = nullptr;
  StateCell* state_cell = nullptr;
  sysevents::SenderCell* sender_cell = nullptr;
  std::atomic<bool>* reminders_flag = nullptr;

  std::shared_ptr<SetupSurfaces> surfaces;
  std::shared_ptr<SetupDeepLinks> deep_links;
  std::shared_ptr<SetupSystemEvents> system_events;
  std::shared_ptr<SetupTasks> tasks;
  std::shared_ptr<EventSounds> sounds;
};

// Runs the set-up steps in order. The error is the text the build-failure path shows: the
// window's or tray's own text, or a command error as its compact JSON (internal / settings lock,
// io / the writer's text) from the graphics fallback.
std::expected<void, std::string> app_setup(std::shared_ptr<lib::AppHandle> app, const SetupHooks& hooks);
// The framework's form, with the handle by reference: it is kept without ownership, so the
// framework's application must outlive every task set-up starts (it lives until the process ends).
std::expected<void, std::string> app_setup(lib::AppHandle& app, const SetupHooks& hooks);

// The resume marker's time: an optional sign and digits after trimming; 0 for anything else.
std::int64_t parse_marker_time(std::string_view text);

}  // namespace program
