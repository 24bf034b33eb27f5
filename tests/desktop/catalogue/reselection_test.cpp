/*
 * Runs the reselection that follows a change of the location list against an in-memory app state,
 * and checks the three places where its result shows: the selected id, the log and settings.json.
 * Each test puts a selection and an old node list into a new Env, calls the function with the new
 * list, then compares those results. The old list matters because the selection is only an id: the
 * name, country, section and balancer used for matching come from the old node. The tests cover
 * replacement, cases left untouched, the order in which old lists are searched, a poisoned profile
 * and a failed write.
 */
#include "desktop/catalogue/reselection.hpp"

#include <gtest/gtest.h>

#include "desktop/state/app_state.hpp"
#include "desktop/storage/settings_file.hpp"
#include "support/command_env.hpp"
#include "support/poison.hpp"

namespace {

Node place(std::string id, std::string name, std::optional<std::string> country = std::nullopt,
           std::optional<std::string> section = std::nullopt, bool balancer = false) {
  Node n;
  n.id = std::move(id);
  n.name = std::move(name);
  n.country = std::move(country);
  n.section = std::move(section);
  // A default Balancer is enough, since the cases depend on whether one is present and not on its
  // contents.
  if (balancer) n.balancer = Balancer{};
  return n;
}

struct Env : tests::CommandEnv {
  std::vector<std::string> log_texts() {
    std::vector<std::string> out;
    for (const auto& e : *app->runtime->log_ring.lock()) out.push_back(e.text);
    return out;
  }
};

}  // namespace

// The cases fix the order of preference: name with country and section, then name with country,
// then country with equal balancer presence, then the first node of that country. Two absent
// countries do not match: old "Paris" and new "Nice" both lack one, and the result is still no
// replacement.
TEST(Reselection, PicksTheClosestLocationOfTheNewList) {
  struct Case {
    std::string_view name;
    Node old;
    std::vector<Node> fresh;
    // Equal to the old id when nothing matches: the stale id stays selected and the log announces
    // an automatic choice.
    std::optional<std::string> selected_after;
    std::string log;
  };
  const Case cases[] = {
      {"renumbered, same name, country and section",
       place("1", "Paris", "FR", "Europe"),
       {place("a", "Paris", "FR", "Other"), place("b", "Paris", "FR", "Europe")},
       "b",
       "Подписка: локации «Paris» больше нет, выбрана «Paris» (та же по названию)"},
      {"same name and country in another section",
       place("1", "Paris", "FR", "Europe"),
       {place("a", "Lyon", "FR"), place("b", "Paris", "FR", "Other")},
       "b",
       "Подписка: локации «Paris» больше нет, выбрана «Paris» (та же по названию)"},
      {"same name in another country is no match",
       place("1", "Paris", "FR"),
       {place("a", "Paris", "US"), place("b", "Lyon", "FR")},
       "b",
       "Подписка: локации «Paris» больше нет, выбрана «Lyon» (та же страна)"},
      {"same country, the same balancer presence first",
       place("1", "Paris", "FR", std::nullopt, true),
       {place("a", "Lyon", "FR"), place("b", "Nice", "FR", std::nullopt, true)},
       "b",
       "Подписка: локации «Paris» больше нет, выбрана «Nice» (та же страна)"},
      {"same country, else the first of the country",
       place("1", "Paris", "FR"),
       {place("x", "Berlin", "DE"), place("a", "Lyon", "FR", std::nullopt, true),
        place("b", "Nice", "FR", std::nullopt, true)},
       "a",
       "Подписка: локации «Paris» больше нет, выбрана «Lyon» (та же страна)"},
      {"no country and no name match",
       place("1", "Paris"),
       {place("a", "Lyon", "FR"), place("b", "Nice")},
       "1",
       "Подписка: локации «Paris» больше нет, будет автовыбор"},
      {"names compare by bytes",
       place("1", "Paris"),
       {place("a", "paris")},
       "1",
       "Подписка: локации «Paris» больше нет, будет автовыбор"},
      {"an empty new list",
       place("1", "Paris", "FR"),
       {},
       "1",
       "Подписка: локации «Paris» больше нет, будет автовыбор"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    env.app->settings.write()->selected = c.old.id;
    env.app->profile.write()->nodes = {c.old};
    // A failed ASSERT leaves the whole test, so later cases do not run; a failed EXPECT lets them
    // continue.
    ASSERT_TRUE(catalogue::reselect_vanished_location(*env.app, env.store, c.fresh, nullptr));
    EXPECT_EQ(env.app->settings.read()->selected, c.selected_after);
    EXPECT_EQ(env.log_texts(), std::vector<std::string>{c.log});
    // The file is expected only when the selection moves. From "1" to "b" it must exist and load
    // back as "b"; from "1" to "1" it must be absent, although a log line was written.
    const bool written = c.selected_after != c.old.id;
    EXPECT_EQ(std::filesystem::exists(env.dir / "settings.json"), written);
    if (written) {
      EXPECT_EQ(storage::load_settings_file(env.store, env.dir / "settings.json").settings.selected, c.selected_after);
    }
  }
}

TEST(Reselection, LeavesTheSelectionAloneWithoutAWord) {
  struct Case {
    std::string_view name;
    std::optional<std::string> selected;
    std::vector<Node> memory;
    std::vector<Node> fresh;
  };
  // The new list holds a node with the same name and country, so without the local flag this one
  // would be a candidate for replacement.
  Node local = place("wg", "Home", "FR");
  local.local = true;
  const Case cases[] = {
      {"automatic choice", std::nullopt, {place("1", "Paris", "FR")}, {place("2", "Paris", "FR")}},
      {"still present", "1", {place("1", "Paris", "FR")}, {place("1", "Paris renamed", "FR")}},
      {"a local configuration", "wg", {local}, {place("2", "Home", "FR")}},
      {"an unknown location", "gone", {place("1", "Paris", "FR")}, {place("2", "Paris", "FR")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    env.app->settings.write()->selected = c.selected;
    env.app->profile.write()->nodes = c.memory;
    ASSERT_TRUE(catalogue::reselect_vanished_location(*env.app, env.store, c.fresh, nullptr));
    EXPECT_EQ(env.app->settings.read()->selected, c.selected);
    EXPECT_TRUE(env.log_texts().empty());
    EXPECT_FALSE(std::filesystem::exists(env.dir / "settings.json"));
  }
}

TEST(Reselection, TheGivenOldListComesBeforeTheProfileInMemory) {
  Env env;
  env.app->settings.write()->selected = "1";
  // Both lists know id "1" but in different countries, so the outcome shows which was used: "b"
  // (FR) means the given list, "a" (DE) would mean memory.
  env.app->profile.write()->nodes = {place("1", "Memory", "DE")};
  const std::vector<Node> parked = {place("1", "Parked", "FR")};
  ASSERT_TRUE(catalogue::reselect_vanished_location(*env.app, env.store,
                                                    {place("a", "Berlin", "DE"), place("b", "Lyon", "FR")}, &parked));
  EXPECT_EQ(env.app->settings.read()->selected, "b");
  // An old list without the node falls back to memory.
  env.app->settings.write()->selected = "2";
  env.app->profile.write()->nodes = {place("2", "Memory", "DE")};
  ASSERT_TRUE(catalogue::reselect_vanished_location(*env.app, env.store, {place("a", "Berlin", "DE")}, &parked));
  EXPECT_EQ(env.app->settings.read()->selected, "a");
}

TEST(Reselection, APoisonedProfileFindsNoOldNode) {
  Env env;
  env.app->settings.write()->selected = "1";
  env.app->profile.write()->nodes = {place("1", "Paris", "FR")};
  // Comes after the setup, which needs the profile still writable. The new list has a perfect
  // match for "Paris", so an unchanged selection shows that the old node was not found; the call
  // still reports success.
  test_support::fail_while_holding(env.app->profile);
  ASSERT_TRUE(catalogue::reselect_vanished_location(*env.app, env.store, {place("2", "Paris", "FR")}, nullptr));
  EXPECT_EQ(env.app->settings.read()->selected, "1");
  EXPECT_TRUE(env.log_texts().empty());
}

TEST(Reselection, AFailedSettingsWriteIsTheAnswerAndNothingIsLogged) {
  Env env;
  env.app->settings.write()->selected = "1";
  env.app->profile.write()->nodes = {place("1", "Paris", "FR")};
  env.files.fail_open = std::make_error_code(std::errc::permission_denied);
  const auto done = catalogue::reselect_vanished_location(*env.app, env.store, {place("2", "Paris", "FR")}, nullptr);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code, command_error::Code::io);
  // The selection in memory keeps the old id when saving fails, so it does not run ahead of the
  // file.
  EXPECT_EQ(env.app->settings.read()->selected, "1");
  EXPECT_TRUE(env.log_texts().empty());
}
