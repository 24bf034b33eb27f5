/*
 * Tests the get_snapshot command, which answers with the application's state, the facts about the
 * machine and the cached data in one JSON object. A test changes the state through env.app,
 * registers fakes with the handle or writes a file, then calls the command and looks at the keys
 * concerned. Several tests also poison a lock by failing while it is held, and expect that part to
 * fall back to its empty or default form while the call still succeeds. The last test writes feed
 * items straight to JSON without the command.
 */
#include "desktop/commands/snapshot.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "desktop/commands/builtin_commands.hpp"
#include "desktop/commands/utility_commands.hpp"
#include "desktop/model/app_info.hpp"
#include "desktop/state/status_feed_cache.hpp"
#include "fakes/recording_system_services.hpp"
#include "fakes/scripted_command_neighbours.hpp"
#include "fakes/scripted_service_calls.hpp"
#include "platform/shell/autostart.hpp"
#include "support/command_env.hpp"
#include "support/poison.hpp"

namespace {

using Ordered = nlohmann::ordered_json;

// Answers the query with whatever a test has stored, an error included. Switching it on or off
// succeeds but leaves that answer as it is.
struct FixedAutostart : platform::Autostart {
  std::expected<bool, platform::ShellError> answer = false;
  std::expected<void, platform::ShellError> enable() override { return {}; }
  std::expected<void, platform::ShellError> disable() override { return {}; }
  std::expected<bool, platform::ShellError> is_enabled() const override { return answer; }
};

class Snapshot : public ::testing::Test {
 protected:
  tests::CommandEnv env;

  // The ordered type keeps members as they were written, where nlohmann's plain json type would
  // sort them by name; the check of the key order depends on this. A refused call is recorded as a
  // failure and gives an empty object.
  Ordered snapshot() {
    const invoke::Answer answer = env.call("get_snapshot", json::Value::object());
    if (!answer) {
      ADD_FAILURE() << answer.error();
      return Ordered::object();
    }
    return Ordered::parse(*answer);
  }
  // Creates the folder first, as an output stream does not. The stream is a temporary and closes
  // at the end of its statement, so the text is in the file before the next snapshot reads it.
  void write_file(const std::string& name, std::string_view text) {
    std::filesystem::create_directories((env.dir / name).parent_path());
    std::ofstream(env.dir / name) << text;
  }
};

// With nothing loaded, each key still has to be there, holding null, an empty list, an empty
// object, false or its default record.
TEST_F(Snapshot, FreshDataFolderGivesEveryKeyInOrderWithItsEmptyForm) {
  const Ordered s = snapshot();
  ASSERT_EQ(s.size(), 19u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : s.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"settings", "profile", "subscriptions", "connection", "pings", "pinging",
                                            "elevated", "adminRelaunch", "autostart", "coresOk", "version", "build",
                                            "whatsNew", "update", "statusFeed", "tv", "dnsPresets", "pingHistory",
                                            "service"}));
  // The expected text comes from the application's own writer, so a changed default setting does
  // not need a change here.
  std::string settings;
  settings::write_settings_json(settings::Settings{}, settings);
  EXPECT_EQ(s["settings"], Ordered::parse(settings));
  EXPECT_TRUE(s["profile"].is_null());
  EXPECT_EQ(s["subscriptions"], Ordered::array());
  EXPECT_EQ(s["connection"],
            Ordered::parse(connection_status::serialize_connection_status(connection_status::ConnectionStatus{})));
  EXPECT_EQ(s["pings"], Ordered::object());
  EXPECT_EQ(s["pinging"], Ordered::array());
  // The first four get true values from fakes and files in the next test; tv is only checked here.
  for (const char* probe : {"elevated", "adminRelaunch", "autostart", "coresOk", "tv"})
    EXPECT_EQ(s[probe], false) << probe;
  EXPECT_EQ(s["version"], Q58_VERSION);
  EXPECT_EQ(s["build"], app_info::build_id());
  EXPECT_TRUE(s["whatsNew"].is_null());
  EXPECT_TRUE(s["update"].is_null());
  EXPECT_EQ(s["statusFeed"], Ordered::array());
  EXPECT_EQ(s["pingHistory"], Ordered::object());
  // Comparing the dumped text fixes the order of the two members as well as their values.
  EXPECT_EQ(s["service"].dump(), R"({"installed":false,"running":false})");

  // Stops here on a wrong count, since the lines below take the first row. The number has to
  // follow when a preset is added or removed.
  ASSERT_EQ(s["dnsPresets"].size(), 41u);
  // The 22 characters are the opening brace and the whole id member, so this checks both which
  // preset leads the list and that its id comes first.
  EXPECT_EQ(s["dnsPresets"][0].dump().substr(0, 22), R"({"id":"cloudflare-doh")");
  std::vector<std::string> row_keys;
  for (const auto& [key, value] : s["dnsPresets"][0].items()) row_keys.push_back(key);
  EXPECT_EQ(row_keys, (std::vector<std::string>{"id", "name", "address", "role", "note"}));
  EXPECT_EQ(s["dnsPresets"][0]["role"], "remote");
  EXPECT_TRUE(s["dnsPresets"][0]["note"].is_null());
  // Applies to all the rows: the role is one of two words, and the note is text or null.
  for (const auto& row : s["dnsPresets"]) {
    EXPECT_TRUE(row["role"] == "remote" || row["role"] == "direct") << row.dump();
    EXPECT_TRUE(row["note"].is_null() || row["note"].is_string()) << row.dump();
  }
}

// Shows how adminRelaunch is derived: it needs a limited token and a process that is not elevated.
// The first case, limited and not elevated, gives true; limited but elevated gives false, and so
// does a full token.
TEST_F(Snapshot, ProbeGathersTheMachineFacts) {
  struct Case {
    std::string_view name;
    bool elevated;
    bool limited;
    // May hold an error, which the snapshot reports as false instead of failing.
    std::expected<bool, platform::ShellError> autostart;
    bool xray_present;
    bool installed;
    bool running;
    std::string_view expected;  // elevated, adminRelaunch, autostart, coresOk, then the service
  } cases[] = {
      {"limited token, not elevated", false, true, true, true, true, true,
       R"(false,true,true,true|{"installed":true,"running":true})"},
      // Only a process without rights has anything to gain from a relaunch.
      {"elevated", true, true, false, false, true, false,
       R"(true,false,false,false|{"installed":true,"running":false})"},
      {"full token", false, false, false, false, false, false,
       R"(false,false,false,false|{"installed":false,"running":false})"},
      {"autostart query fails", false, false, std::unexpected(platform::ShellError{"denied"}), true, false, false,
       R"(false,false,false,true|{"installed":false,"running":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment for each case, so the fakes and the core file of one case cannot show up
    // in the next.
    tests::CommandEnv local;
    auto probes = std::make_shared<fakes::ScriptedProbes>();
    // The lambdas refer to the case by reference, which outlives them: the local environment ends
    // with the loop's turn and the cases only after the loop.
    probes->on_elevated = [&c] { return c.elevated; };
    probes->on_token_is_limited = [&c] { return c.limited; };
    (void)local.handle->manage<measurements::MachineProbes>(probes);
    auto autostart = std::make_shared<FixedAutostart>();
    autostart->answer = c.autostart;
    auto system = std::make_shared<fakes::RecordingSystemServices>();
    system->autostart_facility = autostart;
    (void)local.handle->manage<commands::SystemServices>(system);
    auto calls = std::make_shared<fakes::ScriptedServiceCalls>();
    calls->installed = [&c] { return c.installed; };
    calls->running = [&c] { return c.running; };
    (void)local.handle->manage<service_client::ServiceCalls>(calls);
    // The file holds a single letter and is no program, yet coresOk is expected to be true: its
    // presence is what counts.
    if (c.xray_present) {
      std::filesystem::create_directories(local.app->cores_dir);
      std::ofstream(engine::xray_exe_path(local.app->cores_dir)) << "x";
    }
    const auto answer = local.call("get_snapshot", json::Value::object());
    ASSERT_TRUE(answer);
    const Ordered s = Ordered::parse(*answer);
    // Joins the facts into one string in the order of the expected text, so a mismatch shows them
    // all together.
    const std::string got = s["elevated"].dump() + "," + s["adminRelaunch"].dump() + "," + s["autostart"].dump() + "," +
                            s["coresOk"].dump() + "|" + s["service"].dump();
    EXPECT_EQ(got, c.expected);
  }
}

// The service calls and the core file are set up to give true. The false values therefore come
// from the one probe that throws, which takes the other facts down with it.
TEST_F(Snapshot, FailingProbeMakesEveryProbeFactFalse) {
  auto probes = std::make_shared<fakes::ScriptedProbes>();
  probes->on_elevated = []() -> bool { throw std::runtime_error("probe broke"); };
  (void)env.handle->manage<measurements::MachineProbes>(probes);
  auto calls = std::make_shared<fakes::ScriptedServiceCalls>();
  calls->installed = [] { return true; };
  calls->running = [] { return true; };
  (void)env.handle->manage<service_client::ServiceCalls>(calls);
  std::filesystem::create_directories(env.app->cores_dir);
  std::ofstream(engine::xray_exe_path(env.app->cores_dir)) << "x";

  const Ordered s = snapshot();
  for (const char* probe : {"elevated", "adminRelaunch", "autostart", "coresOk"}) EXPECT_EQ(s[probe], false) << probe;
  EXPECT_EQ(s["service"].dump(), R"({"installed":false,"running":false})");
  EXPECT_EQ(s["version"], Q58_VERSION);  // and the rest still answers
}

TEST_F(Snapshot, WhatsNewOnlyForThisVersion) {
  // The raw literals are closed and opened again around the Q58_VERSION macro, and the compiler
  // joins the pieces. If the version were 1.2.3, the first file would read
  // {"version":"1.2.3","notes":"n"}.
  struct Case {
    std::string_view name;
    // No value means that no file is written for the case.
    std::optional<std::string_view> file;
    std::string_view expected;
  } cases[] = {
      {"current version", R"({"version":")" Q58_VERSION R"(","notes":"n"})",
       R"({"version":")" Q58_VERSION R"(","notes":"n"})"},
      {"with a code", R"({"version":")" Q58_VERSION R"(","notes":"n","code":7})",
       R"({"version":")" Q58_VERSION R"(","notes":"n","code":7})"},
      {"older version", R"({"version":"0.3.9","notes":"n"})", "null"},
      {"invalid JSON", R"({"version":")" Q58_VERSION R"(",)", "null"},
      {"not the record", R"([")" Q58_VERSION R"("])", "null"},
      {"missing", std::nullopt, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed for the missing case above all, which would otherwise find the file of the case
    // before. Removing a file that is not there does nothing.
    std::filesystem::remove(env.dir / "whats-new.json");
    if (c.file) write_file("whats-new.json", *c.file);
    // The environment stays the same through the loop, so the file has to be read again for each
    // snapshot. Damaged or foreign JSON gives null, not an error.
    EXPECT_EQ(snapshot()["whatsNew"].dump(), c.expected);
  }
}

// Only three members leave the pending update: the version, the notes and the date, which is taken
// from pub_date in the raw manifest. The installer's address is not passed on, and notes made of
// white space alone become null.
TEST_F(Snapshot, PendingUpdateIsWrittenAsUpdateInfo) {
  auto updater = std::make_shared<updater::UpdaterState>();
  (void)env.handle->manage(updater);
  EXPECT_TRUE(snapshot()["update"].is_null());  // registered, nothing pending

  *updater->pending.lock() = updater::PendingUpdate{.version = "0.4.0",
                                                    .notes = " \n\t ",
                                                    .raw_manifest = json::Value{{"pub_date", "2026-12-01"}},
                                                    .installer_url = "https://dl.example/q58.exe",
                                                    .route = std::nullopt};
  EXPECT_EQ(snapshot()["update"].dump(), R"({"version":"0.4.0","notes":null,"date":"2026-12-01"})");

  // The update is still stored, but behind a poisoned lock it counts as none.
  test_support::fail_while_holding(updater->pending);
  EXPECT_TRUE(snapshot()["update"].is_null());
}

TEST_F(Snapshot, PingsInFlightAndHistoryKeepTheirForms) {
  // A location without a value keeps its key and is written as null, so it stays distinct from one
  // that has no entry.
  env.app->ping_results.write()->insert({{"a", 41}, {"b", std::nullopt}});
  // Only the key is shown, as a list of ids; the number beside it stays inside.
  env.app->pings_in_flight.lock()->insert({"c", 1});
  env.app->ping_history.write()->insert({{"a", {10, std::nullopt, 41}}, {"b", {}}});
  const Ordered s = snapshot();
  EXPECT_EQ(s["pings"].dump(), R"({"a":41,"b":null})");
  EXPECT_EQ(s["pinging"].dump(), R"(["c"])");
  EXPECT_EQ(s["pingHistory"].dump(), R"({"a":[10,null,41],"b":[]})");

  // Both maps still hold their data, yet each is expected to come out as an empty object.
  test_support::fail_while_holding(env.app->ping_history);
  test_support::fail_while_holding(env.app->ping_results);
  const Ordered poisoned = snapshot();
  EXPECT_EQ(poisoned["pingHistory"].dump(), "{}");
  EXPECT_EQ(poisoned["pings"].dump(), "{}");
}

TEST_F(Snapshot, PoisonedSettingsGiveTheDefaults) {
  // Set before the poisoning, so that there is a stored value that has to give way to the
  // defaults.
  env.app->settings.write()->language = "en";
  test_support::fail_while_holding(env.app->settings);
  std::string defaults;
  settings::write_settings_json(settings::Settings{}, defaults);
  EXPECT_EQ(snapshot()["settings"], Ordered::parse(defaults));
}

// Only the exact text "en" selects English. Other spellings, such as "EN" or "en-US", and an empty
// language fall back to the Russian text.
TEST_F(Snapshot, FeedItemsFollowTheLanguage) {
  auto cache = std::make_shared<state::FeedCache>();
  (void)env.handle->manage(cache);
  EXPECT_EQ(snapshot()["statusFeed"].dump(), "[]");  // nothing fetched yet

  *state::lock_feed_cache(*cache) = R"({"items":[{"id":"a","text":{"ru":"Работы","en":"Maintenance"}}]})";
  struct Case {
    std::string_view language;
    std::string_view text;
  } cases[] = {{"en", "Maintenance"}, {"ru", "Работы"}, {"EN", "Работы"}, {"en-US", "Работы"}, {"", "Работы"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    // The cached feed is not touched between the cases: it holds both languages, and the text is
    // chosen while the snapshot is built, so a change of language needs no new fetch.
    env.app->settings.write()->language = std::string(c.language);
    const Ordered feed = snapshot()["statusFeed"];
    ASSERT_EQ(feed.size(), 1u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : feed[0].items()) keys.push_back(key);
    // The cached item has neither a level nor a link, but both keys have to be present in the
    // answer.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "level", "text", "link"}));
    EXPECT_EQ(feed[0]["text"], c.text);
    EXPECT_TRUE(feed[0]["link"].is_null());
  }

  *state::lock_feed_cache(*cache) = "not a feed";
  // Text that is not JSON gives an empty list and does not fail the snapshot.
  EXPECT_EQ(snapshot()["statusFeed"].dump(), "[]");
  // The cache is then read directly, without the command, and a poisoned lock gives no items.
  test_support::fail_while_holding(cache->text);
  EXPECT_EQ(state::current_items(*cache, env.app.get(), 0), std::vector<status_feed::FeedItem>{});
}

TEST_F(Snapshot, LoadedProfileAndStoredKeysAppear) {
  // The active key lives in the settings and the registry holds the others. As the two addresses
  // differ, the answer has to list two subscriptions.
  env.app->settings.write()->subscriptionUrl = "https://sub.q58vpn.com/a";
  env.app->registry.lock()->push_back(
      {.url = "https://sub.q58vpn.com/b", .name = "Home", .selected = std::nullopt, .profile = std::nullopt});
  {
    // The inner block ends the write access before the snapshot is taken, which reads the same
    // profile.
    auto profile = env.app->profile.write();
    Node node;
    node.id = "n1";
    node.name = "Frankfurt";
    profile->nodes.push_back(std::move(node));
    profile->fetchedAt = 1'000;
  }
  const Ordered s = snapshot();
  json::Writer view;
  // Uses the application's own serializer for the expected text, so this checks that the snapshot
  // carries the same view and not how that view is written.
  state::serialize_profile_view(view, *state::profile_view_snapshot(*env.app));
  EXPECT_EQ(s["profile"], Ordered::parse(view.text()));
  // The active key the registry lacks comes first.
  ASSERT_EQ(s["subscriptions"].size(), 2u);
  EXPECT_EQ(s["subscriptions"][0]["active"], true);
  EXPECT_EQ(s["subscriptions"][1]["name"], "Home");
}

// The overload that takes the handle looks up the cache itself. Without one it gives an empty
// list, so callers need no check of their own.
TEST_F(Snapshot, CurrentItemsThroughTheHandleNeedTheCache) {
  EXPECT_TRUE(state::current_items(*env.handle).empty());  // no cache registered
  auto cache = std::make_shared<state::FeedCache>();
  *state::lock_feed_cache(*cache) = R"({"items":[{"id":"a","text":{"ru":"Работы","en":"Maintenance"}}]})";
  (void)env.handle->manage(cache);
  // The language is read from the settings behind the handle, as the caller passes none.
  env.app->settings.write()->language = "en";
  const auto items = state::current_items(*env.handle);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].text, "Maintenance");
}

// An absent link is written as null and not left out, so each item has the same four members. The
// quotes in the second text check the escaping.
TEST(FeedItemsJson, WritesTheLinkOrNull) {
  json::Writer out;
  state::write_feed_items_json(out, {{.id = "a", .level = "warn", .text = "t", .link = "https://q58vpn.com/x"},
                                     {.id = "b", .level = "info", .text = "\"u\"", .link = std::nullopt}});
  EXPECT_EQ(out.text(), R"([{"id":"a","level":"warn","text":"t","link":"https://q58vpn.com/x"},)"
                        R"({"id":"b","level":"info","text":"\"u\"","link":null}])");
}

}  // namespace
