#include "platform/gtk/gtk_tray.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "desktop/window/tray_menu.hpp"
#include "platform/gtk/gtk_loop.hpp"
#include "support/temp_dir.hpp"

namespace {

using platform::gtk::GtkTray;

// No tray host runs under Xvfb, so nothing is shown: these check that the menu model becomes the
// GTK widgets the indicator exports, that clicks come back by id, and what the facility keeps.
TEST(GtkTray, BuildsTheMenuModelIntoWidgetsAndReportsClicksById) {
  if (!platform::gtk::gtk_available()) GTEST_SKIP() << "no display";
  test_support::TempDir dir;
  GtkTray tray(dir / "tray");
  std::vector<std::string> clicks;
  const std::vector<window::TrayLocationEntry> entries = {{.id = "a", .label = "★ A", .favorite = true},
                                                          {.id = "b", .label = "B — 42 ms", .favorite = false}};
  platform::TrayIconSpec spec;
  spec.id = "main";
  spec.picture = window::tray_picture(false);
  spec.tooltip = "Q58 VPN";
  spec.menu = window::tray_menu("en", false, std::string("b"), entries);
  spec.handlers.on_menu = [&clicks](std::string_view id) { clicks.emplace_back(id); };
  auto first = tray.create(spec);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(tray.menu_widgets(),
            (std::vector<std::string>{"Connect", "Connect to server", "  Auto — fastest|check", "  -", "  ★ A|check",
                                      "  -", "  B — 42 ms|x", "-", "Open Q58 VPN", "Quit"}));
  EXPECT_EQ(tray.tooltip(), "Q58 VPN");
  EXPECT_FALSE(tray.create(spec).has_value());  // once

  // A click on a check item reports its id and leaves the mark to the next menu.
  ASSERT_TRUE(tray.activate("loc:a"));
  ASSERT_TRUE(tray.activate("toggle"));
  EXPECT_EQ(clicks, (std::vector<std::string>{"loc:a", "toggle"}));
  EXPECT_EQ(tray.menu_widgets()[4], "  ★ A|check");
  EXPECT_FALSE(tray.activate("locations:none"));

  ASSERT_TRUE(tray.set_item_text({.menu = *first, .id = "toggle"}, "Disconnect").has_value());
  EXPECT_EQ(tray.menu_widgets()[0], "Disconnect");
  EXPECT_FALSE(tray.set_item_text({.menu = *first, .id = "nothing"}, "x").has_value());

  // A new menu gets a new number; the old one's items are gone.
  auto second = tray.set_menu({platform::TrayMenuItem::item("quit", "Выход")});
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *first);
  EXPECT_EQ(tray.menu_widgets(), (std::vector<std::string>{"Выход"}));
  EXPECT_FALSE(tray.set_item_text({.menu = *first, .id = "quit"}, "x").has_value());

  ASSERT_TRUE(tray.set_tooltip("Q58 VPN — подключено\nX").has_value());
  EXPECT_EQ(tray.tooltip(), "Q58 VPN — подключено\nX");
}

TEST(GtkTray, PicturesAreWrittenAsPngIntoAPrivateFolder) {
  if (!platform::gtk::gtk_available()) GTEST_SKIP() << "no display";
  test_support::TempDir dir;
  GtkTray tray(dir / "tray");
  EXPECT_FALSE(tray.set_picture(window::tray_picture(true)).has_value());  // no icon yet
  platform::TrayIconSpec spec;
  spec.id = "main";
  spec.picture = window::tray_picture(false);
  ASSERT_TRUE(tray.create(spec).has_value());
  const auto idle = tray.picture_file();
  ASSERT_TRUE(tray.set_picture(window::tray_picture(true)).has_value());
  const auto connected = tray.picture_file();
  EXPECT_NE(idle, connected);
  for (const auto& file : {idle, connected}) {
    std::ifstream in(file, std::ios::binary);
    std::string head(8, '\0');
    in.read(head.data(), 8);
    EXPECT_EQ(head, "\x89PNG\r\n\x1a\n") << file;
  }
  struct stat info{};
  ASSERT_EQ(::stat((dir / "tray").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_FALSE(tray.set_picture(platform::TrayPicture{.width = 2, .height = 2, .rgba = {1, 2, 3}}).has_value());
  EXPECT_EQ(tray.picture_file(), connected);
}

}  // namespace
