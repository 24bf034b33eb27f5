/*
 * Exercises the choice of a node and the toggling of favourites, both as commands sent by name and
 * as direct calls on the stored settings. A test builds an Env, seeds settings or connection
 * status through its setters, acts, then compares the answer, the settings in memory, the file on
 * disk and the events recorded by the app handle. The setters write state directly, so they add no
 * event and no file, and what a test finds there came from the action under test. Faults are
 * injected as a poisoned lock or a failing file operation.
 */
#include "desktop/catalogue/selection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/base/json/reader.hpp"
#include "desktop/state/settings_events.hpp"
#include "desktop/storage/settings_file.hpp"
#include "support/command_env.hpp"
#include "support/poison.hpp"
#include "support/stop_unless.hpp"

namespace {

struct Env : tests::CommandEnv {
  void set_status(connection_status::ConnectionState status) {
    app->runtime->connection_status.write()->status = status;
  }
  void set_selected(std::optional<std::string> id) { app->settings.write()->selected = std::move(id); }
  void store_settings(const settings::Settings& s) { *app->settings.write() = s; }
  settings::Settings stored() { return state::settings_snapshot(*app); }
  // Keeps the recorded order and drops events of other names, so a test can count settings events
  // without regard to anything else the handle recorded.
  std::vector<std::string> settings_events() {
    std::vector<std::string> out;
    for (const auto& e : handle->events())
      if (e.name == "settings") out.push_back(e.payload);
    return out;
  }
  // The marker stands for a file that could not be read, which lets a test tell "never written"
  // from real content.
  std::string disk() { return files.read_file(dir / "settings.json").value_or("<missing>"); }
};

json::Value parse(std::string_view text) { return json::parse_value(text).value(); }

// No id becomes an explicit null member, which is a different request from an object without the
// member. Both have to end in automatic choice.
json::Value id_arg(std::optional<std::string> id) {
  return id ? json::Value{{"id", *id}} : json::Value{{"id", nullptr}};
}

}  // namespace

// A restart needs two things at once: a changed choice, and a status of connecting or connected.
// Saving and publishing need neither, so the checks on the file and the event are the same for
// every row.
TEST(SelectNode, RestartsOnlyAConnectionComingUpOrUpAndOnlyOnAChange) {
  using enum connection_status::ConnectionState;
  struct Case {
    const char* name;
    connection_status::ConnectionState status;
    std::optional<std::string> before, chosen;
    // Engine starts expected from the one command: 1 for a changed id on a live connection,
    // otherwise 0.
    std::size_t restarts;
  };
  const Case cases[] = {
      {"the same id while connected", connected, "n1", "n1", 0},
      {"automatic choice while connected to a chosen one", connected, "n1", std::nullopt, 1},
      {"another id while connecting", connecting, "n1", "n2", 1},
      {"automatic twice counts as unchanged", connected, std::nullopt, std::nullopt, 0},
      {"while disconnected", disconnected, "n1", "n2", 0},
      {"while disconnecting", disconnecting, "n1", "n2", 0},
      {"after an error", error, "n1", "n2", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    env.set_selected(c.before);
    env.set_status(c.status);
    auto answer = env.call("select_node", id_arg(c.chosen));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, "null");
    EXPECT_EQ(env.stored().selected, c.chosen);
    EXPECT_NE(env.disk(), "<missing>") << "the choice is written even when it did not change";
    ASSERT_EQ(env.settings_events().size(), 1u);
    EXPECT_EQ(env.settings_events()[0], state::settings_to_json(env.stored()));
    // One comparison covers both the count and the flag: one restart must give {false}, none must
    // give an empty vector, and a start flagged true fails even if the count is right.
    EXPECT_EQ(env.engine->starts(), std::vector<bool>(c.restarts, false)) << "restarts are not a person's request";
  }
}

TEST(SelectNode, AnAbsentIdMeansAutomaticChoice) {
  Env env;
  // Seeded so that the empty result below is a real change and not just the default.
  env.set_selected("n1");
  ASSERT_TRUE(env.call("select_node", json::Value::object()).has_value());
  EXPECT_FALSE(env.stored().selected);
}

TEST(SelectNode, TheRestartsFailureIsTheAnswerAndTheChoiceStays) {
  Env env;
  // Connected, with a new id, is a combination that leads to a restart, so the scripted start
  // failure below is reached.
  env.set_status(connection_status::ConnectionState::connected);
  env.engine->start_answer =
      std::unexpected(command_error::error_with_message(command_error::Code::no_nodes, "none left"));
  auto answer = env.call("select_node", id_arg("n2"));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), R"({"code":"no_nodes","message":"none left"})");
  // The choice is saved and published although the restart failed. The error tells the caller
  // about the connection, not about the saved setting.
  EXPECT_EQ(env.stored().selected, "n2");
  EXPECT_EQ(env.settings_events().size(), 1u);
}

TEST(SelectNode, FailuresChangeNothingAndPublishNothing) {
  {
    SCOPED_TRACE("a poisoned settings lock");
    Env env;
    // Poisoned after Env is built and before the call. From here on the test reads events and
    // engine starts but not the settings, which sit behind the poisoned lock.
    test_support::fail_while_holding(env.app->settings);
    // With this status a new id would normally restart the engine, so the empty list of starts
    // below shows that the failure came first.
    env.set_status(connection_status::ConnectionState::connected);
    auto answer = env.call("select_node", id_arg("n2"));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), R"({"code":"internal","message":"settings lock"})");
    EXPECT_TRUE(env.settings_events().empty());
    EXPECT_TRUE(env.engine->starts().empty());
  }
  {
    SCOPED_TRACE("settings.json cannot be written");
    Env env;
    env.files.fail_open = std::make_error_code(std::errc::permission_denied);
    auto answer = env.call("select_node", id_arg("n2"));
    ASSERT_FALSE(answer.has_value());
    EXPECT_NE(answer.error().find(R"("code":"io")"), std::string::npos) << answer.error();
    // A failed write must not leave the new id in memory, or the program would run with a choice
    // that is lost at the next start.
    EXPECT_FALSE(env.stored().selected);
    EXPECT_TRUE(env.settings_events().empty());
  }
}

TEST(ToggleFavorite, AppendsThenRemovesAndAnswersTheRecord) {
  Env env;
  env.app->settings.write()->favorites = {"a", "b"};
  // The id names no known location on purpose: favourites are kept as given, without a check
  // against the catalogue.
  auto added = env.call("toggle_favorite", json::Value{{"id", "not-a-location"}});
  ASSERT_TRUE(added.has_value()) << added.error();
  EXPECT_EQ(env.stored().favorites, (std::vector<std::string>{"a", "b", "not-a-location"}));
  EXPECT_EQ(*added, state::settings_to_json(env.stored()));
  ASSERT_EQ(env.settings_events().size(), 1u);
  EXPECT_EQ(env.settings_events()[0], *added);
  EXPECT_EQ(env.handle->run_main_thread(), 1) << "a tray rebuild is asked for";

  auto removed = env.call("toggle_favorite", json::Value{{"id", "a"}});
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(env.stored().favorites, (std::vector<std::string>{"b", "not-a-location"}));
  env.handle->run_main_thread();
  // The count runs over both toggles, so 2 means one rebuild for the addition and one for the
  // removal. The queued main-thread work has to be run before it is read.
  EXPECT_EQ(env.handle->tray_rebuilds(), 2);
}

TEST(ToggleFavorite, APoisonedSettingsLockAnswersInternal) {
  Env env;
  test_support::fail_while_holding(env.app->settings);
  auto answer = env.call("toggle_favorite", json::Value{{"id", "a"}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), R"({"code":"internal","message":"settings lock"})");
  EXPECT_TRUE(env.settings_events().empty());
}

// Works on the list without the command layer. Comparison is exact: "X" and "x " do not match "x",
// so it is appended. With {"x", "a", "x"} one toggle takes out the front entry and leaves {"a",
// "x"}.
TEST(ToggleFavorite, AppendsRemovesTheFirstOccurrenceAndSaves) {
  struct Case {
    std::string_view name;
    std::vector<std::string> before;
    std::vector<std::string> after;
  } cases[] = {
      {"absent: appended", {"a", "b"}, {"a", "b", "x"}},
      {"present: removed", {"a", "x", "b"}, {"a", "b"}},
      {"twice: the first goes", {"x", "a", "x"}, {"a", "x"}},
      {"no byte-for-byte match", {"X", "x "}, {"X", "x ", "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    settings::Settings stored = settings::default_settings();
    stored.favorites = c.before;
    env.store_settings(stored);
    auto saved = catalogue::toggle_favorite_in_settings("x", *env.app, env.store);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->favorites, c.after);
    EXPECT_EQ(env.stored().favorites, c.after);
    EXPECT_EQ(parse(env.disk())["favorites"], json::Value(c.after));
  }
}

TEST(ToggleFavorite, TwiceRestoresTheList) {
  Env env;
  ASSERT_TRUE(catalogue::toggle_favorite_in_settings("n1", *env.app, env.store).has_value());
  EXPECT_EQ(env.stored().favorites, std::vector<std::string>{"n1"});
  ASSERT_TRUE(catalogue::toggle_favorite_in_settings("n1", *env.app, env.store).has_value());
  EXPECT_TRUE(env.stored().favorites.empty());
}

TEST(ToggleFavorite, FailuresLeaveTheFavouritesAlone) {
  Env env;
  // The rename is the step that puts the new file in place, so failing it tests a save that gets
  // most of the way and still must not count.
  env.files.fail_rename = std::make_error_code(std::errc::read_only_file_system);
  auto saved = catalogue::toggle_favorite_in_settings("n1", *env.app, env.store);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().code, command_error::Code::io);
  EXPECT_TRUE(env.stored().favorites.empty());

  // The file fault is lifted first, so the second error can come from the lock alone.
  env.files.fail_rename.reset();
  test_support::fail_while_holding(env.app->settings);
  EXPECT_EQ(catalogue::toggle_favorite_in_settings("n1", *env.app, env.store).error(),
            command_error::error_from_texts(command_error::Code::internal, "settings lock"));
  EXPECT_EQ(env.disk(), "<missing>");
}

// Each toggle reads the list, changes it and writes it back. If two could overlap, both might
// start from the same list and one id would be lost, giving fewer than 50.
TEST(ToggleFavorite, ParallelTogglesOfDistinctIdsAreAllKept) {
  Env env;
  std::vector<std::future<runtime::BlockingResult<bool>>> toggles;
  for (int i = 0; i < 50; ++i) {
    toggles.push_back(boost::asio::co_spawn(
        env.rt.executor(),
        [](Env& env, std::string id) -> runtime::Task<runtime::BlockingResult<bool>> {
          // The id is copied into the job because the job runs on another thread. Env goes by
          // reference and outlives the jobs, since the futures are waited for below.
          auto toggle = runtime::run_blocking(env.rt, [&env, id] {
            return catalogue::toggle_favorite_in_settings(id, *env.app, env.store).has_value();
          });
          co_return co_await std::move(toggle);
        }(env, "node-" + std::to_string(i)),
        boost::asio::use_future));
  }
  for (auto& t : toggles) EXPECT_EQ(test_support::get_within(std::move(t)), true);
  auto kept = env.stored().favorites;
  EXPECT_EQ(kept.size(), 50u);
  // Completion order is not fixed, so the list is sorted first; std::unique then returns the end
  // exactly when no two entries are equal.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(std::unique(kept.begin(), kept.end()), kept.end());
  // The file must hold the full list too, which fails if an older list is written to disk after a
  // newer one.
  EXPECT_EQ(parse(env.disk())["favorites"].size(), 50u);
}

TEST(PublishSettings, WithoutAStoredHandleNothingIsSent) {
  lib::AppHandleCell empty;
  state::publish_settings(settings::Settings{}, empty);  // must not fail
  Env env;
  state::publish_settings(env.stored(), env.handles);
  ASSERT_EQ(env.settings_events().size(), 1u);
  EXPECT_EQ(env.settings_events()[0], state::settings_to_json(env.stored()));
}
