/*
 * Checks the notifier without needing a real notification service: showing a notice with no bus to
 * reach, preparing the body for services with and without markup, and reporting the user's state
 * from a source the test controls.
 */
#include "platform/gtk/libnotify_notifier.hpp"

#include <gtest/gtest.h>

#include "support/env_var.hpp"

namespace {

TEST(LibnotifyNotifier, ANoticeWithoutANotificationServiceIsLostQuietly) {
  // No session bus: the notice cannot be delivered, and nothing else happens.
  test_support::EnvVar bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/q58-no-bus");
  platform::gtk::LibnotifyNotifier notifier;
  notifier.show("Q58 VPN", "Так выглядят уведомления Q58 VPN.");
  notifier.show("Q58 VPN", "");
  // Getting this far is the whole check: a crash or an escaped exception in either call would fail
  // the test.
  SUCCEED();
}

TEST(LibnotifyNotifier, TheBodyReachesTheServiceAsTextNotMarkup) {
  struct Case {
    std::string_view body;
    std::string_view to_markup_service;
  };
  // With markup on, & < > and double quotes become entities, so a link arrives as readable
  // characters, not as a link.
  const Case cases[] = {
      {"Подключено: Нидерланды", "Подключено: Нидерланды"},
      {"Connected: US & Canada <Premium>", "Connected: US &amp; Canada &lt;Premium&gt;"},
      {"Connected: <a href=\"https://example.com\">Login</a>",
       "Connected: &lt;a href=&quot;https://example.com&quot;&gt;Login&lt;/a&gt;"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(platform::gtk::notice_body(c.body, true), c.to_markup_service);
    // A service that shows bodies as plain text gets them unchanged.
    EXPECT_EQ(platform::gtk::notice_body(c.body, false), c.body);
  }
}

TEST(LibnotifyNotifier, TheUserNotificationStateIsTheRecordedOne) {
  auto state = std::make_shared<platform::RecordedNotificationState>();
  platform::gtk::LibnotifyNotifier notifier(state);
  EXPECT_EQ(notifier.user_notification_state(), platform::UserNotificationState(platform::kQunsAcceptsNotifications));
  // Changed after the notifier was built, so a state remembered from construction or the first
  // call would fail here.
  state->set(platform::kQunsPresentationMode);
  EXPECT_EQ(notifier.user_notification_state(), platform::UserNotificationState(platform::kQunsPresentationMode));
  // An error must come through as no value, not as the last good state.
  state->set(std::unexpected(std::int32_t{-1}));
  EXPECT_FALSE(notifier.user_notification_state().has_value());
}

}  // namespace
