/*
 * Connects the window services to the application. attach_window registers the services, installs
 * the exit filter, then routes window events, page messages and file requests to their handlers
 * and application events to the page. The two classes further down implement set-up's hooks by
 * forwarding to the window and platform functions, turning their results into the form set-up
 * expects. Hooks that act on an existing main window look it up through the application at each
 * call and do nothing when there is none.
 */
#include "desktop/program/window_wiring.hpp"

#include "core/base/png_encode.hpp"
#include "desktop/model/app_config.hpp"
#include "desktop/program/setup.hpp"
#include "desktop/window/app_icon.hpp"
#include "desktop/window/deep_link.hpp"
#include "desktop/window/main_window.hpp"
#include "desktop/window/main_window_control.hpp"
#include "desktop/window/tray_menu.hpp"
#include "desktop/window/visibility.hpp"
#include "desktop/window/window_bridge.hpp"
#include "platform/shell/url_scheme.hpp"
#include "platform/shell/window.hpp"
#include "platform/system/process.hpp"

namespace program {
namespace {

// Runs `step` on window "main" when it exists.
template <class Step>
void on_main_window(lib::AppHandle& app, Step&& step) {
  // Looked up at each call, so no window handle is kept between steps and one destroyed meanwhile
  // is simply not found.
  const auto services = window::window_services(app);
  if (!services || !services->windows) return;
  if (const auto window = services->windows->find(window::kMainWindowLabel)) step(*window);
}

}  // namespace

// `services` must not be null. Without `windows` it is still registered and still filters exits,
// but no event sink or handlers are connected. The sink and the handlers keep `app` by reference,
// so it has to outlive them.
void attach_window(App& app, std::shared_ptr<window::WindowServices> services, WindowWiring wiring) {
  (void)app.manage(services);
  (void)app.manage<state::WindowControl>(std::make_shared<window::MainWindowControl>());
  // The filter holds its own share of the services, so they live at least as long as it does.
  app.set_exit_filter([services](const lib::ExitRequest& request) { return exit_allowed(*services, request); });
  if (!services->windows) return;
  app.set_event_sink(
      [&app](std::string_view event, std::string_view payload) { window::deliver_event_to_page(app, event, payload); });
  platform::WindowHost::Handlers handlers;
  // These handlers go to this same window host at the end, so it is captured as a plain pointer,
  // without a share in its ownership.
  handlers.on_event = [&app, windows = services->windows.get()](platform::Window& window,
                                                                platform::WindowEvent& event) {
    window::on_window_event(app, window, event);
    // The framework's own request once its last window is gone; a re-creation declines it now,
    // before the posted rebuild could make it look acceptable.
    if (event.kind == platform::WindowEventKind::Destroyed && !windows->find(window::kMainWindowLabel)) {
      // Fetched from the application, not captured: the handler would otherwise own the services
      // through which its own host is reached.
      const auto services = window::window_services(app);
      if (services && exit_allowed(*services, lib::ExitRequest{})) app.request(lib::ExitRequest{});
    }
  };
  // The dispatcher is moved into the handler, while `shell` stays a plain pointer whose target
  // must live as long as the handler can run.
  handlers.on_page_message =
      [&app, targets = window::BridgeTargets{.dispatch = std::move(wiring.dispatch), .shell = wiring.shell}](
          platform::Window& window, std::string message) { on_page_message(app, targets, window, message); };
  handlers.serve = std::move(wiring.serve);
  handlers.content_security_policy = std::string(app_config::app_config::kContentSecurityPolicy);
  // Comes last because the move hands over the handlers as filled in so far.
  services->windows->set_handlers(std::move(handlers));
}

namespace {

// Set-up's window steps on the real window; its only state is the function that supplies the tray.
class ProgramSurfaces final : public SetupSurfaces {
 public:
  explicit ProgramSurfaces(std::function<std::shared_ptr<platform::Tray>()> tray) : tray_(std::move(tray)) {}

  std::expected<bool, platform::SysError> build_main_window(lib::AppHandle& app,
                                                            const settings::Settings& settings) override {
    // Three outcomes become two: an error is passed on, and success tells by true or false whether
    // a window came back, so a null window is not a failure.
    auto built = window::build_main_window(app, settings);
    if (!built) return std::unexpected(std::move(built).error());
    return *built != nullptr;
  }
  void fit_window_to_monitor(lib::AppHandle& app) override { on_main_window(app, window::fit_window_to_monitor); }
  void watch_webview_process(lib::AppHandle& app) override {
    on_main_window(app, [&](platform::Window& w) { window::watch_webview_process(app, w); });
  }
  void install_main_window_subclass(lib::AppHandle& app) override {
    on_main_window(app, [&](platform::Window& w) { window::install_main_window_subclass(app, w); });
  }
  void show_main_window_async(std::shared_ptr<lib::AppHandle> app) override { window::show_main_window_async(*app); }
  std::expected<void, platform::SysError> build_tray(lib::AppHandle& app, const std::string& language) override {
    // An unset function and one that answers null end alike: success, with no tray built.
    auto tray = tray_ ? tray_() : nullptr;
    if (!tray) return {};
    return window::build_tray(app, language, std::move(tray));
  }

 private:
  std::function<std::shared_ptr<platform::Tray>()> tray_;
};

// Set-up's deep links on the real desktop; keeps the start arguments until start_links scans them.
class ProgramDeepLinks final : public SetupDeepLinks {
 public:
  explicit ProgramDeepLinks(std::vector<std::string> args) : args_(std::move(args)) {}

  std::expected<void, platform::SysError> register_scheme(std::string_view scheme) override {
    const auto exe = platform::own_executable_path();
    // Checked before icons are installed, so a missing program path fails with nothing written:
    // the entry would have no program to start.
    if (!exe) return std::unexpected(platform::SysError{0, "no program path"});
    const platform::XdgDirs dirs = platform::xdg_dirs_from_environment();
    // The entry names the program's icon, which goes into the user's icon theme first; without it
    // the entry still works, with the desktop's default picture.
    std::vector<platform::IconFile> icons;
    // The width alone gives the icon's size: a picture 48 wide and 48 high is stored as size 48.
    for (const platform::TrayPicture& picture : window::app_icon_set())
      icons.push_back({.size = picture.width, .png = png::encode_rgba(picture.width, picture.height, picture.rgba)});
    const bool icons_in_place = platform::install_theme_icons(dirs, window::kAppIconName, icons).has_value();
    auto registered =
        platform::register_url_scheme(scheme, *exe, dirs, icons_in_place ? window::kAppIconName : std::string_view());
    // The error types differ, so only the message is carried over and the code is set to 0.
    if (!registered) return std::unexpected(platform::SysError{0, std::move(registered).error().message});
    return {};
  }
  void on_urls(lib::AppHandle& app, std::string_view payload) override { window::on_deep_link_urls(app, payload); }
  std::optional<std::vector<std::string>> start_links() override { return window::deep_link_urls_in_args(args_); }
  void handle(std::shared_ptr<lib::AppHandle> app, const std::string& link) override {
    window::handle_deep_link(*app, link);
  }

 private:
  std::vector<std::string> args_;
};

}  // namespace

// `tray` is kept and called only in build_tray, so whatever it captures must still be alive then.
std::shared_ptr<program::SetupSurfaces> program_setup_surfaces(std::function<std::shared_ptr<platform::Tray>()> tray) {
  return std::make_shared<ProgramSurfaces>(std::move(tray));
}

std::shared_ptr<program::SetupDeepLinks> program_setup_deep_links(std::vector<std::string> args) {
  return std::make_shared<ProgramDeepLinks>(std::move(args));
}

}  // namespace program
