#pragma once
// The program's one window, "main": built from the settings (first-paint colours, the script that
// sets the theme before the page's own scripts, browser arguments, icon), fitted to its monitor,
// recovered after browser-process failures, closed to the tray or ending the program, and cleaned
// up when the user's session ends. Everything here runs on the main thread.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/model/settings.hpp"
#include "desktop/state/lib.hpp"
#include "platform/base/sys_error.hpp"
#include "platform/shell/window.hpp"

namespace platform {
class Registry;
}

namespace window {

struct ProcessFailedLimiter;
struct WindowServices;

inline constexpr platform::Rgba kLightBackground{245, 247, 248, 255};
inline constexpr platform::Rgba kDarkBackground{11, 14, 16, 255};

inline constexpr std::string_view kRenderReloadLine =
    "Окно: процесс отрисовки WebView2 упал или завис — перезагружаю страницу (VPN не затронут)";
inline constexpr std::string_view kRenderGiveUpLine =
    "Окно: процесс отрисовки WebView2 падает раз за разом — больше не перезагружаю, перезапустите программу";
inline constexpr std::string_view kBrowserRecreateLine =
    "Окно: процесс WebView2 завершился — создаю окно заново (VPN не затронут)";
inline constexpr std::string_view kBrowserGiveUpLine =
    "Окно: WebView2 падает раз за разом — окно больше не пересоздаю, перезапустите программу";

// The theme's mode for the script and the first-paint colour.
struct ThemeChoice {
  std::string mode;  // "system", "day" or "night"
  platform::Rgba background;
  bool operator==(const ThemeChoice&) const = default;
};
// "system" reads AppsUseLightTheme (light only for the value 1); "day" is light; anything else
// is night.
ThemeChoice choose_theme(std::string_view theme, const platform::Registry* registry);
// The script that marks the document with the mode and paints it before the page loads.
std::string theme_script(std::string_view mode);
// WebView2's additional browser arguments for the graphics mode.
std::string browser_arguments(settings::GraphicsBackend graphics);
// Window "main" as the settings build it.
platform::WindowSpec main_window_spec(const settings::Settings& settings, const platform::Registry* registry);

// Builds window "main"; none when there is no window facility, the facility's error when it
// fails.
std::expected<std::shared_ptr<platform::Window>, platform::SysError> build_main_window(
    lib::AppHandle& app, const settings::Settings& settings);
// Shrinks the window to 92% of its monitor's work area when it is larger, and centres it.
void fit_window_to_monitor(platform::Window& window);
// Registers the process-failure handler on the window's view.
void watch_webview_process(lib::AppHandle& app, platform::Window& window);
// Hooks the window's messages for the session end.
void install_main_window_subclass(lib::AppHandle& app, platform::Window& window);

// The process-failure handler: reloads after render failures and re-creates the window after
// a browser exit, each within its limiter; answers the COM result (the read error unchanged).
std::int32_t on_webview_process_failed(lib::AppHandle& app, platform::Window& window,
                                       platform::ProcessFailureKind kind);
// Lets an event through when fewer than `max_count` were let through in the last `window_s`
// seconds (whole seconds of the monotonic clock), and records it.
bool allow_within_window(ProcessFailedLimiter& limiter, std::int64_t now_ms, std::size_t max_count,
                         std::int64_t window_s);

// Main thread: destroys window "main" so that it is built again.
void destroy_main_window_for_recreation(lib::AppHandle& app);
// Main thread: builds window "main" again, hidden when it was hidden after the interface was ready.
void recreate_main_window(lib::AppHandle& app);

// The framework's window-event handler.
void on_window_event(lib::AppHandle& app, platform::Window& window, platform::WindowEvent& event);
// The window's message hook: a session that really ends stops the engine, restores the system
// proxy, removes the boot marker and waits for the exit clean-up.
void main_window_subclass_proc(lib::AppHandle& app, std::uint32_t message, std::uintptr_t flag);

// The run-loop's exit filter: an exit request without a code is declined while the window is
// being re-created (destroying the only window must not end the program).
bool exit_allowed(const WindowServices& services, const lib::ExitRequest& request);

}  // namespace window
