/*
 * Builds the main window, recovers it after WebView2 process failures and decides what closing it
 * means. A render failure reloads the page; a browser exit destroys the window, and the Destroyed
 * event that follows queues the building of a new one. The two halves are joined by flags in the
 * window services: recreate_requested tells the event handler that the destruction was deliberate,
 * and recreate_in_progress lets the exit filter decline a codeless exit until the attempt is over.
 * The window's messages are also watched for the end of the user's session, when the engine is
 * stopped and the system proxy restored.
 */
#include "desktop/window/main_window.hpp"

#include <algorithm>
#include <cmath>

#include "desktop/model/app_config.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/log_sink.hpp"
#include "desktop/state/tray_control.hpp"
#include "desktop/storage/run_markers.hpp"
#include "desktop/updater/updater_state.hpp"
#include "desktop/window/visibility.hpp"
#include "desktop/window/window_services.hpp"
#include "platform/system/registry.hpp"

namespace window {
namespace {

constexpr std::string_view kPersonalizeKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr std::string_view kLightThemeValue = "AppsUseLightTheme";
constexpr std::string_view kBrowserArgumentsBase = "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection";

// COM's S_OK.
constexpr std::int32_t kOk = 0;

// Three reloads in 120 seconds: after failures at 0, 10 and 20 s, one at 60 s is just logged,
// while one at 120 s reloads again because the first has aged out.
constexpr std::size_t kRenderFailures = 3;
constexpr std::int64_t kRenderWindowS = 120;
constexpr std::size_t kBrowserFailures = 2;
constexpr std::int64_t kBrowserWindowS = 600;

// Each miss on the way (no registry, no key, no value) reads as dark; light needs an explicit 1.
bool light_theme(const platform::Registry* registry) {
  if (!registry) return false;
  auto key =
      platform::open_registry_key(*registry, platform::RootKey::CurrentUser, kPersonalizeKey, platform::kKeyRead);
  if (!key) return false;
  auto value = platform::read_registry_dword(*key, kLightThemeValue);
  return value && *value == 1;
}

// Without application state there is no runtime to log to, and the line is dropped.
void log_line(lib::AppHandle& app, std::string_view text) {
  if (auto state = state::try_app_state(app)) state::log_app_line(*state->runtime, text);
}

// For example 1040 pixels give 956.8, hence 956.
std::uint32_t limit(std::uint32_t extent) {
  // 92%, truncated to whole pixels.
  return static_cast<std::uint32_t>(std::floor(static_cast<double>(extent) * 0.92));
}

// The steps set-up and re-creation both run on a window that was just built.
void prepare_window(lib::AppHandle& app, platform::Window& window) {
  fit_window_to_monitor(window);
  // The handler and the hook are set on the window object, so a window built anew needs both
  // again.
  watch_webview_process(app, window);
  install_main_window_subclass(app, window);
}

}  // namespace

ThemeChoice choose_theme(std::string_view theme, const platform::Registry* registry) {
  // The mode stays "system", so the page's script asks its own media query; the registry settles
  // just the colour painted before that.
  if (theme == "system") return {"system", light_theme(registry) ? kLightBackground : kDarkBackground};
  if (theme == "day") return {"day", kLightBackground};
  return {"night", kDarkBackground};
}

// The mode goes between single quotes unescaped, so it has to be one of the fixed words
// choose_theme returns.
std::string theme_script(std::string_view mode) {
  std::string script = "(function(){var t='";
  script += mode;
  // The two colours repeat kLightBackground (245, 247, 248 is #f5f7f8) and kDarkBackground (11,
  // 14, 16 is #0b0e10); change them together, or the window flashes from one to the other. The
  // script can run before the root element exists, in which case the observer waits for it, paints
  // it once and disconnects.
  script +=
      "';var m=t==='system'?(window.matchMedia&&matchMedia('(prefers-color-scheme: "
      "light)').matches?'day':'night'):t;var bg=m==='day'?'#f5f7f8':'#0b0e10';function "
      "a(e){e.dataset.mode=m;e.style.background=bg;}if(document.documentElement){a(document.documentElement);}else{var "
      "o=new "
      "MutationObserver(function(){if(document.documentElement){a(document.documentElement);o.disconnect();}});o."
      "observe(document,{childList:true});}})();";
  return script;
}

std::string browser_arguments(settings::GraphicsBackend graphics) {
  std::string args(kBrowserArgumentsBase);
  switch (graphics) {
    // Adds nothing, which leaves the graphics back end to WebView2. The other cases append to the
    // base, so each starts with a space.
    case settings::GraphicsBackend::default_: break;
    case settings::GraphicsBackend::d3d11: args += " --use-angle=d3d11"; break;
    case settings::GraphicsBackend::d3d9: args += " --use-angle=d3d9"; break;
    case settings::GraphicsBackend::opengl: args += " --use-angle=gl"; break;
    case settings::GraphicsBackend::vulkan: args += " --use-angle=vulkan --enable-features=Vulkan"; break;
    case settings::GraphicsBackend::cpu: args += " --disable-gpu --disable-gpu-compositing"; break;
  }
  return args;
}

platform::WindowSpec main_window_spec(const settings::Settings& settings, const platform::Registry* registry) {
  const auto& entry = app_config::app_config::kMainWindow;
  // One choice feeds both the native background and the script's mode.
  const ThemeChoice theme = choose_theme(settings.theme, registry);
  return platform::WindowSpec{
      .label = std::string(entry.label),
      .title = std::string(entry.title),
      .url = std::string(entry.url),
      .width = entry.width,
      .height = entry.height,
      .min_width = entry.min_width,
      .min_height = entry.min_height,
      .visible = entry.visible,
      .decorations = entry.decorations,
      .background = theme.background,
      .init_script = theme_script(theme.mode),
      .browser_args = browser_arguments(settings.graphics),
  };
}

std::expected<std::shared_ptr<platform::Window>, platform::SysError> build_main_window(
    lib::AppHandle& app, const settings::Settings& settings) {
  const auto services = window_services(app);
  // This is a success holding a null pointer: callers have to test the pointer as well as the
  // expected, as recreate_main_window does.
  if (!services || !services->windows) return nullptr;
  auto built = services->windows->build(main_window_spec(settings, services->registry.get()));
  if (!built) return std::unexpected(platform::SysError{0, std::move(built).error().message});
  // The program's icon, else the program file's; the toolkit's own stays when that fails.
  if (!services->icon_pictures.empty())
    (void)(*built)->set_icon_pictures(services->icon_pictures);
  else if (services->icon_file)
    (void)(*built)->set_icon(*services->icon_file);
  return *built;
}

void fit_window_to_monitor(platform::Window& window) {
  auto monitor = window.current_monitor();
  // A failed query and an empty answer both fall back to the primary monitor; with neither, the
  // window keeps its size and place.
  if (!monitor || !*monitor) monitor = window.primary_monitor();
  if (!monitor || !*monitor) return;
  const platform::MonitorArea area = **monitor;
  const std::uint32_t max_w = limit(area.size.width);
  const std::uint32_t max_h = limit(area.size.height);
  const auto size = window.outer_size();
  if (!size) return;
  // A window that already fits is not moved either.
  if (size->width <= max_w && size->height <= max_h) return;
  const platform::PhysicalSize wanted{std::min(size->width, max_w), std::min(size->height, max_h)};
  (void)window.set_outer_size(wanted);
  // The size is read back because the window may not have taken exactly the wanted one, and
  // centring needs the real extent.
  const platform::PhysicalSize got = window.outer_size().value_or(wanted);
  const auto centre = [](std::int32_t origin, std::uint32_t extent, std::uint32_t size) {
    // Signed 64-bit arithmetic keeps the difference from wrapping; a window larger than the area
    // gets 0 and sits at the origin. With origin 1920, extent 1920 and size 1766, 154 pixels are
    // spare and the window starts at 1920 + 77 = 1997.
    const std::int64_t spare = std::max<std::int64_t>(0, std::int64_t{extent} - std::int64_t{size});
    return static_cast<std::int32_t>(origin + spare / 2);
  };
  (void)window.set_outer_position(
      {centre(area.position.x, area.size.width, got.width), centre(area.position.y, area.size.height, got.height)});
}

void watch_webview_process(lib::AppHandle& app, platform::Window& window) {
  // The handler keeps a reference to the handle, which therefore has to outlive the window.
  window.set_process_failed_handler([&app](platform::Window& view, platform::ProcessFailureKind kind) {
    return on_webview_process_failed(app, view, kind);
  });
}

void install_main_window_subclass(lib::AppHandle& app, platform::Window& window) {
  window.set_message_hook(
      [&app](std::uint32_t message, std::uintptr_t flag) { main_window_subclass_proc(app, message, flag); });
}

std::int32_t on_webview_process_failed(lib::AppHandle& app, platform::Window& window,
                                       platform::ProcessFailureKind kind) {
  if (!kind) return kind.error();
  const auto services = window_services(app);
  if (!services) return kOk;
  // Without a clock every failure is stamped 0 and none ages out, so the limits then count
  // failures without regard to time.
  const std::int64_t now = services->clock ? services->clock->monotonic_ms() : 0;
  switch (*kind) {
    case platform::ProcessFailure::RenderExited:
    case platform::ProcessFailure::RenderUnresponsive:
      if (allow_within_window(services->render_failure_limiter, now, kRenderFailures, kRenderWindowS)) {
        log_line(app, kRenderReloadLine);
        (void)window.reload();
      } else {
        log_line(app, kRenderGiveUpLine);
      }
      break;
    // Once the browser process has gone the view cannot be reloaded, so the window itself is
    // replaced.
    case platform::ProcessFailure::BrowserExited:
      if (allow_within_window(services->browser_failure_limiter, now, kBrowserFailures, kBrowserWindowS)) {
        log_line(app, kBrowserRecreateLine);
        (void)app.run_on_main_thread([&app] { destroy_main_window_for_recreation(app); });
      } else {
        log_line(app, kBrowserGiveUpLine);
      }
      break;
    default: break;
  }
  return kOk;
}

bool allow_within_window(ProcessFailedLimiter& limiter, std::int64_t now_ms, std::size_t max_count,
                         std::int64_t window_s) {
  // A poisoned list is used as it is.
  auto instants = limiter.instants.lock();
  // Ages are cut to whole seconds: with a window of 120, an entry 119,999 ms old still counts and
  // one 120,000 ms old is dropped.
  std::erase_if(*instants, [&](std::int64_t at) { return (now_ms - at) / 1000 >= window_s; });
  // A refused event is not recorded, so continued failures do not prolong the refusal.
  if (instants->size() >= max_count) return false;
  instants->push_back(now_ms);
  return true;
}

void destroy_main_window_for_recreation(lib::AppHandle& app) {
  const auto services = window_services(app);
  if (!services || !services->windows) return;
  const auto window = services->windows->find(kMainWindowLabel);
  if (!window) return;
  const auto state = state::try_app_state(app);
  // A window that was hidden before the interface was ready comes back shown, and so does one
  // without application state.
  const bool keep_hidden = state && !state->runtime->window_visible.load() && state->ui_ready.load();
  // The flags are set before destroy, because the Destroyed event may be handled while that call
  // is still running.
  services->recreate_keep_hidden.store(keep_hidden);
  services->recreate_in_progress.store(true);
  services->recreate_requested.store(true);
  // Without a destruction no Destroyed event clears the flags. Left set, they would make a later
  // destruction build a window and codeless exits be declined.
  if (!window->destroy()) {
    services->recreate_requested.store(false);
    services->recreate_in_progress.store(false);
  }
}

void recreate_main_window(lib::AppHandle& app) {
  const auto services = window_services(app);
  if (!services) return;
  const auto state = state::try_app_state(app);
  // The settings are read afresh, so a theme or graphics mode changed since the last build applies
  // to the new window.
  const settings::Settings settings = state ? state::settings_snapshot(*state) : settings::Settings{};
  auto built = build_main_window(app, settings);
  if (!built) {
    log_line(app, "Окно: не удалось создать заново: " + built.error().message);
  } else if (*built) {
    platform::Window& window = **built;
    prepare_window(app, window);
    if (services->recreate_keep_hidden.load()) {
      (void)window.hide();
    } else {
      set_window_visible(app, window, true);
      (void)window.show();
    }
  }
  // Reached after a failed build too; left set, the flag would keep exit_allowed declining
  // codeless exits.
  services->recreate_in_progress.store(false);
}

void on_window_event(lib::AppHandle& app, platform::Window& window, platform::WindowEvent& event) {
  switch (event.kind) {
    case platform::WindowEventKind::CloseRequested: {
      const auto state = state::try_app_state(app);
      const settings::Settings settings = state ? state::settings_snapshot(*state) : settings::Settings{};
      if (!settings.closeToTray) {
        app.request_exit(0);
        return;
      }
      event.prevent_close = true;
      // A hidden window comes back only through the tray icon. Where no tray host shows one,
      // hiding would leave a running program nobody can reach: the window is minimised instead
      // and stays in the task switcher (its size event then updates the visible flag).
      if (const auto tray = state::try_tray_control(app); !tray || !tray->icon_shown()) {
        (void)window.minimize();
        return;
      }
      (void)window.hide();
      // Hiding does not change the size, so the flag is updated here and not left to a Resized
      // event.
      set_window_visible(app, window, false);
      return;
    }
    case platform::WindowEventKind::Resized: {
      // A failed query counts as not minimised and as shown.
      const bool minimized = window.is_minimized().value_or(false);
      const bool shown = window.is_visible().value_or(true);
      set_window_visible(app, window, !minimized && shown);
      return;
    }
    case platform::WindowEventKind::Destroyed: {
      if (window.label() != kMainWindowLabel) return;
      const auto services = window_services(app);
      // The exchange consumes the request, so one request builds one window, and a destruction
      // nobody requested builds none.
      if (!services || !services->recreate_requested.exchange(false)) return;
      if (!app.run_on_main_thread([&app] { recreate_main_window(app); })) services->recreate_in_progress.store(false);
      return;
    }
    case platform::WindowEventKind::Other: return;
  }
}

void main_window_subclass_proc(lib::AppHandle& app, std::uint32_t message, std::uintptr_t flag) {
  // A cancelled end of session (flag 0) changes nothing.
  if (message != platform::kWmEndSession || flag == 0) return;
  const auto state = state::try_app_state(app);
  const auto services = window_services(app);
  if (state) {
    // Windows may end the process as soon as this message is answered, so the steps below run
    // inside the hook and not as posted tasks.
    state->exiting.store(true);
    state->connect_seq.fetch_add(1);
    state->engine_generation.fetch_add(1);
  }
  // Sent even without application state; the steps after it need the data folder.
  if (services) services->neighbours->signal_stop();
  if (!state) return;
  const auto run_dir = state->data_dir / storage::kRunFolder;
  // Restored now, although the program that set it is still running.
  if (services) services->neighbours->reclaim_system_proxy(run_dir, true);
  updater::remove_boot_pending(run_dir);
  // Last because it waits: if the process is ended meanwhile, the proxy and the boot marker are
  // already dealt with.
  if (services) services->neighbours->run_session_end_cleanup();
}

bool exit_allowed(const WindowServices& services, const lib::ExitRequest& request) {
  // Quitting through request_exit(0) carries a code and so passes even during a re-creation.
  return request.code.has_value() || request.restart || !services.recreate_in_progress.load();
}

}  // namespace window
