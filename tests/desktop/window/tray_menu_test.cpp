/*
 * Checks the tray icon's behaviour on two levels: plain tests feed tables of values to the helpers
 * for texts, languages, rates, cutting and pictures, and fixture tests drive a whole tray built on
 * a recording facility. In the fixture tests a status, a location list or settings go into shared
 * state, then a rebuild, a status update, a click or an icon event runs, and the recorded menu,
 * tooltip, picture and calls are compared. The icon has to be put up before the tray state can be
 * used. Work posted to the main thread takes effect when the test drains it, so several tests look
 * both before and after the drain.
 */
#include "desktop/window/tray_menu.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <limits>

#include "fakes/recording_engine_control.hpp"
#include "fakes/recording_tray.hpp"
#include "support/poison.hpp"
#include "support/run_task.hpp"
#include "support/window_fixture.hpp"

namespace {

using connection_status::ConnectionState;
using platform::TrayButton;
using platform::TrayButtonState;
using platform::TrayIconEvent;
using platform::TrayMenuItem;

// Fills in the id and the name alone; the other fields keep their defaults, since the menu and
// tooltip expectations here rest on these two.
Node location(std::string id, std::string name) {
  Node node;
  node.id = std::move(id);
  node.name = std::move(name);
  return node;
}

// One line per item: "-" for a separator, else "id|text", with "|x" for a check mark.
std::vector<std::string> lines(const platform::TrayMenu& menu) {
  // The list is flat: an item with children gives one line of its own, such as "locations|Connect
  // to server", and its children need a second call on the submenu.
  std::vector<std::string> out;
  for (const TrayMenuItem& item : menu) {
    if (item.kind == TrayMenuItem::Kind::separator) {
      out.push_back("-");
      continue;
    }
    // The enabled flag is left out of the text, so a test that cares about it has to look at the
    // items themselves.
    out.push_back(item.id + "|" + item.text + (item.checked ? "|x" : ""));
  }
  return out;
}

// The location choice as a recording seam.
struct LocationChoice final : window::TrayServices {
  // Both arguments are kept as references to fixture members, so a test can clear the calls or
  // change the answer after the object has been registered and the next selection sees the change.
  LocationChoice(std::vector<std::string>& calls, const std::expected<void, command_error::CommandError>& answer)
      : calls(calls), answer(answer) {}
  boost::asio::awaitable<std::expected<void, command_error::CommandError>> select_location(
      std::optional<std::string> id) override {
    // No id is recorded as "select auto", while an empty id is recorded as "select " with nothing
    // after the space, which keeps the two cases apart.
    calls.push_back("select " + id.value_or("auto"));
    // The answer is copied when the task runs, not when the object is built, so it must be set
    // before the click that starts the selection.
    co_return answer;
  }
  std::vector<std::string>& calls;
  const std::expected<void, command_error::CommandError>& answer;
};

// The program as the tray sees it: the headless framework with a state, the window services
// (recording window, engine control, recorded neighbours whose spawn runs each task to its end
// before it returns), the location choice as a recording seam, and the icon put up in Russian on
// a recording facility.
struct TrayFixture : tests::WindowFixture, ::testing::Test {
  std::shared_ptr<fakes::RecordingEngineControl> engine = std::make_shared<fakes::RecordingEngineControl>();
  std::shared_ptr<fakes::RecordingTray> icon = std::make_shared<fakes::RecordingTray>();
  // Each neighbour call in order: "disconnect", "select <id or auto>", "connect <flag>".
  std::vector<std::string> calls;
  // A default-constructed value means success; a test that wants a failed selection assigns an
  // unexpected error.
  std::expected<void, command_error::CommandError> select_answer;
  std::shared_ptr<LocationChoice> tray_services = std::make_shared<LocationChoice>(calls, select_answer);

  TrayFixture() {
    // This copies the pointer. A test that replaces `engine` must assign `services->engine` again,
    // or starts would be recorded on the old object while all_calls() reads the new one.
    services->engine = engine;
    neighbours->record = [this](std::string call) { calls.push_back(std::move(call)); };
  }

  // Puts up the icon, with the location choice registered unless a test leaves it out.
  void put_up(std::string language = "ru", bool with_choice = true) {
    if (with_choice) app.manage<window::TrayServices>(tray_services);
    // A failed ASSERT leaves only this function, not the calling test, so the test goes on after a
    // failed build and can then meet an empty tray state.
    ASSERT_TRUE(window::build_tray(app, language, icon).has_value());
  }
  // Gives null as long as no tray has been built successfully, which the refusal test relies on.
  std::shared_ptr<window::TrayState> tray_state() { return window::try_tray_state(app); }

  // Changes shared state only. The icon keeps its old text, tooltip and picture until
  // update_tray_status or a menu rebuild runs.
  void set_status(ConnectionState status, bool kill_switch = false) {
    // One guard covers both writes, so no reader can see the new status paired with the old kill
    // switch value. It is released when the function returns.
    auto held = state->runtime->connection_status.write();
    held->status = status;
    held->killSwitch = kill_switch;
  }
  // The write guard is a temporary that ends with the statement, so the profile lock is free again
  // before the code under test reads the list.
  void set_locations(std::vector<Node> nodes) { state->profile.write()->nodes = std::move(nodes); }
  void set_pings(window::PingMap pings) { *state->ping_results.write() = std::move(pings); }

  // The neighbours' calls with the connection starts merged in after them.
  std::vector<std::string> all_calls() {
    // Starts are appended at the end whatever their real moment was, so an expected "select x",
    // "connect true" shows that both happened but not which came first.
    std::vector<std::string> out = calls;
    for (bool flag : engine->starts()) out.push_back(flag ? "connect true" : "connect false");
    return out;
  }
};

// The language is compared as an exact, case-sensitive string: "en-GB", "EN" and the empty string
// all get Russian. A key without a text falls back to the bare program name in both languages.
TEST(TrayTexts, EnglishOnlyForExactlyEn) {
  struct Case {
    std::string_view language, key, expected;
  };
  const Case cases[] = {
      {"en", "connect", "Connect"},
      {"ru", "connect", "Подключить"},
      {"", "disconnect", "Отключить"},
      {"en-GB", "quit", "Выход"},
      {"EN", "ms", "мс"},
      {"en", "show", "Open Q58 VPN"},
      {"ru", "show", "Открыть Q58 VPN"},
      {"en", "no_link", "Q58 VPN — no connection through the VPN"},
      {"ru", "recovering", "Q58 VPN — восстанавливаю подключение…"},
      {"en", "auto", "Auto — fastest"},
      {"en", "nothing", "Q58 VPN"},  // an unknown key
      {"ru", "", "Q58 VPN"},
  };
  for (const Case& c : cases) {
    // The trace names the row, because the same expectation line runs for the whole table.
    SCOPED_TRACE(std::string(c.language) + " " + std::string(c.key));
    EXPECT_EQ(window::tray_texts(c.language, c.key), c.expected);
  }
}

// The tray speaks the language the interface shows: the same rule on the same view language.
TEST(TrayTexts, ShownLanguageFollowsTheViewForAnythingButRuAndEn) {
  struct Case {
    std::string_view setting, view, expected;
  };
  // A setting of exactly "ru" or "en" wins; anything else leaves the choice to the view. There
  // only the part before a hyphen counts, with outer spaces and case ignored, so "KK-kz" and " ru
  // " give Russian. "rue" and "ru_RU" do not match as a whole part and give English.
  const Case cases[] = {
      {"ru", "en-US", "ru"},    {"en", "ru-RU", "en"}, {"", "ru-RU", "ru"},   {"", "uk-UA", "ru"},
      {"", "be", "ru"},         {"", "KK-kz", "ru"},   {"", " ru ", "ru"},    {"", "en-US", "en"},
      {"", "de-DE", "en"},      {"", "", "en"},        {"", "rue", "en"},     {"", "ru_RU", "en"},
      {"en-GB", "ru-RU", "ru"}, {"EN", "de-DE", "en"}, {"RU", "fr-FR", "en"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("setting '{}', view '{}'", c.setting, c.view));
    EXPECT_EQ(window::shown_language(c.setting, c.view), c.expected);
  }
}

// The encoding suffix is dropped and the underscore becomes a hyphen, so "ru_RU.UTF-8" turns into
// "ru-RU". The names "C" and "POSIX" are matched against the whole string, which is why "C.UTF-8"
// escapes the default and comes out as "C".
TEST(TrayTexts, ViewLanguageAsWebKitDerivesIt) {
  struct Case {
    const char* locale;
    std::string_view expected;
  };
  const Case cases[] = {
      {"ru_RU.UTF-8", "ru-RU"}, {"uk_UA", "uk-UA"}, {"en_GB.utf8", "en-GB"}, {"de", "de"},     {"C", "en-US"},
      {"POSIX", "en-US"},       {"", "en-US"},      {nullptr, "en-US"},      {"C.UTF-8", "C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale ? c.locale : "(none)");
    EXPECT_EQ(window::view_language_of(c.locale), c.expected);
  }
}

// Units are steps of 1024, with one decimal below ten and none from ten up. The number of digits
// is chosen before rounding: 10239 / 1024 is 9.999, still below ten, so it prints as "10.0", while
// 10240 prints as "10". The largest input, just under 2^64, divided by 2^20 rounds to 2^44, which
// is 17592186044416.
TEST(FormatRate, UnitsAndDigitsAtTheBoundaries) {
  struct Case {
    std::uint64_t rate;
    bool english;
    std::string_view expected;
  };
  const Case cases[] = {
      {0, true, "0.0 KB/s"},          {10'239, true, "10.0 KB/s"},  // 9.999 written with one digit
      {10'240, true, "10 KB/s"},      {524'288, true, "512 KB/s"},
      {1'048'575, true, "1024 KB/s"},  // just below a mebibyte stays in kilobytes
      {1'048'576, true, "1.0 MB/s"},  {3'565'158, true, "3.4 MB/s"},
      {10'485'760, true, "10 MB/s"},  {std::numeric_limits<std::uint64_t>::max(), true, "17592186044416 MB/s"},
      {2'048, false, "2.0 КБ/с"},     {1'048'576, false, "1.0 МБ/с"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(window::format_rate(c.rate, c.english), c.expected);
  }
}

// The kill switch matters in the error state alone: disconnected and disconnecting stay inactive
// even with it on, and connecting and connected are active without it.
TEST(ConnectionActive, ErrorCountsOnlyWithTheKillSwitch) {
  struct Case {
    ConnectionState status;
    bool kill_switch, active;
  };
  const Case cases[] = {
      {ConnectionState::disconnected, true, false}, {ConnectionState::connecting, false, true},
      {ConnectionState::connected, false, true},    {ConnectionState::disconnecting, true, false},
      {ConnectionState::error, false, false},       {ConnectionState::error, true, true},
  };
  for (const Case& c : cases) {
    // The name is looked up by the enum's numeric value, so the name table has to stay in the
    // order of the enumerators.
    SCOPED_TRACE(std::string(connection_status::kConnectionStateNames[static_cast<int>(c.status)]) +
                 (c.kill_switch ? " +ks" : ""));
    connection_status::ConnectionStatus status;
    status.status = c.status;
    status.killSwitch = c.kill_switch;
    EXPECT_EQ(window::connection_active(status), c.active);
  }
}

TEST(CutToUtf16Units, NeverInsideACharacter) {
  const std::string a119(119, 'a');
  struct Case {
    std::string_view name;
    std::string text;
    // Counted in UTF-8 bytes, while the limit passed to the function is in UTF-16 units. For 118
    // letters and a four-byte emoji, 120 units are 122 bytes.
    std::size_t kept_bytes;
  };
  const Case cases[] = {
      {"short text stays", "Frankfurt", 9},
      {"exactly 120 stays", std::string(120, 'a'), 120},
      {"121 loses one", std::string(121, 'a'), 120},
      // A character above U+FFFF takes two units: at 119 it would end at 121.
      {"surrogate pair at the edge goes whole", a119 + "\U0001F600b", 119},
      {"surrogate pair that fits stays", std::string(118, 'a') + "\U0001F600b", 122},
      // Cyrillic is two bytes but one unit.
      {"two-byte letters count one each",
       std::string(60, 'a') +
           [] {
             std::string s;
             // Seventy letters after sixty make 130 units, so the last ten are dropped and 60 + 2
             // * 60 = 180 bytes remain.
             for (int i = 0; i < 70; ++i) s += "я";
             return s;
           }(),
       60 + 2 * 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expectation is a prefix of the input itself, so the function may only shorten the text,
    // not add an ellipsis or change anything.
    EXPECT_EQ(window::cut_to_utf16_units(c.text, 120), std::string_view(c.text).substr(0, c.kept_bytes));
  }
}

TEST(TrayPicture, TwoDistinctPicturesOfSixtyFourSquare) {
  const auto idle = window::tray_picture(false);
  const auto connected = window::tray_picture(true);
  for (const auto* picture : {&idle, &connected}) {
    EXPECT_EQ(picture->width, 64u);
    EXPECT_EQ(picture->height, 64u);
    // Four bytes per pixel, row by row, with alpha last. Index 3 is therefore the alpha of the top
    // left pixel.
    EXPECT_EQ(picture->rgba.size(), 64u * 64u * 4u);
    EXPECT_EQ(picture->rgba[3], 0);                      // a transparent corner
    // Row 32, column 4: (32 * 64 + 4) * 4 + 3 = 8211. This is close to the left edge at mid
    // height, so it also shows that the disc nearly fills the width.
    EXPECT_EQ(picture->rgba[(32 * 64 + 4) * 4 + 3], 255);  // an opaque disc
  }
  EXPECT_NE(idle, connected);
}

TEST_F(TrayFixture, SetUpPutsUpTheIdleIconWithTheMenuInTheLanguage) {
  put_up("en");
  ASSERT_TRUE(icon->spec.has_value());
  EXPECT_EQ(icon->spec->id, "main");
  EXPECT_EQ(icon->spec->tooltip, "Q58 VPN");
  EXPECT_EQ(icon->spec->picture, window::tray_picture(false));
  // The menu must stay off the left button, because a left click is what brings up the window.
  EXPECT_FALSE(icon->spec->menu_on_left_click);
  EXPECT_EQ(lines(icon->menu), (std::vector<std::string>{"toggle|Connect", "locations|Connect to server", "-",
                                                         "show|Open Q58 VPN", "quit|Quit"}));
  for (const TrayMenuItem& item : icon->menu) EXPECT_TRUE(item.enabled);
  // With no locations set, the submenu is down to the automatic entry, checked because nothing is
  // selected.
  EXPECT_EQ(lines(icon->submenu("locations")), (std::vector<std::string>{"loc:auto|Auto — fastest|x"}));

  auto tray = tray_state();
  ASSERT_NE(tray, nullptr);
  // Also what the code below the window reaches.
  EXPECT_EQ(state::try_tray_control(app), tray);
  EXPECT_EQ(tray->icon, icon);
  EXPECT_EQ(*tray->language.lock(), "en");
  // No value means no measurement yet, which differs from a measured rate of zero: the tooltip
  // shows a speed line for zero but none for a missing value.
  EXPECT_EQ(*tray->rates.lock(), std::nullopt);
  // The reference pairs the item id with the number of the menu it belongs to, so it has to be
  // replaced whenever a new menu is attached.
  EXPECT_EQ(*tray->toggle_item.lock(), (platform::TrayItemRef{.menu = icon->menu_number, .id = "toggle"}));
}

TEST_F(TrayFixture, SetUpEndsWithTheFacilitysRefusal) {
  // An entry under a call's name makes the recording tray refuse that call with the given text,
  // and build_tray has to pass that text on unchanged.
  icon->fail["create"] = "no status notifier";
  const auto refused = window::build_tray(app, "ru", icon);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "no status notifier");
  // A refused creation must not leave a tray state registered, or later updates would work on an
  // icon that does not exist.
  EXPECT_EQ(tray_state(), nullptr);
  // A null facility is reported as an ordinary error, not dereferenced.
  const auto missing = window::build_tray(app, "ru", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no tray facility");
}

// Calls the menu builder directly, without putting up an icon. The submenu has up to three blocks:
// automatic, the favourites in their saved order, and at most five other locations with a
// successful ping, fastest first.
TEST_F(TrayFixture, LocationEntries) {
  // Nine locations: a and b are favourites; the others pinged with ties and a failure.
  const std::vector<Node> nine = {location("a", "A"), location("c", "C"), location("d", "D"),
                                  location("b", "B"), location("e", "E"), location("f", "F"),
                                  location("g", "G"), location("h", "H"), location("i", "I")};
  struct Case {
    std::string_view name;
    std::string language;
    std::vector<std::string> favorites;
    std::optional<std::string> selected;
    window::PingMap pings;
    std::vector<Node> nodes;
    std::vector<std::string> expected;
  };
  // In the second row the favourites stay as saved, b at 300 before a at 5. The others sort to g
  // 10, d 20, c 50, e 50, i 70; c precedes e because it is listed first, and h at 80 and f at 90
  // fall outside the five.
  const Case cases[] = {
      {.name = "nothing pinged, no favourites: automatic alone, checked",
       .language = "ru",
       .favorites = {},
       .selected = std::nullopt,
       .pings = {},
       .nodes = nine,
       .expected = {"loc:auto|Авто — самая быстрая|x"}},
      {.name = "two favourites and seven pinged others: the five fastest, ties in list order",
       .language = "ru",
       .favorites = {"b", "a"},
       .selected = std::nullopt,
       .pings = {{"a", 5}, {"b", 300}, {"c", 50}, {"d", 20}, {"e", 50}, {"f", 90}, {"g", 10}, {"h", 80}, {"i", 70}},
       .nodes = nine,
       .expected = {"loc:auto|Авто — самая быстрая|x", "-", "loc:b|★ B — 300 мс", "loc:a|★ A — 5 мс", "-",
                    "loc:g|G — 10 мс", "loc:d|D — 20 мс", "loc:c|C — 50 мс", "loc:e|E — 50 мс", "loc:i|I — 70 мс"}},
      {.name = "favourites only: no trailing separator; a failed ping shows no delay",
       .language = "ru",
       .favorites = {"a", "b"},
       .selected = std::nullopt,
       .pings = {{"a", std::nullopt}},
       .nodes = nine,
       .expected = {"loc:auto|Авто — самая быстрая|x", "-", "loc:a|★ A", "loc:b|★ B"}},
      {.name = "a favourite missing from the list is skipped; failed pings never count as fast",
       .language = "en",
       .favorites = {"gone", "c"},
       .selected = std::nullopt,
       .pings = {{"c", 7}, {"d", std::nullopt}, {"e", 9}},
       .nodes = nine,
       .expected = {"loc:auto|Auto — fastest|x", "-", "loc:c|★ C — 7 ms", "-", "loc:e|E — 9 ms"}},
      {.name = "fast ones without favourites: one separator after automatic",
       .language = "en-GB",
       .favorites = {},
       .selected = std::string("e"),
       .pings = {{"e", 42}},
       .nodes = {location("e", "Frankfurt")},
       .expected = {"loc:auto|Авто — самая быстрая", "-", "loc:e|Frankfurt — 42 мс|x"}},
      {.name = "the check mark goes by id: a selected favourite",
       .language = "en",
       .favorites = {"a"},
       .selected = std::string("a"),
       .pings = {{"e", 42}},
       .nodes = {location("a", "A"), location("e", "Frankfurt")},
       .expected = {"loc:auto|Auto — fastest", "-", "loc:a|★ A|x", "-", "loc:e|Frankfurt — 42 ms"}},
      {.name = "a selected location in neither block: no check mark anywhere",
       .language = "en",
       .favorites = {"a"},
       .selected = std::string("c"),
       .pings = {},
       .nodes = nine,
       .expected = {"loc:auto|Auto — fastest", "-", "loc:a|★ A"}},
      {.name = "the first location of a repeated id",
       .language = "en",
       .favorites = {"a"},
       .selected = std::nullopt,
       .pings = {},
       .nodes = {location("a", "first"), location("a", "second")},
       .expected = {"loc:auto|Auto — fastest|x", "-", "loc:a|★ first"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The guard lives in its own block so that the settings lock is released before the menu
      // builder reads the favourites and the selection.
      auto settings = state->settings.write();
      settings->favorites = c.favorites;
      settings->selected = c.selected;
    }
    set_pings(c.pings);
    set_locations(c.nodes);
    // The language is passed as it stands and follows the exact "en" rule, so the "en-GB" row
    // expects Russian texts. The last argument sets the toggle's text, not the submenu.
    const auto menu = window::build_tray_menu(app, c.language, false);
    // Stops the test before the index below if the top level is not the toggle, the locations, a
    // separator, show and quit.
    ASSERT_EQ(menu.size(), 5u);
    EXPECT_EQ(lines(menu[1].children), c.expected);
  }
}

TEST_F(TrayFixture, LocationsWithoutStateOrWithAPoisonedList) {
  // An app with no state registered must still give a usable menu. No selection can be read, so
  // automatic carries the check mark.
  program::App bare;
  EXPECT_EQ(lines(window::build_tray_menu(bare, "ru", true)[1].children),
            (std::vector<std::string>{"loc:auto|Авто — самая быстрая|x"}));
  // The flag alone decides this text, so it works without any state.
  EXPECT_EQ(window::build_tray_menu(bare, "ru", true)[0].text, "Отключить");

  // A poisoned list gives no lines, but the settings still decide the check mark.
  set_locations({location("a", "A")});
  state->settings.write()->favorites = {"a"};
  state->settings.write()->selected = "a";
  // Poisons the profile lock, so the location list can no longer be read while the settings still
  // can. The selection is "a", so automatic loses its check mark although "a" itself cannot be
  // listed.
  test_support::fail_while_holding(state->profile);
  EXPECT_EQ(lines(window::build_tray_menu(app, "ru", false)[1].children),
            (std::vector<std::string>{"loc:auto|Авто — самая быстрая"}));
}

TEST_F(TrayFixture, AnEmptyLanguageSpeaksTheViewsLanguage) {
  put_up("");
  // Disconnected keeps the toggle on its connect text, so the only thing that varies between the
  // rows is the language.
  set_status(ConnectionState::disconnected);
  struct Case {
    std::string_view name;
    std::string setting, view;
    std::string_view toggle;
  };
  const Case cases[] = {
      {"empty, Russian view", "", "ru-RU", "Подключить"},
      {"empty, Ukrainian view", "", "uk-UA", "Подключить"},
      {"empty, English view", "", "en-US", "Connect"},
      {"empty, German view", "", "de-DE", "Connect"},
      {"Russian whatever the view", "ru", "en-US", "Подключить"},
      {"English whatever the view", "en", "ru-RU", "Connect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The view language is put in directly and the setting goes through set_language. Both must be
    // in place before the rebuild, which resolves them anew.
    tray_state()->view_language = c.view;
    tray_state()->set_language(c.setting);
    window::rebuild_tray_menu(app);
    EXPECT_EQ(icon->item("toggle")->text, c.toggle);
    // The status update writes the toggle text by its own route, so it is checked as well: a
    // different language rule there would undo what the rebuild has just shown.
    window::update_tray_status(app, state::connection_status_snapshot(*state->runtime), true);
    EXPECT_EQ(icon->item("toggle")->text, c.toggle);
  }
}

TEST_F(TrayFixture, RebuildUsesTheTraysLanguageAndLeavesTooltipAndPicture) {
  put_up("en");
  state->settings.write()->language = "ru";  // the tray's own language wins
  set_locations({location("a", "A")});
  set_pings({{"a", 12}});
  set_status(ConnectionState::connected);
  (void)icon->set_tooltip("kept");
  // The number changes with each attached menu, so it tells whether a rebuild has happened yet.
  const std::uint64_t before = icon->menu_number;

  lib::AppHandleCell cell;
  // The aliasing constructor with an empty owner gives a pointer that does not delete the app. The
  // cell must therefore not outlive the fixture.
  cell.set(std::shared_ptr<lib::AppHandle>(std::shared_ptr<void>(), &app));  // the fixture owns the framework
  state::request_tray_refresh(cell);
  EXPECT_EQ(icon->menu_number, before);  // only on the main thread
  (void)drain();
  EXPECT_EQ(lines(icon->menu), (std::vector<std::string>{"toggle|Disconnect", "locations|Connect to server", "-",
                                                         "show|Open Q58 VPN", "quit|Quit"}));
  EXPECT_EQ(lines(icon->submenu("locations")),
            (std::vector<std::string>{"loc:auto|Auto — fastest|x", "-", "loc:a|A — 12 ms"}));
  // The status is connected by now, yet the tooltip and the idle picture stay: a rebuild replaces
  // the menu alone, and the other two wait for update_tray_status.
  EXPECT_EQ(icon->tooltip(), "kept");
  EXPECT_EQ(icon->picture, window::tray_picture(false));
  // The stored reference must name the new menu, otherwise later status updates would address the
  // toggle of the one just replaced.
  EXPECT_EQ(*tray_state()->toggle_item.lock(), (platform::TrayItemRef{.menu = icon->menu_number, .id = "toggle"}));
}

TEST_F(TrayFixture, RefusedRebuildKeepsTheOldMenuAndToggleItem) {
  put_up();
  const auto old_toggle = *tray_state()->toggle_item.lock();
  const auto old_menu = icon->menu;
  // The list and favourites set next would change the submenu, so an equal menu afterwards shows
  // that the refused one was dropped as a whole.
  icon->fail["set_menu"] = "gone";
  set_locations({location("a", "A")});
  state->settings.write()->favorites = {"a"};
  window::rebuild_tray_menu(app);
  EXPECT_EQ(icon->menu, old_menu);
  EXPECT_EQ(*tray_state()->toggle_item.lock(), old_toggle);

  // A poisoned toggle lock: the menu is attached but the item not stored, nor later re-texted.
  icon->fail.clear();
  test_support::fail_while_holding(tray_state()->toggle_item);
  window::rebuild_tray_menu(app);
  // Automatic, a separator and the favourite: the new menu did arrive although its toggle
  // reference could not be stored.
  EXPECT_EQ(lines(icon->submenu("locations")).size(), 3u);
  set_status(ConnectionState::connected);
  window::update_tray_status(app, state::connection_status_snapshot(*state->runtime), true);
  // The text still offers to connect while the status is connected, because the update has no
  // readable reference through which to reach the item.
  EXPECT_EQ(icon->item("toggle")->text, "Подключить");
}

TEST_F(TrayFixture, TooltipByStatus) {
  put_up();
  // The id appears twice so that the rows also check which name wins: the first in the list.
  set_locations({location("x", "X"), location("x", "second X")});
  struct Case {
    std::string_view name;
    std::string language;
    connection_status::ConnectionStatus status;
    std::optional<window::Rates> rates;
    std::string tooltip;
    bool connected_picture;
    // Whether the stored rates survive the update. Any status but connected clears them, so old
    // speeds cannot appear at the start of the next connection.
    bool rates_kept;
  };
  // Only the status and the location id are set; the special rows add their single flags to a copy
  // below.
  const auto status = [](ConnectionState s, std::optional<std::string> node = std::nullopt) {
    connection_status::ConnectionStatus out;
    out.status = s;
    out.nodeId = std::move(node);
    return out;
  };
  auto no_link = status(ConnectionState::connected, "x");
  no_link.probeFailed = true;
  auto recovering = status(ConnectionState::connecting, "x");
  recovering.recovering = true;
  auto error = status(ConnectionState::error, "x");
  error.killSwitch = true;
  // 2048 / 1024 gives "2.0" and 1024 / 1024 gives "1.0" in the Russian row that shows them.
  const window::Rates rates{.down = 2048, .up = 1024};
  const Case cases[] = {
      {"connected without a link, Russian", "ru", no_link, rates,
       "Q58 VPN — нет связи через VPN\nX\n↓ 2.0 КБ/с  ↑ 1.0 КБ/с", true, true},
      {"connected in English", "en", status(ConnectionState::connected, "x"), window::Rates{.down = 1'048'576, .up = 0},
       "Q58 VPN — connected\nX\n↓ 1.0 MB/s  ↑ 0.0 KB/s", true, true},
      {"connected before the first rates", "ru", status(ConnectionState::connected, "x"), std::nullopt,
       "Q58 VPN — подключено\nX", true, false},
      {"connected to a location no longer listed", "ru", status(ConnectionState::connected, "gone"), std::nullopt,
       "Q58 VPN — подключено", true, false},
      {"connecting shows the location, never the rates", "ru", status(ConnectionState::connecting, "x"), rates,
       "Q58 VPN — подключение…\nX", false, false},
      {"recovering", "en", recovering, std::nullopt, "Q58 VPN — restoring the connection…\nX", false, false},
      {"error alone", "ru", error, rates, "Q58 VPN — ошибка подключения", false, false},
      {"disconnected", "ru", status(ConnectionState::disconnected, "x"), rates, "Q58 VPN", false, false},
      {"disconnecting", "en", status(ConnectionState::disconnecting, "x"), rates, "Q58 VPN", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *tray_state()->language.lock() = c.language;
    *tray_state()->rates.lock() = c.rates;
    // The status comes in as an argument, so the one kept in shared state is not touched here.
    // Language and rates are read from the tray state and are set first.
    window::update_tray_status(app, c.status, true);
    EXPECT_EQ(icon->tooltip(), c.tooltip);
    EXPECT_EQ(icon->picture, window::tray_picture(c.connected_picture));
    EXPECT_EQ(tray_state()->rates.lock()->has_value(), c.rates_kept);
  }
}

TEST_F(TrayFixture, LongLocationNameIsCutAt120Units) {
  put_up("en");
  // "Q58 VPN — connected\n" is 20 units; the name's emoji straddles unit 120.
  const std::string name = std::string(99, 'n') + "\U0001F600" + "tail";
  // The limit applies to the whole tooltip: 20 units of heading and 99 letters make 119, and the
  // two-unit emoji would end at 121. It goes entirely, and so do the tail and the speed line after
  // it.
  set_locations({location("x", name)});
  connection_status::ConnectionStatus status;
  status.status = ConnectionState::connected;
  status.nodeId = "x";
  *tray_state()->rates.lock() = window::Rates{};
  window::update_tray_status(app, status, false);
  EXPECT_EQ(icon->tooltip(), "Q58 VPN — connected\n" + std::string(99, 'n'));
}

TEST_F(TrayFixture, RateRefreshTouchesOnlyTheTooltip) {
  put_up();
  set_locations({location("x", "X")});
  connection_status::ConnectionStatus status;
  status.status = ConnectionState::connected;
  status.nodeId = "x";
  *tray_state()->rates.lock() = window::Rates{.down = 0, .up = 0};
  // Drops what putting up the icon recorded, so the comparison covers the next update alone.
  icon->calls.clear();
  // With the last argument false, the toggle and the picture keep their disconnected look even
  // though the status is connected. This is the light update for new speeds.
  window::update_tray_status(app, status, false);
  EXPECT_EQ(icon->calls, (std::vector<std::string>{"set_tooltip"}));
  EXPECT_EQ(icon->item("toggle")->text, "Подключить");
  EXPECT_EQ(icon->picture, window::tray_picture(false));
  EXPECT_EQ(icon->tooltip(), "Q58 VPN — подключено\nX\n↓ 0.0 КБ/с  ↑ 0.0 КБ/с");

  // The same status with true brings the toggle and the picture up to date.
  window::update_tray_status(app, status, true);
  EXPECT_EQ(icon->item("toggle")->text, "Отключить");
  EXPECT_EQ(icon->picture, window::tray_picture(true));
}

TEST_F(TrayFixture, PoisonedLocksDropTheirPartOnly) {
  put_up("en");
  set_locations({location("x", "X")});
  connection_status::ConnectionStatus status;
  status.status = ConnectionState::connected;
  status.nodeId = "x";
  *tray_state()->rates.lock() = window::Rates{.down = 1, .up = 1};
  // Real rates were stored just before, so the missing speed line can only come from the poisoned
  // lock. An unreadable language falls back to Russian although the icon was put up in English.
  test_support::fail_while_holding(tray_state()->rates);
  test_support::fail_while_holding(tray_state()->language);
  window::update_tray_status(app, status, true);
  EXPECT_EQ(icon->tooltip(), "Q58 VPN — подключено\nX");  // Russian, no speed line

  // Without the profile the name cannot be looked up, so the second line goes too, while the
  // heading, which needs only the status, remains.
  test_support::fail_while_holding(state->profile);
  window::update_tray_status(app, status, true);
  EXPECT_EQ(icon->tooltip(), "Q58 VPN — подключено");
}

TEST_F(TrayFixture, FailingFacilityIsIgnoredAfterCreation) {
  put_up();
  icon->fail = {{"set_item_text", "x"}, {"set_tooltip", "x"}, {"set_picture", "x"}};
  connection_status::ConnectionStatus status;
  status.status = ConnectionState::connected;
  window::update_tray_status(app, status, true);
  EXPECT_EQ(icon->tooltip(), "Q58 VPN");
  EXPECT_EQ(icon->picture, window::tray_picture(false));
  // Refused calls are recorded as well. The list shows that each of the three steps is tried in
  // this order and that a refusal does not stop the ones after it.
  EXPECT_EQ(icon->calls, (std::vector<std::string>{"create", "set_item_text", "set_tooltip", "set_picture"}));
}

// The item's text and its action must follow the same rule, otherwise the tray could offer to
// connect and then disconnect. Each row checks both for one status.
TEST_F(TrayFixture, ToggleFollowsTheActiveRule) {
  struct Case {
    std::string_view name;
    ConnectionState status;
    bool kill_switch;
    std::string_view text;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"error held by the kill switch disconnects", ConnectionState::error, true, "Отключить", {"disconnect"}},
      {"error without the kill switch connects", ConnectionState::error, false, "Подключить", {"connect true"}},
      {"connected disconnects", ConnectionState::connected, false, "Отключить", {"disconnect"}},
      {"connecting disconnects", ConnectionState::connecting, false, "Отключить", {"disconnect"}},
      {"disconnected connects", ConnectionState::disconnected, false, "Подключить", {"connect true"}},
      {"disconnecting connects", ConnectionState::disconnecting, true, "Подключить", {"connect true"}},
  };
  put_up();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    // Starts pile up in the recording engine, so each row gets a fresh one, assigned in both
    // places.
    engine = std::make_shared<fakes::RecordingEngineControl>();
    services->engine = engine;
    set_status(c.status, c.kill_switch);
    // The click handler decides from the shared status, while the text changes only through this
    // update, so both have to be brought to the row's status.
    window::update_tray_status(app, state::connection_status_snapshot(*state->runtime), true);
    EXPECT_EQ(icon->item("toggle")->text, c.text);
    icon->click("toggle");
    EXPECT_EQ(all_calls(), c.calls);
  }
}

// The rule here differs from the toggle's: an error held by the kill switch makes the toggle
// disconnect, but choosing a location in that state starts a connection.
TEST_F(TrayFixture, LocationChoiceConnectsOnlyWhenNothingRuns) {
  struct Case {
    std::string_view name;
    std::string_view item;
    ConnectionState status;
    bool kill_switch;
    bool select_fails;
    std::vector<std::string> calls;
  };
  // The id is what follows the four characters of "loc:". "loc:auto" alone stands for no id;
  // "loc:auto:2" gives the id "auto:2", and "loc:" gives an empty id that is still passed on as
  // one.
  const Case cases[] = {
      {"automatic while disconnected selects, then connects",
       "loc:auto",
       ConnectionState::disconnected,
       false,
       false,
       {"select auto", "connect true"}},
      {"a location while connected starts no second connection",
       "loc:x",
       ConnectionState::connected,
       false,
       false,
       {"select x"}},
      {"while connecting neither", "loc:x", ConnectionState::connecting, false, false, {"select x"}},
      {"an error held by the kill switch counts as not running",
       "loc:auto",
       ConnectionState::error,
       true,
       false,
       {"select auto", "connect true"}},
      {"a failed selection connects nothing", "loc:x", ConnectionState::disconnected, false, true, {"select x"}},
      {"the id is everything after the prefix",
       "loc:auto:2",
       ConnectionState::disconnected,
       false,
       false,
       {"select auto:2", "connect true"}},
      {"an empty id is a location id too",
       "loc:",
       ConnectionState::disconnected,
       false,
       false,
       {"select ", "connect true"}},
  };
  put_up();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    engine = std::make_shared<fakes::RecordingEngineControl>();
    services->engine = engine;
    // Back to success for each row, since the registered object reads this member by reference and
    // would keep an earlier row's failure.
    select_answer = {};
    if (c.select_fails)
      select_answer = std::unexpected(
          command_error::CommandError{.code = command_error::Code::io, .message = "disk", .hint = std::nullopt});
    set_status(c.status, c.kill_switch);
    // The location ids clicked here are not in the menu, as no locations are set: the handler
    // works from the id alone.
    icon->click(c.item);
    EXPECT_EQ(all_calls(), c.calls);
  }
}

TEST_F(TrayFixture, LocationChoiceWithoutTheSeamSelectsNothing) {
  put_up("ru", /*with_choice=*/false);
  icon->click("loc:auto");
  // A missing location service also prevents the connection start, not just the selection.
  EXPECT_TRUE(all_calls().empty());
}

TEST_F(TrayFixture, ShowQuitAndUnknownItems) {
  auto& window = build_main();
  put_up();
  // Ids are matched exactly: a missing colon, a different case or a trailing space makes an item
  // unknown. "locations" is the submenu's own id and carries no action.
  for (std::string_view ignored : {"loc", "locations", "Toggle", "", "quit "}) icon->click(ignored);
  EXPECT_TRUE(all_calls().empty());
  // An empty result means that none of these clicks asked the program to exit.
  EXPECT_EQ(app.run_pending(), std::nullopt);
  EXPECT_FALSE(window.shown);

  icon->click("show");
  EXPECT_FALSE(window.shown);  // posted to the main thread
  (void)drain();
  EXPECT_TRUE(window.shown);

  icon->click("quit");
  // Running the pending work hands back the exit request: code zero and no restart.
  EXPECT_EQ(app.run_pending(), (lib::ExitRequest{.code = 0, .restart = false}));
}

TEST_F(TrayFixture, OnlyAReleasedLeftClickShowsTheWindow) {
  auto& window = build_main();
  put_up();
  using Kind = TrayIconEvent::Kind;
  // Each entry differs from the accepted event, a left click on release, in exactly one field, so
  // every field of the condition is tested by itself.
  const TrayIconEvent ignored[] = {
      {Kind::click, TrayButton::left, TrayButtonState::down},
      {Kind::click, TrayButton::right, TrayButtonState::up},
      {Kind::click, TrayButton::middle, TrayButtonState::up},
      {Kind::double_click, TrayButton::left, TrayButtonState::up},
      {Kind::enter, TrayButton::left, TrayButtonState::up},
      {Kind::move, TrayButton::left, TrayButtonState::up},
      {Kind::leave, TrayButton::left, TrayButtonState::up},
  };
  for (const TrayIconEvent& event : ignored) icon->raise(event);
  // Nothing may even be posted to the main thread; a check of the window alone would miss work
  // that was queued without a visible effect.
  EXPECT_TRUE(drain().empty());
  EXPECT_FALSE(window.shown);
  icon->raise({Kind::click, TrayButton::left, TrayButtonState::up});
  (void)drain();
  EXPECT_TRUE(window.shown);
}

}  // namespace
