/*
 * Saves settings records through the dispatcher and checks what follows: the answer text, the
 * stored record, settings.json, the "settings" event, the engine calls and the tray. The save
 * answers first, while a restart, a kill-switch update or tray work goes on in spawned tasks or
 * main-thread closures, so the tests call finish() or run_main_thread() before they look at those
 * effects. The later tests call the helpers behind the command directly: the tray refresh, the
 * rule checks, the restart comparison and the error serializer. Each test builds its own
 * environment, so recorded counts start from nothing.
 */
#include "desktop/commands/settings_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <stdexcept>

#include "core/base/json/reader.hpp"
#include "core/routing/rules.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/model/settings_change.hpp"
#include "desktop/program/app_loader.hpp"
#include "desktop/state/engine_lock.hpp"
#include "desktop/state/settings_save.hpp"
#include "desktop/storage/store.hpp"
#include "desktop/window/tray_menu.hpp"
#include "fakes/faulty_files.hpp"
#include "fakes/recording_app_handle.hpp"
#include "fakes/recording_engine_control.hpp"
#include "fakes/recording_tray.hpp"
#include "support/command_env.hpp"
#include "support/gate.hpp"
#include "support/poison.hpp"
#include "support/real_limit.hpp"
#include "support/stop_unless.hpp"
#include "support/temp_dir.hpp"
#include "tests/support/geo_wire.hpp"

namespace {

using connection_status::ConnectionState;
using settings::Settings;

// Unwraps the result without a check, so the text must be valid JSON; a test that parses an answer
// should first know which side of it, value or error, holds the JSON.
json::Value parse(std::string_view text) { return json::parse_value(text).value(); }

// A tray put up in Russian on a recording facility, as set-up leaves it.
std::shared_ptr<window::TrayState> russian_tray(std::shared_ptr<fakes::RecordingTray> icon) {
  // The menu has to be created before the toggle reference can be filled in, because the reference
  // pairs the menu handle that create() returns with the item id "toggle".
  auto made = std::make_shared<window::TrayState>();
  platform::TrayIconSpec spec;
  spec.menu = window::tray_menu("ru", false, std::nullopt, {});
  spec.tooltip = "Q58 VPN";
  *made->toggle_item.lock() = platform::TrayItemRef{.menu = icon->create(std::move(spec)).value(), .id = "toggle"};
  *made->language.lock() = "ru";
  // Moved only now: create() above is called through the same pointer, which is empty after this
  // line. The caller keeps its own copy to inspect the icon later.
  made->icon = std::move(icon);
  return made;
}

// The record as the interface sends it.
json::Value as_argument(const Settings& s) {
  // Uses the settings writer itself and reads its text back, so the argument has the same key
  // names and value forms as the record that the command writes out.
  std::string text;
  settings::write_settings_json(s, text);
  return parse(text);
}

// A command environment with a chosen connection status and shortcuts for the three places where a
// save shows up: the record in memory, the file on disk and the emitted events. Call finish()
// before checking engine calls, since the save may answer before its spawned work has run.
struct Env : tests::CommandEnv {
  explicit Env(ConnectionState status = ConnectionState::disconnected) {
    // The status is in place before any command runs, because the save reads it to choose between
    // a restart and a kill-switch update. The write guard is a temporary, so the lock is free
    // again after this statement.
    app->runtime->connection_status.write()->status = status;
  }

  void store_settings(const Settings& s) { *app->settings.write() = s; }
  // Clones while the read guard is still alive, so the returned record can be compared later
  // without holding the lock.
  Settings stored() { return settings::clone_settings(*app->settings.read()); }
  // A failed read gives the marker "<missing>", which is not JSON; the failure tests compare with
  // it to show that no file was written.
  std::string disk() { return files.read_file(dir / "settings.json").value_or("<missing>"); }

  // Through the dispatcher, as the interface calls it.
  invoke::Answer save(json::Value args) { return call("save_settings", std::move(args)); }
  // Wraps the record under the key "settings", the name the dispatcher looks up. Tests that need a
  // malformed or partial argument use the other overload.
  invoke::Answer save(const Settings& s) { return save(json::Value{{"settings", as_argument(s)}}); }

  // Lets the tasks the command spawned run to their end.
  void finish() { rt.join(); }

  // Keeps the order of emission and gives an empty list when no event has that name, so comparing
  // with a one-element list checks the count and the payload together.
  std::vector<std::string> event_payloads(std::string_view name) {
    std::vector<std::string> out;
    for (const auto& e : handle->events())
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
};

}  // namespace

// The saved record is built from three sources: link, selection and favorites come from what is
// already stored, the keys present in the argument come from the argument, and the rest fall back
// to defaults and not to the stored values.
TEST(SaveSettings, KeepsTheKeysOtherCommandsOwnAndDefaultsWhatIsLeftOut) {
  Env env;
  Settings stored = settings::default_settings();
  stored.subscriptionUrl = "https://provider.example/sub/abc";
  stored.selected = "node-1";
  stored.favorites = {"node-1", "node-2"};
  stored.theme = "day";
  env.store_settings(stored);

  // The first three keys try to replace values that the command keeps, and must have no effect.
  // Only socksPort should get through, and the missing "theme" must undo the stored "day".
  const json::Value arg = {{"subscriptionUrl", "https://other.example/sub"},
                           {"selected", "node-9"},
                           {"favorites", {"node-9"}},
                           {"socksPort", 20808}};
  auto answer = env.save(json::Value{{"settings", arg}});
  ASSERT_TRUE(answer.has_value()) << answer.error();

  // Starts from the defaults and not from the stored record: a copy of the stored one would carry
  // theme "day" into the expectation, while the file must show "night".
  Settings expected = settings::default_settings();
  expected.subscriptionUrl = stored.subscriptionUrl;
  expected.selected = stored.selected;
  expected.favorites = stored.favorites;
  expected.socksPort = 20808;  // "theme" was left out: back to its default
  std::string expected_settings;
  settings::write_settings_json(expected, expected_settings);

  // Compared as raw text, so the order of the keys and the spacing of the answer count as well.
  // The connection is down here, hence "reconnected" is false.
  EXPECT_EQ(*answer, R"({"settings":)" + expected_settings + R"(,"invalidRules":[],"reconnected":false})");
  EXPECT_EQ(env.stored(), expected);
  // The event carries the same text as the "settings" part of the answer, and it is emitted
  // exactly once.
  EXPECT_EQ(env.event_payloads("settings"), std::vector<std::string>{expected_settings});
  const json::Value on_disk = parse(env.disk());
  EXPECT_EQ(on_disk["socksPort"], 20808);
  EXPECT_EQ(on_disk["theme"], "night");
  EXPECT_EQ(on_disk["favorites"], json::Value({"node-1", "node-2"}));
}

// A save leads to at most one engine action. While connecting or connected, a change the engine
// depends on starts it again and the kill switch is not applied separately. In the other states, a
// change to a kill-switch setting applies it once and nothing is started. For example, killSwitch
// = true gives one start when connected, but one kill-switch call when disconnected.
TEST(SaveSettings, RestartsARunningConnectionOrReappliesTheKillSwitch) {
  struct Case {
    std::string_view name;
    ConnectionState status;
    std::function<void(Settings&)> edit;
    // Checked twice: against the field in the answer, and as exactly one recorded start or none.
    bool reconnected;
    int kill_switch_applied;
  } cases[] = {
      {"connected, socks port", ConnectionState::connected, [](Settings& s) { s.socksPort = 20808; }, true, 0},
      {"connected, theme only", ConnectionState::connected, [](Settings& s) { s.theme = "day"; }, false, 0},
      {"disconnected, socks port", ConnectionState::disconnected, [](Settings& s) { s.socksPort = 20808; }, false, 0},
      {"disconnected, kill switch on", ConnectionState::disconnected, [](Settings& s) { s.killSwitch = true; }, false,
       1},
      // Up: the restart carries the kill-switch change, since the restart check compares it too.
      {"connecting, kill switch on", ConnectionState::connecting, [](Settings& s) { s.killSwitch = true; }, true, 0},
      {"connected, kill switch on", ConnectionState::connected, [](Settings& s) { s.killSwitch = true; }, true, 0},
      {"error counts as not up", ConnectionState::error, [](Settings& s) { s.strictKillSwitch = true; }, false, 1},
      {"disconnecting, direct DNS", ConnectionState::disconnecting, [](Settings& s) { s.dns.direct = "9.9.9.9"; },
       false, 1},
      {"disconnected, LAN access", ConnectionState::disconnected, [](Settings& s) { s.allowLan = true; }, false, 1},
      {"disconnected, remote DNS is no kill-switch setting", ConnectionState::disconnected,
       [](Settings& s) { s.dns.remote = "https://9.9.9.9/dns-query"; }, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment per case, since the fakes add up their calls and the counts below are
    // totals.
    Env env(c.status);
    Settings next = settings::default_settings();
    c.edit(next);
    auto answer = env.save(next);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(parse(*answer)["reconnected"], c.reconnected);
    // Needed before the engine checks: the answer already says "reconnected" while the start
    // itself may still be pending in a spawned task.
    env.finish();
    // The restart passes false: it is not the command "connect".
    EXPECT_EQ(env.engine->starts(), c.reconnected ? std::vector<bool>{false} : std::vector<bool>{});
    EXPECT_EQ(env.engine->kill_switch_applied(), c.kill_switch_applied);
  }
}

// Both lists hold the same two kinds and differ only in order. The comparison is by position, so
// the swap counts as a change and, with the connection down, applies the kill switch once.
TEST(SaveSettings, ReorderedKillSwitchExceptionsCountAsChanged) {
  Env env;
  Settings stored = settings::default_settings();
  stored.killSwitchExceptions = {settings::LanVpnKind::radmin, settings::LanVpnKind::hamachi};
  env.store_settings(stored);
  Settings next = settings::clone_settings(stored);
  next.killSwitchExceptions = {settings::LanVpnKind::hamachi, settings::LanVpnKind::radmin};
  ASSERT_TRUE(env.save(next).has_value());
  env.finish();
  EXPECT_EQ(env.engine->kill_switch_applied(), 1);
}

// The save decides to update the kill switch while the status says disconnected, but the update
// has to take the engine lock first. By the time it gets the lock a session exists, so it must
// leave the kill switch to that session. The expected count is therefore 0, where the same change
// without a session gives 1.
TEST(SaveSettings, KillSwitchWaitsForTheEngineLockAndSkipsARunningSession) {
  Env env;
  // A stand-in session: only its presence matters here.
  auto holder = std::make_shared<int>(0);
  // The aliasing constructor shares ownership of the int and only shows its address under the
  // session type. At the end the int is freed and no EngineSession destructor runs; the pointer
  // must not be dereferenced.
  auto session = std::shared_ptr<engine::EngineSession>(holder, reinterpret_cast<engine::EngineSession*>(holder.get()));
  std::promise<void> release;
  // Shared, so that the coroutine and the blocking closure inside it can each hold a copy of the
  // same future.
  auto released = release.get_future().share();
  std::promise<void> holding;
  // A connect run holds the engine lock with a session while the settings are saved.
  env.rt.spawn([](Env& env, std::shared_ptr<engine::EngineSession> session, std::promise<void>& holding,
                  std::shared_future<void> released) -> runtime::Task<void> {
    // The guard is a local of the coroutine, so the lock stays held across the co_await below
    // until the coroutine ends.
    auto engine = co_await state::lock_engine(*env.app->runtime);
    engine->session = session;
    // Signalled only once the session is in place; earlier, the save could start before there was
    // anything to skip for.
    holding.set_value();
    // The wait is handed to run_blocking and awaited, so the coroutine is suspended, with its lock
    // guard alive, until the gate opens.
    auto wait = runtime::run_blocking(env.rt, [released] {
      test_support::pass_gate(released);
      return 0;
    });
    (void)co_await std::move(wait);
  }(env, session, holding, released));
  // The save must not begin before the lock is held. Otherwise its kill-switch task could take the
  // lock first, find no session and apply the switch. The wait is bounded, so a coroutine that
  // never gets there stops the test instead of hanging it.
  test_support::stop_unless(holding.get_future().wait_for(test_support::kRealLimit) == std::future_status::ready,
                            "the connect run's hold of the engine lock");

  Settings next = settings::default_settings();
  next.killSwitch = true;
  // This returns while the lock is still held elsewhere, which also shows that the answer does not
  // wait for the engine lock.
  ASSERT_TRUE(env.save(next).has_value());
  // Must come before finish(): joining waits for the spawned coroutine, and that one waits for
  // this gate.
  release.set_value();
  env.finish();
  EXPECT_EQ(env.engine->kill_switch_applied(), 0);
}

// With a tray present, a changed language queues work for the main thread and does nothing to the
// tray itself. The test checks the tray before and after the queue is run, to show on which side
// of that step each change falls. A language change alone asks for neither a restart nor a
// kill-switch update.
TEST(SaveSettings, LanguageChangeRefreshesTheTrayOnTheMainThread) {
  Env env;
  auto icon = std::make_shared<fakes::RecordingTray>();
  const auto tray = russian_tray(icon);
  // Put on the handle before the save, since the command looks for the tray there.
  env.handle->tray = tray;
  Settings next = settings::default_settings();
  next.language = "en";
  auto answer = env.save(next);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(parse(*answer)["reconnected"], false);
  env.finish();
  EXPECT_EQ(env.engine->kill_switch_applied(), 0);

  // Nothing touches the tray until the main thread runs: the closure, then the menu rebuild.
  EXPECT_EQ(*tray->language.lock(), "ru");
  EXPECT_EQ(icon->item("toggle")->text, "Подключить");
  // The return value is the number of closures that ran. The second is queued by the first, so the
  // run has to go on until the queue is empty.
  EXPECT_EQ(env.handle->run_main_thread(), 2);
  EXPECT_EQ(*tray->language.lock(), "en");
  // The status refresh re-texts the toggle item at once; the rest waits for the rebuild.
  EXPECT_EQ(icon->item("toggle")->text, "Connect");
  EXPECT_EQ(icon->item("show")->text, "Открыть Q58 VPN");
  EXPECT_EQ(icon->tooltip(), "Q58 VPN");
  EXPECT_EQ(icon->picture, window::tray_picture(false));
  EXPECT_EQ(env.handle->tray_rebuilds(), 1);

  // The same language again: no tray work.
  Env same;
  same.handle->tray = std::make_shared<window::TrayState>();
  ASSERT_TRUE(same.save(settings::default_settings()).has_value());
  // The saved record equals the stored defaults. A tray is present, so the empty queue comes from
  // the unchanged language and not from a missing tray.
  EXPECT_EQ(same.handle->main_thread_queued(), 0u);
}

// The language is written to the tray only inside the posted closure. When the post is refused the
// closure never runs and the tray keeps its old value, while the save still succeeds, stores "en"
// and emits its one event.
TEST(SaveSettings, TrayWorkThatCannotBePostedIsDropped) {
  Env env;
  const auto tray = std::make_shared<window::TrayState>();
  env.handle->tray = tray;
  env.handle->refuse_main_thread_with = "event loop gone";
  Settings next = settings::default_settings();
  next.language = "en";
  ASSERT_TRUE(env.save(next).has_value());
  EXPECT_EQ(env.stored().language, "en");
  EXPECT_EQ(*tray->language.lock(), "");
  EXPECT_EQ(env.event_payloads("settings").size(), 1u);
}

TEST(RefreshTrayLanguage, WorksWithWhateverExists) {
  // No tray and no state yet: nothing to do, nothing fails.
  auto bare = std::make_shared<fakes::RecordingAppHandle>();
  commands::refresh_tray_language(bare, "en");

  // A tray whose language lock is poisoned keeps its text but still renders the status.
  auto handle = std::make_shared<fakes::RecordingAppHandle>();
  auto icon = std::make_shared<fakes::RecordingTray>();
  const auto tray = russian_tray(icon);
  handle->tray = tray;
  // Poisons only the language lock. The menu, the toggle item and the icon stay usable, which is
  // why the status can still be rendered.
  test_support::fail_while_holding(tray->language);
  auto app = std::make_shared<state::AppState>(program::system_app_parts());
  app->runtime = std::make_shared<state::RuntimeState>(std::make_shared<platform::ManualClock>());
  // Set to connected so that the refresh has something visible to change: the toggle text, the
  // tooltip and the picture all differ from those the tray was built with.
  app->runtime->connection_status.write()->status = ConnectionState::connected;
  handle->manage(app);
  // Called directly and not through a save, so it works on the calling thread and its effects can
  // be checked at once, without running the main-thread queue.
  commands::refresh_tray_language(handle, "en");
  // The new language "en" is not written under a poisoned lock; the old value is still there to be
  // read.
  EXPECT_EQ(*tray->language.lock(), "ru");
  // A poisoned language reads as empty: Russian.
  EXPECT_EQ(icon->item("toggle")->text, "Отключить");
  EXPECT_EQ(icon->tooltip(), "Q58 VPN — подключено");
  EXPECT_EQ(icon->picture, window::tray_picture(true));
}

// Rule checking only reports. The save succeeds with bad entries, lists them in the answer and
// stores both lists exactly as they were given.
TEST(SaveSettings, InvalidRulesAreStoredAndListedInOrder) {
  Env env;
  // The scripted source also checks how it is called: with the "cores" folder and with the engine
  // from the record being saved, not the one stored before.
  env.geodata =
      std::make_shared<fakes::ScriptedGeodata>([](const std::filesystem::path& cores, settings::EngineKind engine) {
        EXPECT_EQ(cores.filename(), "cores");
        EXPECT_EQ(engine, settings::EngineKind::sing_box);
        rules::GeodataIndex index;
        index.geosite = {"netflix"};
        index.geoip = {"ru"};
        return std::optional(index);
      });
  Settings next = settings::default_settings();
  next.core = settings::EngineKind::sing_box;
  // Of these six, the comment, the blank line and "geoip:ru" pass. "not a rule" and "regexp:("
  // fail the grammar and are listed first; "geoip:zz" parses but is not in the index, so it
  // follows them although it was written first.
  next.route.customDirect = {"geoip:zz", "not a rule", "# a comment", "  ", "geoip:ru", "regexp:("};
  next.route.customProxy = {"geosite:netflix", "geosite:nosuchlist", "domain:"};
  auto answer = env.save(next);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // Per list: the entries that do not parse, then those the geodata lacks.
  EXPECT_EQ(parse(*answer)["invalidRules"],
            json::Value({"not a rule", "regexp:(", "geoip:zz", "domain:", "geosite:nosuchlist"}));
  EXPECT_EQ(env.stored().route.customDirect, next.route.customDirect);
  EXPECT_EQ(env.stored().route.customProxy, next.route.customProxy);
}

// Three ways to have no usable index. A source that gives none still leaves the grammar check in
// force, so "bad rule" is reported and "geosite:nosuchlist" passes. A source that throws makes the
// whole result empty, and the exception does not reach the caller.
TEST(ValidateRuleEntries, WithoutGeodataOnlyTheGrammarCounts) {
  struct Case {
    std::string_view name;
    std::shared_ptr<const state::GeodataSource> geodata;
    std::vector<std::string> expected;
  } cases[] = {
      {"the program's, which builds no index", std::make_shared<state::GrammarOnlyGeodata>(), {"bad rule"}},
      {"index cannot be built",
       std::make_shared<fakes::ScriptedGeodata>(
           [](const std::filesystem::path&, settings::EngineKind) { return std::optional<rules::GeodataIndex>(); }),
       {"bad rule"}},
      // The blocking check failed as a whole: nothing is reported.
      {"check fails",
       std::make_shared<fakes::ScriptedGeodata>(
           [](const std::filesystem::path&, settings::EngineKind) -> std::optional<rules::GeodataIndex> {
             throw std::runtime_error("geosite.dat unreadable");
           }),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    env.geodata = c.geodata;
    // Built anew for each case because the call moves it away. The second, empty list must add
    // nothing.
    std::vector<std::vector<std::string>> lists = {{"bad rule", "geosite:nosuchlist"}, {}};
    // The check is a coroutine, so it is started on the environment's executor and its result is
    // fetched through a future, with a bound on the wait.
    auto invalid = test_support::get_within(boost::asio::co_spawn(
        env.rt.executor(), commands::validate_rule_entries(env.context(), std::move(lists), settings::EngineKind::xray),
        boost::asio::use_future));
    EXPECT_EQ(invalid, c.expected);
  }
}

// The program's geodata check over a cores folder whose geosite.dat lacks "netflix".
std::shared_ptr<const state::GeodataSource> file_geodata(const std::filesystem::path& cores) {
  // Each stream is a temporary that closes at the end of its statement, so both files are complete
  // before anything reads them. They hold the categories "google" and "cn" and the single code
  // "ru"; other names count as missing.
  std::filesystem::create_directories(cores);
  std::ofstream(cores / "geosite.dat", std::ios::binary) << geo_wire::file_of_codes({"google", "cn"});
  std::ofstream(cores / "geoip.dat", std::ios::binary) << geo_wire::file_of_codes({"ru"});
  return std::make_shared<state::FileGeodata>(
      std::make_shared<storage::GeodataCheck>(std::make_shared<platform::PosixFileOps>()));
}

// Each list is gone through on its own: entries the parser refuses first, then entries that parse
// but name something the data files lack, each group in written order. Results of the lists are
// joined in list order and repeated entries are kept.
TEST(CollectInvalidRules, GrammarThenMissingGeodataPerList) {
  test_support::TempDir dir;
  const auto cores = dir / "cores";
  const auto geodata = file_geodata(cores);
  using Lists = std::vector<std::vector<std::string>>;
  struct Case {
    std::string_view name;
    Lists lists;
    std::vector<std::string> expected;
  };
  // In the marker case, "!zz" is looked up as "zz", which is missing, and "!ru" as "ru", which
  // exists. " geoip:RU " passes too, so spaces around an entry and letter case do not matter to
  // the lookup.
  const Case cases[] = {
      {"nothing", {}, {}},
      {"comments and blanks only", {{"# c", "", "  ", "   # indented"}}, {}},
      // A comment with leading spaces is skipped; an invalid line keeps its spaces.
      {"invalid line as written", {{"# c", "  ", "  bad rule"}}, {"  bad rule"}},
      {"missing category", {{"geosite:netflix", "example.com"}}, {"geosite:netflix"}},
      {"missing code, marker kept as written", {{"geoip:!zz", "geoip:!ru", " geoip:RU "}}, {"geoip:!zz"}},
      // Looked up up to "@" in the data files.
      {"attribute of a known category", {{"geosite:google@ads"}}, {}},
      {"grammar before geodata within a list", {{"geosite:netflix", "bad rule"}}, {"bad rule", "geosite:netflix"}},
      {"lists in order", {{"geosite:netflix"}, {"bad rule"}}, {"geosite:netflix", "bad rule"}},
      {"written twice, reported twice", {{"geoip:zz", "geoip:zz"}}, {"geoip:zz", "geoip:zz"}},
      // Refused by the parser, so never looked up in the geodata as well.
      {"refused once", {{"geosite:netflix flix"}}, {"geosite:netflix flix"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(commands::collect_invalid_rules(c.lists, cores, settings::EngineKind::xray, *geodata), c.expected);
  }
  // Without the data files the grammar alone counts.
  const Lists lists = {{"geosite:netflix", "bad rule"}};
  // The folder "empty" is never created, so there is no index and "geosite:netflix" cannot be
  // called missing. The same source found the files in the other folder, so the result depends on
  // the folder passed in.
  EXPECT_EQ(commands::collect_invalid_rules(lists, dir / "empty", settings::EngineKind::xray, *geodata),
            std::vector<std::string>{"bad rule"});
}

// The proxy list is filled in first here, yet the direct list is reported first: "geoip:zz", then
// "geosite:netflix". "geosite:google" is in the files and "example.com" needs no lookup.
TEST(SaveSettings, InvalidRulesComeFromTheCoresFolderDirectListFirst) {
  Env env;
  env.geodata = file_geodata(env.app->cores_dir);
  Settings next = settings::default_settings();
  next.route.customProxy = {"geosite:netflix", "example.com"};
  next.route.customDirect = {"geoip:zz", "geosite:google"};
  auto answer = env.save(next);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(parse(*answer)["invalidRules"], json::Value({"geoip:zz", "geosite:netflix"}));
  // Reported, never removed from what is stored.
  EXPECT_EQ(env.stored().route.customProxy, next.route.customProxy);
}

// A failed save must leave no trace: no event and no engine call. The record changes the port and
// the kill switch, enough to cause a restart when connected or one kill-switch call when not, so
// the empty recorders mean something.
TEST(SaveSettings, FailuresAnswerTheCommandErrorAndChangeNothing) {
  Settings next = settings::default_settings();
  next.socksPort = 20808;
  next.language = "en";
  next.killSwitch = true;
  {
    SCOPED_TRACE("settings lock poisoned");
    Env env(ConnectionState::connected);
    test_support::fail_while_holding(env.app->settings);
    auto answer = env.save(next);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), R"({"code":"internal","message":"settings lock"})");
    // The poisoned lock stops the command before settings.json is written, so disk and memory
    // cannot drift apart.
    EXPECT_EQ(env.disk(), "<missing>");
    env.finish();
    EXPECT_TRUE(env.handle->events().empty());
    EXPECT_TRUE(env.engine->starts().empty());
    EXPECT_EQ(env.handle->main_thread_queued(), 0u);
  }
  {
    SCOPED_TRACE("settings.json cannot be written");
    Env env;
    // The write goes to another file that is then renamed into place, so failing the rename makes
    // the save fail at its last step on disk.
    env.files.fail_rename = std::make_error_code(std::errc::permission_denied);
    auto answer = env.save(next);
    ASSERT_FALSE(answer.has_value());
    const json::Value error = parse(answer.error());
    EXPECT_EQ(error["code"], "io");
    // The writer's own text, word for word.
    EXPECT_EQ(error["message"], env.store.write_json_atomic(env.dir / "settings.json", json::Value()).error().message);
    EXPECT_FALSE(error.contains("hint"));
    // Memory still holds the defaults: the record is replaced only after the file has been
    // written.
    EXPECT_EQ(env.stored(), settings::default_settings());
    env.finish();
    EXPECT_TRUE(env.handle->events().empty());
    EXPECT_EQ(env.engine->kill_switch_applied(), 0);
    EXPECT_EQ(env.handle->main_thread_queued(), 0u);
  }
}

// These arguments are refused before the command body runs, so nothing is written or emitted. The
// error is a plain JSON string, unlike the object with "code" and "message" that the command
// itself answers with; a caller has to handle both forms.
TEST(SaveSettings, AnArgumentThatDoesNotReadIsRefusedByTheDispatcher) {
  struct Case {
    std::string_view name;
    json::Value args;
    std::string expected;
  } cases[] = {
      {"missing", json::Value::object(),
       "invalid args `settings` for command `save_settings`: command save_settings missing required key settings"},
      {"not an object at all", json::Value::array(),
       "invalid args `settings` for command `save_settings`: invalid type: sequence, expected a map"},
      {"null", json::Value{{"settings", nullptr}},
       "invalid args `settings` for command `save_settings`: invalid type: null, expected struct Settings"},
      {"wrong kind of value", json::Value{{"settings", {{"theme", 5}}}},
       "invalid args `settings` for command `save_settings`: invalid type: integer `5`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    auto answer = env.save(c.args);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(parse(answer.error()), json::Value(c.expected));
    EXPECT_EQ(env.disk(), "<missing>");
    EXPECT_TRUE(env.handle->events().empty());
  }
}

// Most fields count by themselves, but two depend on another one: the LAN password matters only
// while LAN access is on, and the MTU only in TUN mode, which is the default. Lists are compared
// in order, so swapping two split apps asks for a restart. The custom DNS list does not count.
TEST(SettingsNeedRestart, ComparesWhatTheEngineDependsOn) {
  struct Case {
    std::string_view name;
    // May be empty, in which case both records start from the defaults. Used where a change only
    // counts, or only stops counting, in a certain setting.
    std::function<void(Settings&)> before;  // applied to both records
    std::function<void(Settings&)> change;  // applied to the new one
    bool restart;
  } cases[] = {
      {"nothing", nullptr, [](Settings&) {}, false},
      {"mode", nullptr, [](Settings& s) { s.mode = settings::ConnectionMode::system_proxy; }, true},
      {"route mode", nullptr, [](Settings& s) { s.route.mode = settings::RoutingMode::global; }, true},
      {"block ads", nullptr, [](Settings& s) { s.route.blockAds = true; }, true},
      {"custom direct", nullptr, [](Settings& s) { s.route.customDirect = {"domain:a.example"}; }, true},
      {"custom proxy", nullptr, [](Settings& s) { s.route.customProxy = {"domain:a.example"}; }, true},
      {"calls via VPN", nullptr, [](Settings& s) { s.route.callsViaVpn = false; }, true},
      {"split", nullptr, [](Settings& s) { s.split = settings::SplitMode::bypass; }, true},
      {"split apps reordered", [](Settings& s) { s.splitApps = {"a.exe", "b.exe"}; },
       [](Settings& s) { s.splitApps = {"b.exe", "a.exe"}; }, true},
      {"socks port", nullptr, [](Settings& s) { s.socksPort = 1080; }, true},
      {"http port", nullptr, [](Settings& s) { s.httpPort = 8080; }, true},
      {"LAN access", nullptr, [](Settings& s) { s.allowLan = true; }, true},
      {"LAN password while LAN is on", [](Settings& s) { s.allowLan = true; },
       [](Settings& s) { s.lanPassword = "secret"; }, true},
      {"LAN password while LAN is off", nullptr, [](Settings& s) { s.lanPassword = "secret"; }, false},
      {"remote DNS", nullptr, [](Settings& s) { s.dns.remote = "8.8.8.8"; }, true},
      {"direct DNS", nullptr, [](Settings& s) { s.dns.direct = "8.8.8.8"; }, true},
      {"custom DNS list", nullptr, [](Settings& s) { s.dns.custom = {"8.8.8.8"}; }, false},
      {"engine", nullptr, [](Settings& s) { s.core = settings::EngineKind::mihomo; }, true},
      {"IP mode", nullptr, [](Settings& s) { s.ipMode = settings::IpMode::dual; }, true},
      {"service", nullptr, [](Settings& s) { s.useService = false; }, true},
      {"MTU in TUN mode", nullptr, [](Settings& s) { s.tunMtu = 1400; }, true},
      {"MTU in proxy mode", [](Settings& s) { s.mode = settings::ConnectionMode::system_proxy; },
       [](Settings& s) { s.tunMtu = 1400; }, false},
      {"kill switch", nullptr, [](Settings& s) { s.killSwitch = true; }, true},
      {"strict kill switch", nullptr, [](Settings& s) { s.strictKillSwitch = true; }, true},
      {"kill-switch exceptions", nullptr,
       [](Settings& s) { s.killSwitchExceptions = {settings::LanVpnKind::zerotier}; }, true},
      {"fragment from subscription", nullptr, [](Settings& s) { s.fragment.fromSubscription = false; }, true},
      {"custom fragment", nullptr, [](Settings& s) { s.fragment.custom = {"domain:a.example"}; }, true},
      {"interface only", nullptr,
       [](Settings& s) {
         // Five interface fields change at once and the answer must still be false, so if this
         // case fails, any one of them may be the cause.
         s.theme = "day";
         s.language = "en";
         s.favorites = {"x"};
         s.ping.timeoutMs = 1;
         s.notifications.dropped = false;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings old_settings = settings::default_settings();
    if (c.before) c.before(old_settings);
    // Cloned after the preparation step, so the two records differ only by the change under test.
    Settings new_settings = settings::clone_settings(old_settings);
    c.change(new_settings);
    EXPECT_EQ(settings_change::settings_need_restart(old_settings, new_settings), c.restart);
  }
}

// Without a hint the key is left out and not written as null, while an empty message is still
// written. Quotes in the message are escaped and Cyrillic letters stay as they are.
TEST(CommandError, SerializesHintOnlyWhenPresent) {
  EXPECT_EQ(command_error::serialize_command_error(
                command_error::error_from_texts(command_error::Code::local_unavailable, "")),
            R"({"code":"local_unavailable","message":""})");
  command_error::CommandError with_hint =
      command_error::error_with_message(command_error::Code::io, "диск \"C:\" полон");
  with_hint.hint = command_error::Hint::access_denied;
  EXPECT_EQ(command_error::serialize_command_error(with_hint),
            R"({"code":"io","message":"диск \"C:\" полон","hint":"access_denied"})");
}
