#include "platform/gtk/libnotify_notifier.hpp"

#include <libnotify/notify.h>

#include <mutex>
#include <string>

namespace platform::gtk {

namespace {

// libnotify keeps one application name per process; it is set once, by the first notice.
bool ensure_initialised() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = notify_init("Q58 VPN") != FALSE; });
  return ready;
}

// Whether the service reads markup in bodies; asked for each notice, since the service may change.
bool service_reads_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* c = caps; c; c = c->next) {
    if (c->data && std::string_view(static_cast<const char*>(c->data)) == "body-markup") markup = true;
    g_free(c->data);
  }
  g_list_free(caps);
  return markup;
}

}  // namespace

std::string notice_body(std::string_view body, bool markup) {
  if (!markup) return std::string(body);
  gchar* escaped = g_markup_escape_text(body.data(), static_cast<gssize>(body.size()));
  std::string text = escaped ? escaped : "";
  g_free(escaped);
  return text;
}

LibnotifyNotifier::LibnotifyNotifier(std::shared_ptr<RecordedNotificationState> state)
    : state_(state ? std::move(state) : std::make_shared<RecordedNotificationState>()) {}

LibnotifyNotifier::~LibnotifyNotifier() = default;

void LibnotifyNotifier::show(std::string_view title, std::string_view body) {
  if (!ensure_initialised()) return;
  const std::string summary(title);
  const std::string text = notice_body(body, service_reads_markup());
  NotifyNotification* notice = notify_notification_new(summary.c_str(), text.c_str(), nullptr);
  if (!notice) return;
  GError* error = nullptr;
  // A session without a notification service fails here; the notice is simply lost.
  (void)notify_notification_show(notice, &error);
  if (error) g_error_free(error);
  g_object_unref(G_OBJECT(notice));
}

UserNotificationState LibnotifyNotifier::user_notification_state() const { return state_->query(); }

}  // namespace platform::gtk
