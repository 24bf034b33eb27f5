/*
 * Opens GTK dialogs on a real display and presses their buttons from code. Each test hands a
 * callback to show_message() or pick_files(), gives an answer with respond() or lets the owner go
 * away, and compares what the callback stored. Dialogs are addressed by their index among those
 * open, so open_count() and the index change once one is answered.
 */
#include "platform/gtk/gtk_dialogs.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "gtk/gtk_test_loop.hpp"
#include "platform/gtk/gtk_loop.hpp"

namespace {

using platform::DialogAnswer;
using platform::gtk::GtkDialogs;
using namespace std::chrono_literals;

platform::MessageDialog confirm() {
  return {.title = "Q58 VPN",
          .message = "Ссылка просит отключить VPN. Отключить?",
          .ok_label = "Отключить",
          .cancel_label = "Оставить включённым"};
}

TEST(GtkDialogs, MessageDialogAnswersOnceWithTheButtonPressedWithoutBlocking) {
  if (!platform::gtk::gtk_available()) GTEST_SKIP() << "no display";
  struct Case {
    std::string_view name;
    DialogAnswer press;
  };
  const Case cases[] = {
      {.name = "ok", .press = DialogAnswer::Ok},
      {.name = "cancel", .press = DialogAnswer::Cancel},
      {.name = "window closed", .press = DialogAnswer::Closed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GtkDialogs dialogs;
    std::vector<DialogAnswer> answers;
    dialogs.show_message(confirm(), [&](DialogAnswer a) { answers.push_back(a); });
    // Shown and returned at once; nothing answered yet.
    EXPECT_TRUE(answers.empty());
    ASSERT_EQ(dialogs.open_count(), 1u);
    EXPECT_EQ(dialogs.button_labels(0), (std::vector<std::string>{"Отключить", "Оставить включённым"}));
    gtk_test::settle(50ms);
    // Index 0 is the one dialog open. The callback has run by the time respond() returns, because
    // the answer is checked with no loop turn in between.
    ASSERT_TRUE(dialogs.respond(0, c.press));
    EXPECT_EQ(answers, std::vector<DialogAnswer>{c.press});
    EXPECT_EQ(dialogs.open_count(), 0u);
    EXPECT_FALSE(dialogs.respond(0, DialogAnswer::Ok));
    gtk_test::settle(20ms);
    // The loop ran once more after the answer, so a second call of the callback would show here as
    // 2.
    EXPECT_EQ(answers.size(), 1u);
  }
}

TEST(GtkDialogs, DialogsStillOpenAnswerClosedWhenTheyGo) {
  if (!platform::gtk::gtk_available()) GTEST_SKIP() << "no display";
  std::vector<DialogAnswer> answers;
  // The outer optional tells whether the callback ran, the inner one whether files were chosen.
  // Empty outside means never answered; a held empty value means answered without a choice.
  std::optional<std::optional<std::vector<std::string>>> picked;
  {
    GtkDialogs dialogs;
    dialogs.show_message(confirm(), [&](DialogAnswer a) { answers.push_back(a); });
    dialogs.pick_files({.title = "Import", .multiple = true, .filters = {{.name = "Configs", .extensions = {"conf"}}}},
                       [&](std::optional<std::vector<std::string>> paths) { picked = std::move(paths); });
    EXPECT_EQ(dialogs.open_count(), 2u);
  }
  // The inner scope has ended, so destroying GtkDialogs is what answered both; the results had to
  // be declared outside it.
  EXPECT_EQ(answers, std::vector<DialogAnswer>{DialogAnswer::Closed});
  ASSERT_TRUE(picked.has_value());
  EXPECT_FALSE(picked->has_value());
}

TEST(GtkDialogs, FileDialogCancelledAnswersNone) {
  if (!platform::gtk::gtk_available()) GTEST_SKIP() << "no display";
  GtkDialogs dialogs;
  std::optional<std::optional<std::vector<std::string>>> picked;
  dialogs.pick_files(
      {.title = "Import", .multiple = false, .filters = {{.name = "Profiles", .extensions = {"json", "yaml"}}}},
      [&](std::optional<std::vector<std::string>> paths) { picked = std::move(paths); });
  ASSERT_EQ(dialogs.open_count(), 1u);
  EXPECT_EQ(dialogs.button_labels(0), (std::vector<std::string>{"_Open", "_Cancel"}));
  gtk_test::settle(50ms);
  ASSERT_TRUE(dialogs.respond(0, DialogAnswer::Cancel));
  ASSERT_TRUE(picked.has_value());
  EXPECT_FALSE(picked->has_value());
  EXPECT_EQ(dialogs.open_count(), 0u);
}

}  // namespace
