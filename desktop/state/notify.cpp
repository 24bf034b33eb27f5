#include "desktop/state/notify.hpp"

#include "desktop/state/app_state.hpp"
#include "desktop/state/lib.hpp"
#include "platform/shell/notifier.hpp"

namespace state {

bool notifications_held_back() { return notifications_held_back(lib::app_handle()); }

bool notifications_held_back(const lib::AppHandleCell& cell) {
  const auto app = cell.get();
  return app && notifications_held_back(*app);
}

bool notifications_held_back(const lib::AppHandle& app) {
  const auto state = try_app_state(app);
  if (!state) return false;
  // The settings lock is held only while the copy is taken, never during the system query.
  if (!state::settings_snapshot(*state).gameMode) return false;
  const auto notifier = app.managed<platform::Notifier>();
  if (!notifier) return false;
  // A failed query counts as "not busy": notices go out.
  const auto user = notifier->user_notification_state();
  if (!user) return false;
  return *user == platform::kQunsBusy || *user == platform::kQunsRunningD3dFullScreen ||
         *user == platform::kQunsPresentationMode;
}

void show_notification(std::string body) { show_notification(lib::app_handle(), std::move(body)); }

void show_notification(const lib::AppHandleCell& cell, std::string body) {
  if (const auto app = cell.get()) show_notification(*app, std::move(body));
}

void show_notification(const lib::AppHandle& app, std::string body) {
  if (const auto notifier = app.managed<platform::Notifier>()) notifier->show(kNotificationTitle, body);
}

}  // namespace state
