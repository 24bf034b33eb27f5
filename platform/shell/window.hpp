#pragma once
// The window facility: the program's native windows, each hosting one browser view that shows the
// interface from the program's own URI scheme. All of it runs on the main thread. Two
// implementations: GTK with WebKitGTK (platform/gtk) and a recording stand-in for headless tests
// (tests/fakes/recording_window.hpp). Errors carry the toolkit's texts; callers ignore most of them.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/shell_error.hpp"
#include "platform/shell/tray.hpp"

namespace platform {

// The program's own URI scheme and the one origin the interface is served from: a window's start
// page is kAppOrigin + "/" + WindowSpec::url.
inline constexpr std::string_view kAppScheme = "q58app";
inline constexpr std::string_view kAppOrigin = "q58app://localhost";

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

struct PhysicalSize {
  std::uint32_t width = 0, height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct PhysicalPosition {
  std::int32_t x = 0, y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

// A monitor's work area (the screen less panels and task bars), in physical pixels.
struct MonitorArea {
  PhysicalPosition position;
  PhysicalSize size;
  double scale = 1.0;
  bool operator==(const MonitorArea&) const = default;
};

enum class MemoryLevel { Normal, Low };

// The kind of browser-side process that failed, as WebView2 names them. WebKitGTK raises
// RenderExited when its web process ends and RenderUnresponsive when it stops answering.
enum class ProcessFailure {
  BrowserExited,
  RenderExited,
  RenderUnresponsive,
  FrameRenderExited,
  UtilityExited,
  SandboxHelperExited,
  GpuExited,
  PluginExited,
  PluginBrokerExited,
  UnknownExited,
};

// What the process-failure handler is given: the kind, or the COM error that reading it gave.
using ProcessFailureKind = std::expected<ProcessFailure, std::int32_t>;

// The window message that reports the end of the user's session; its flag is non-zero when the
// session really ends.
inline constexpr std::uint32_t kWmEndSession = 0x0016;

enum class WindowEventKind { CloseRequested, Resized, Destroyed, Other };

// One window event. For CloseRequested, setting prevent_close keeps the window.
struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Other;
  bool prevent_close = false;
};

// What a window is built from.
struct WindowSpec {
  std::string label;
  std::string title;
  std::string url;  // the start page, a path under the program's scheme
  std::uint32_t width = 0, height = 0;          // logical pixels
  std::uint32_t min_width = 0, min_height = 0;  // logical pixels
  bool visible = false;
  // False: no system title bar or borders; the page draws its own and drags through start_dragging.
  bool decorations = true;
  Rgba background;
  // Runs at document start in the main frame only, before the page's own scripts.
  std::string init_script;
  // WebView2's additional browser arguments; recorded, WebKitGTK has no such switches.
  std::string browser_args;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  virtual std::expected<void, ShellError> show() = 0;
  virtual std::expected<void, ShellError> hide() = 0;
  virtual std::expected<void, ShellError> minimize() = 0;
  virtual std::expected<void, ShellError> unminimize() = 0;
  virtual std::expected<void, ShellError> toggle_maximize() = 0;
  // Moves the window with the pointer whose button is down, as dragging a title bar does.
  virtual std::expected<void, ShellError> start_dragging() = 0;
  virtual std::expected<void, ShellError> set_focus() = 0;
  // As if the user closed it: raises CloseRequested, and destroys the window unless prevented.
  virtual std::expected<void, ShellError> close() = 0;
  // Destroys it without asking; raises Destroyed.
  virtual std::expected<void, ShellError> destroy() = 0;

  virtual std::expected<bool, ShellError> is_minimized() const = 0;
  virtual std::expected<bool, ShellError> is_visible() const = 0;
  virtual std::expected<PhysicalSize, ShellError> outer_size() const = 0;
  virtual std::expected<void, ShellError> set_outer_size(PhysicalSize size) = 0;
  virtual std::expected<void, ShellError> set_outer_position(PhysicalPosition position) = 0;
  // None when the toolkit finds no monitor.
  virtual std::expected<std::optional<MonitorArea>, ShellError> current_monitor() const = 0;
  virtual std::expected<std::optional<MonitorArea>, ShellError> primary_monitor() const = 0;
  // The window's large icon from an image or program file.
  virtual std::expected<void, ShellError> set_icon(const std::filesystem::path& file) = 0;
  // The window's icon in several sizes; the desktop takes the one that fits where it shows it
  // (title bar, task switcher). Refused for an empty list or a picture whose pixels do not match
  // its size.
  virtual std::expected<void, ShellError> set_icon_pictures(std::span<const TrayPicture> pictures) = 0;

  // The browser view.
  virtual std::expected<void, ShellError> set_webview_visible(bool visible) = 0;
  // An error when the view has no memory target.
  virtual std::expected<void, ShellError> set_memory_level(MemoryLevel level) = 0;
  virtual std::expected<void, ShellError> reload() = 0;
  // Hands one message (JSON text) to the page's bridge.
  virtual std::expected<void, ShellError> post_to_page(std::string_view json) = 0;

  // Replaces the browser view's process-failure handler; it answers a COM result code.
  using ProcessFailedHandler = std::function<std::int32_t(Window&, ProcessFailureKind)>;
  virtual void set_process_failed_handler(ProcessFailedHandler handler) = 0;
  // Replaces the hook that sees the window's messages (the session end among them).
  using MessageHook = std::function<void(std::uint32_t message, std::uintptr_t flag)>;
  virtual void set_message_hook(MessageHook hook) = 0;
};

// A file of the interface, as the program's scheme answers it.
struct PageResource {
  std::string body;
  std::string content_type;
};

// The framework's windows: builds them, finds them by label, and routes their events.
class WindowHost {
 public:
  virtual ~WindowHost() = default;

  struct Handlers {
    // Every window's events.
    std::function<void(Window&, WindowEvent&)> on_event;
    // A message of the page's bridge: only from the main frame of the program's own origin.
    std::function<void(Window&, std::string message)> on_page_message;
    // The file at a path of the program's scheme ("/" already answered as "/index.html"); none: 404.
    std::function<std::optional<PageResource>(std::string_view path)> serve;
    // Sent with every answer of the scheme.
    std::string content_security_policy;
  };
  // Set before the first window is built.
  virtual void set_handlers(Handlers handlers) = 0;

  virtual std::expected<std::shared_ptr<Window>, ShellError> build(const WindowSpec& spec) = 0;
  // None when no window of that label exists (never built, or destroyed).
  virtual std::shared_ptr<Window> find(std::string_view label) const = 0;
};

}  // namespace platform
