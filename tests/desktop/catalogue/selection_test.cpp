#include "desktop/catalogue/selection.hpp"

#include <gtest/gtest.h>

#include "desktop/state/settings_events.hpp"
#include "desktop/storage/settings_file.hpp"
#include "support/command_env.hpp"
#include "support/poison.hpp"

namespace {

struct Env : tests::CommandEnv {
  void set_status(state::ConnectionState status) { app->runtime->connection_status.write()->status = status; }
  void set_selected(std::optional<std::string> id) { app->settings.write()->selected = std::move(id); }
  settings::Settings stored() { return state::settings_snapshot(*app); }
  std::vector<std::string> settings_events() {
    std::vector<std::string> out;
    for (const auto& e : handle->events())
      if (e.name == "settings") out.push_back(e.payload);
    return out;
  }
  std::string disk() { return files.read_file(dir / "settings.json").value_or("<missing>"); }
};

json::Value id_arg(std::optional<std::string> id) {
  return id ? json::Value{{"id", *id}} : json::Value{{"id", nullptr}};
}

}  // namespace

TEST(SelectNode, RestartsOnlyAConnectionComingUpOrUpAndOnlyOnAChange) {
  using enum state::ConnectionState;
  struct Case {
    const char* name;
    state::ConnectionState status;
    std::optional<std::string> before, chosen;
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
    EXPECT_EQ(env.settings_events()[0], commands::settings_to_json(env.stored()));
    EXPECT_EQ(env.engine->starts(), std::vector<bool>(c.restarts, false)) << "restarts are not a person's request";
  }
}

TEST(SelectNode, AnAbsentIdMeansAutomaticChoice) {
  Env env;
  env.set_selected("n1");
  ASSERT_TRUE(env.call("select_node", json::Value::object()).has_value());
  EXPECT_FALSE(env.stored().selected);
}

TEST(SelectNode, TheRestartsFailureIsTheAnswerAndTheChoiceStays) {
  Env env;
  env.set_status(state::ConnectionState::connected);
  env.engine->start_answer = std::unexpected(commands::error_with_message("no_nodes", "none left"));
  auto answer = env.call("select_node", id_arg("n2"));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), R"({"code":"no_nodes","message":"none left"})");
  EXPECT_EQ(env.stored().selected, "n2");
  EXPECT_EQ(env.settings_events().size(), 1u);
}

TEST(SelectNode, FailuresChangeNothingAndPublishNothing) {
  {
    SCOPED_TRACE("a poisoned settings lock");
    Env env;
    test_support::fail_while_holding(env.app->settings);
    env.set_status(state::ConnectionState::connected);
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
    EXPECT_FALSE(env.stored().selected);
    EXPECT_TRUE(env.settings_events().empty());
  }
}

TEST(ToggleFavorite, AppendsThenRemovesAndAnswersTheRecord) {
  Env env;
  env.app->settings.write()->favorites = {"a", "b"};
  auto added = env.call("toggle_favorite", json::Value{{"id", "not-a-location"}});
  ASSERT_TRUE(added.has_value()) << added.error();
  EXPECT_EQ(env.stored().favorites, (std::vector<std::string>{"a", "b", "not-a-location"}));
  EXPECT_EQ(*added, commands::settings_to_json(env.stored()));
  ASSERT_EQ(env.settings_events().size(), 1u);
  EXPECT_EQ(env.settings_events()[0], *added);
  EXPECT_EQ(env.handle->run_main_thread(), 1) << "a tray rebuild is asked for";

  auto removed = env.call("toggle_favorite", json::Value{{"id", "a"}});
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(env.stored().favorites, (std::vector<std::string>{"b", "not-a-location"}));
  env.handle->run_main_thread();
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

TEST(PublishSettings, WithoutAStoredHandleNothingIsSent) {
  lib::AppHandleCell empty;
  state::publish_settings(settings::Settings{}, empty);  // must not fail
  Env env;
  state::publish_settings(env.stored(), env.handles);
  ASSERT_EQ(env.settings_events().size(), 1u);
  EXPECT_EQ(env.settings_events()[0], commands::settings_to_json(env.stored()));
}
