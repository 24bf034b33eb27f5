#include "desktop/program/window_wiring.hpp"

#include "desktop/model/app_config.hpp"
#include "desktop/program/setup.hpp"
#include "desktop/window/deep_link.hpp"
#include "desktop/window/main_window.hpp"
#include "desktop/window/main_window_control.hpp"
#include "desktop/window/ui_files.hpp"
#include "desktop/window/visibility.hpp"
#include "desktop/window/window_bridge.hpp"
#include "platform/shell/url_scheme.hpp"
#include "platform/shell/window.hpp"
#include "platform/system/process.hpp"

namespace lib {
namespace {

// Runs `step` on window "main" when it exists.
template <class Step>
void on_main_window(AppHandle& app, Step&& step) {
  const auto services = window_services(app);
  if (!services || !services->windows) return;
  if (const auto window = services->windows->find(kMainWindowLabel)) step(*window);
}

}  // namespace

void attach_window(App& app, std::shared_ptr<WindowServices> services, WindowWiring wiring) {
  (void)app.manage(services);
  (void)app.manage<WindowControl>(std::make_shared<MainWindowControl>());
  app.set_exit_filter([services](const ExitRequest& request) { return exit_allowed(*services, request); });
  if (!services->windows) return;
  app.set_event_sink(
      [&app](std::string_view event, std::string_view payload) { deliver_event_to_page(app, event, payload); });
  platform::WindowHost::Handlers handlers;
  handlers.on_event = [&app, windows = services->windows.get()](platform::Window& window,
                                                                platform::WindowEvent& event) {
    on_window_event(app, window, event);
    // The framework's own request once its last window is gone; a re-creation declines it now,
    // before the posted rebuild could make it look acceptable.
    if (event.kind == platform::WindowEventKind::Destroyed && !windows->find(kMainWindowLabel)) {
      const auto services = window_services(app);
      if (services && exit_allowed(*services, ExitRequest{})) app.request(ExitRequest{});
    }
  };
  handlers.on_page_message =
      [&app, targets = BridgeTargets{.dispatch = std::move(wiring.dispatch), .shell = wiring.shell}](
          platform::Window& window, std::string message) { on_page_message(app, targets, window, message); };
  handlers.serve = wiring.serve ? std::move(wiring.serve) : serve_ui_file;
  handlers.content_security_policy = std::string(app_config::kContentSecurityPolicy);
  services->windows->set_handlers(std::move(handlers));
}

void fill_window_setup_hooks(SetupHooks& hooks) {
  hooks.build_main_window = [](AppHandle& app, const settings::Settings& settings) -> std::expected<bool, std::string> {
    auto built = build_main_window(app, settings);
    if (!built) return std::unexpected(std::move(built).error());
    return *built != nullptr;
  };
  hooks.fit_window_to_monitor = [](AppHandle& app) { on_main_window(app, fit_window_to_monitor); };
  hooks.watch_webview_process = [](AppHandle& app) {
    on_main_window(app, [&](platform::Window& w) { watch_webview_process(app, w); });
  };
  hooks.install_main_window_subclass = [](AppHandle& app) {
    on_main_window(app, [&](platform::Window& w) { install_main_window_subclass(app, w); });
  };
  hooks.show_main_window_async = [](std::shared_ptr<AppHandle> app) { show_main_window_async(*app); };
  hooks.register_deep_link_scheme = [](std::string_view scheme) -> std::expected<void, std::string> {
    const auto exe = platform::own_executable_path();
    if (!exe) return std::unexpected(std::string("no program path"));
    return platform::register_url_scheme(scheme, *exe, platform::xdg_dirs_from_environment());
  };
  hooks.on_deep_link_urls = [](AppHandle& app, std::string_view payload) { on_deep_link_urls(app, payload); };
  hooks.start_links = [args = hooks.args]() -> std::optional<std::vector<std::string>> {
    return deep_link_urls_in_args(args);
  };
  hooks.handle_deep_link = [](std::shared_ptr<AppHandle> app, const std::string& link) {
    handle_deep_link(*app, link);
  };
}

}  // namespace lib
