#include "desktop/window/visibility.hpp"

#include "core/base/json/json.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/events.hpp"
#include "desktop/state/ping_events.hpp"
#include "desktop/window/window_services.hpp"

namespace window {
namespace {

std::shared_ptr<platform::Window> main_window(const lib::AppHandle& app) {
  const auto services = window_services(app);
  if (!services || !services->windows) return nullptr;
  return services->windows->find(kMainWindowLabel);
}

// The figures to re-send: only while connected, and only when some were sent before.
std::optional<events::TrafficRate> traffic_to_resend(state::AppState& state) {
  if (state::connection_status_snapshot(*state.runtime).status != connection_status::ConnectionState::connected)
    return std::nullopt;
  auto last = state.last_traffic.lock();
  if (last.poisoned()) return std::nullopt;
  return *last;
}

}  // namespace

void set_window_visible(lib::AppHandle& app, platform::Window& window, bool visible) {
  const auto state = state::try_app_state(app);
  if (!state) return;
  // Every size change comes through here: a repeated value costs this exchange only.
  if (state->runtime->window_visible.exchange(visible) == visible) return;
  apply_webview_visibility(app, window);
  (void)app.emit(events::kWindowVisible, visible ? "true" : "false");
  if (!visible) return;
  // What went unsent while hidden.
  if (auto traffic = traffic_to_resend(*state)) {
    json::Writer out;
    serialize_traffic_rate(out, *traffic);
    (void)app.emit(events::kTraffic, out.text());
  }
  auto ids = state::pinging_ids(*state);
  if (ids.empty()) return;
  (void)state::emit_pings(app, state::ping_results_snapshot(*state));
  (void)state::emit_pinging(app, std::move(ids));
}

void apply_webview_visibility(lib::AppHandle& app, platform::Window& window) {
  (void)app.run_on_main_thread([&app, label = window.label()] {
    const auto state = state::try_app_state(app);
    if (!state) return;
    const auto services = window_services(app);
    if (!services || !services->windows) return;
    const auto target = services->windows->find(label);
    if (!target) return;
    // A window hidden before the interface ever reported ready keeps a live view, so the
    // interface can finish starting.
    const bool low = !state->runtime->window_visible.load() && state->ui_ready.load();
    (void)target->set_webview_visible(!low);
    (void)target->set_memory_level(low ? platform::MemoryLevel::Low : platform::MemoryLevel::Normal);
  });
}

void show_main_window_async(lib::AppHandle& app) {
  (void)app.run_on_main_thread([&app] { show_main_window(app); });
}

void show_main_window(lib::AppHandle& app) {
  const auto window = main_window(app);
  if (!window) return;
  set_window_visible(app, *window, true);
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

}  // namespace window
