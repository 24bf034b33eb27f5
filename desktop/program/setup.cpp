#include "desktop/program/setup.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>

#include "core/base/text.hpp"
#include "desktop/model/app_config.hpp"
#include "desktop/model/command_error.hpp"
#include "desktop/program/app_loader.hpp"
#include "desktop/program/launch_args.hpp"
#include "desktop/state/events.hpp"
#include "desktop/state/log_flush.hpp"
#include "desktop/state/log_sink.hpp"
#include "desktop/state/settings_save.hpp"
#include "desktop/storage/run_markers.hpp"
#include "desktop/storage/settings_file.hpp"
#include "desktop/updater/updater_state.hpp"

namespace program {

namespace {

constexpr std::string_view kGraphicsFallbackLine =
    "Интерфейс не отрисовался с выбранной графикой — возвращено «По умолчанию»";
constexpr std::string_view kNewVersionLine = "Установлена версия ";
constexpr std::string_view kResumeLine = "VPN был включён до обновления — подключаюсь снова";
constexpr std::string_view kCrashedSkippedLine = "Прошлый запуск завершился аварийно — автоподключение пропущено";
constexpr std::string_view kCrashedLine = "Прошлый запуск завершился аварийно";

void remove_ignoring_errors(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

bool file_exists(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

// A non-default graphics mode that never rendered falls back to the default, through the
// one settings writer so the save lock orders it with every other save.
std::expected<void, command_error::CommandError> graphics_fallback(state::AppState& app, const SetupHooks& hooks,
                                                                   const std::filesystem::path& run_dir,
                                                                   settings::Settings& copy) {
  const auto marker = run_dir / storage::kGraphicsPending;
  if (file_exists(marker) && copy.graphics != settings::GraphicsBackend::default_) {
    // write_settings takes a poisoned save lock all the same (it only orders writers); set-up
    // stops instead, since a writer failed half-way through the very file it is about to rewrite.
    if (app.settings_save.is_poisoned())
      return std::unexpected(command_error::error_from_texts(command_error::Code::internal, "settings lock"));
    auto saved = state::write_settings(app, *hooks.store,
                                       [](settings::Settings& s) { s.graphics = settings::GraphicsBackend::default_; });
    if (!saved) return std::unexpected(std::move(saved).error());
    copy = std::move(*saved);
    state::log_app_line(*app.runtime, kGraphicsFallbackLine);
  }
  remove_ignoring_errors(marker);
  if (copy.graphics != settings::GraphicsBackend::default_) {
    (void)hooks.files->create_directories(run_dir);
    (void)write_text_file(*hooks.files, marker, "1");
  }
  return {};
}

// A version change is announced once.
void note_version(state::AppState& app, const SetupHooks& hooks, const std::filesystem::path& data_dir) {
  const auto path = data_dir / storage::kLastVersion;
  const auto stored = hooks.files->read_file(path);
  if (stored && text::trim(*stored) == app_info::kVersion) return;
  (void)write_text_file(*hooks.files, path, app_info::kVersion);
  if (!stored) return;
  state::log_app_line(*app.runtime, std::string(kNewVersionLine) + std::string(app_info::kVersion));
  hooks.sounds->play_event_sound(app, kUpdateSound);
}

// An update installed while connected asks this start to reconnect, when recent.
bool consume_resume_marker(state::AppState& app, const SetupHooks& hooks, const std::filesystem::path& data_dir) {
  const auto path = updater::resume_marker_path(data_dir);
  const auto marker = hooks.files->read_file(path);
  if (!marker) return false;
  remove_ignoring_errors(path);
  const auto written = static_cast<std::uint64_t>(parse_marker_time(text::trim(*marker)));
  // Unsigned: a marker from the future wraps to a huge age and is dropped.
  if (state::now_ms(*hooks.clock) - written >= kResumeWindowMs) return false;
  state::log_app_line(*app.runtime, kResumeLine);
  return true;
}

}  // namespace

std::expected<void, std::error_code> write_text_file(platform::FileOps& files, const std::filesystem::path& path,
                                                     std::string_view text) {
  const auto fd = files.open_for_write(path);
  if (!fd) return std::unexpected(fd.error());
  auto written = files.write_all(*fd, text);
  files.close(*fd);
  return written;
}

std::shared_ptr<state::AppState> StateCell::get_or_init(const std::function<std::shared_ptr<state::AppState>()>& init) {
  std::call_once(once_, [&] { state_ = init(); });
  return state_;
}

std::atomic<bool>& reminders_started() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::int64_t parse_marker_time(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return 0;
  // from_chars reads a '-' itself but not a '+'.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t value = 0;
  if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc()) return 0;  // overflow
  return value;
}

std::expected<void, std::string> app_setup(std::shared_ptr<lib::AppHandle> app, const SetupHooks& hooks) {
  SetupTasks& tasks = *hooks.tasks;
  const auto start = [&tasks](Task<void> task) { tasks.spawn(std::move(task)); };

  // The data folder.
  const auto& data_dir = hooks.data_dir;
  if (!data_dir) return std::unexpected(std::string("the application data folder is unknown"));
  const auto run_dir = *data_dir / storage::kRunFolder;

  // The state, once per process.
  bool first_setup = false;
  auto state = hooks.state_cell->get_or_init([&] {
    auto made = init_app_state(*hooks.store, hooks.files, hooks.clock, *data_dir,
                               cores_folder_text(hooks.resource_dir, hooks.resource_dir), &first_setup, hooks.reclaim);
    if (made) {
      made->machine = hooks.machine;
      made->runtime->clock_offsets = hooks.clock_offsets;
      made->started_at = hooks.start_time->started_at();
    }
    return made;
  });

  // Buffered log lines reach the file within the flush interval even when nothing else is logged.
  if (first_setup) start(state::flush_log_periodically(state->runtime));

  // The handle, for code that runs outside a command.
  (void)hooks.handle_cell->set(app);

  // The settings, after the graphics fallback.
  settings::Settings settings = state::settings_snapshot(*state);
  // Set-up stops with the command error's JSON as its text.
  if (auto fallback = graphics_fallback(*state, hooks, run_dir, settings); !fallback)
    return std::unexpected(command_error::serialize_command_error(fallback.error()));

  // The main window.
  SetupSurfaces& surfaces = *hooks.surfaces;
  {
    auto built = surfaces.build_main_window(*app, settings);
    if (!built) return std::unexpected(std::move(built).error().message);
    if (*built) {
      surfaces.fit_window_to_monitor(*app);
      surfaces.watch_webview_process(*app);
    }
  }

  (void)app->manage(state);

  // System events: the first set-up's sender stays, and only it registers with the system.
  {
    auto [sender, receiver] = sysevents::make_channel();
    if (hooks.sender_cell->set(std::move(sender))) hooks.system_events->register_notifications();
    start(hooks.system_events->recheck_tunnel(app, std::move(receiver)));
  }

  surfaces.install_main_window_subclass(*app);
  (void)app->manage(std::make_shared<updater::UpdaterState>());

  // The tray.
  if (auto tray = surfaces.build_tray(*app, settings.language); !tray)
    return std::unexpected(std::move(tray).error().message);

  // Deep links; every failure here is silent.
  for (std::string_view scheme : app_config::app_config::kDeepLinkSchemes)
    if (!hooks.deep_links->register_scheme(scheme)) break;
  // The handle owns its listeners, so the listener holds it by address.
  (void)app->listen(events::kDeepLinkNewUrl,
                    [handle = app.get(), links = hooks.deep_links](std::string_view, std::string_view payload) {
                      links->on_urls(*handle, payload);
                    });
  if (auto links = hooks.deep_links->start_links())
    for (const auto& link : *links) hooks.deep_links->handle(app, link);

  // The window stays hidden for a start into the tray.
  if (!has_arg(hooks.args, "--minimized") && !settings.startMinimized) surfaces.show_main_window_async(app);

  if (!hooks.reminders_flag->exchange(true)) start(tasks.reminders_loop(app));

  note_version(*state, hooks, *data_dir);

  // The loops a build may leave out: no key, no update check; no addresses, no feed.
  if (!text::trim(hooks.updater_key).empty()) start(tasks.periodic_update_check(app));
  if (!hooks.status_feed_urls.empty()) start(tasks.status_feed_loop(app));

  // The early-crash marker: an orderly exit or the start-up task removes it again.
  bool crashed_early = false;
  if (first_setup) {
    crashed_early = file_exists(run_dir / storage::kBootPending);
    (void)hooks.files->create_directories(run_dir);
    (void)write_text_file(*hooks.files, run_dir / storage::kBootPending, std::to_string(hooks.clock->now_ms()));
  }

  // The automatic connection is asked for by the first set-up only.
  const bool resume = consume_resume_marker(*state, hooks, *data_dir);
  const bool connect_requested = first_setup && (resume || has_arg(hooks.args, "--connect") || settings.autoConnect);

  if (crashed_early) state::log_app_line(*state->runtime, connect_requested ? kCrashedSkippedLine : kCrashedLine);

  StartupPlan plan{.app = app,
                   .subscription = settings.subscription,
                   .connect_now = connect_requested && !crashed_early,
                   .has_target = false,
                   .has_subscription_url = settings.subscriptionUrl.has_value(),
                   .crashed_early = crashed_early,
                   .connect_requested = connect_requested,
                   .first_setup = first_setup};
  if (plan.has_subscription_url) {
    plan.has_target = true;
  } else {
    auto local = state->local_configs.lock();
    plan.has_target = !local.poisoned() && !local->empty();
  }

  start(tasks.startup_task(std::move(plan)));
  return {};
}

std::expected<void, std::string> app_setup(lib::AppHandle& app, const SetupHooks& hooks) {
  return app_setup(std::shared_ptr<lib::AppHandle>(std::shared_ptr<void>(), &app), hooks);
}

}  // namespace program
