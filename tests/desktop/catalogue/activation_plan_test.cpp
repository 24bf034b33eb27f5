/*
 * Exercises the two registry steps around a key switch: plan_key_activation runs while the old key
 * is still active, and update_registry_entry runs once the new key's settings and content are in
 * place. The plan carries the outgoing key's content across the switch, because by the time of the
 * update the application state already belongs to the new key. Env.activate stands for the work
 * between the two steps. The tests then compare the registry in memory, the registry on disk, the
 * log and the emitted events.
 */
#include "desktop/catalogue/activation_plan.hpp"

#include <gtest/gtest.h>

#include "desktop/state/app_state.hpp"
#include "desktop/state/registry_state.hpp"
#include "support/command_env.hpp"
#include "support/nodes.hpp"

namespace {

using storage::Entry;

constexpr std::string_view A = "https://sub.example.com/s/a";
constexpr std::string_view B = "https://sub.example.com/s/b";

Profile content(std::string title, std::vector<Node> nodes) {
  Profile p;
  p.meta.title = std::move(title);
  p.nodes = std::move(nodes);
  return p;
}

struct Env : tests::CommandEnv {
  // A and B both lie on this host, and on_disk passes the same one when it loads the registry.
  Env() { app->catalogue_hosts = {"sub.example.com"}; }

  // What a key switch does between the plan and the entry update: the new key's settings and
  // content replace the old ones.
  void activate(std::string_view url, const std::optional<std::string>& selected, Profile profile) {
    // This handle lives until the function returns, so the profile is replaced while the settings
    // are still held.
    auto settings = app->settings.write();
    settings->subscriptionUrl = std::string(url);
    settings->selected = selected;
    *app->profile.write() = std::move(profile);
  }
  // Returns a copy, so a test must fetch the entries again after each update.
  std::vector<Entry> memory() { return *app->registry.lock(); }
  std::vector<Entry> on_disk() {
    return storage::load_subscription_registry(store, dir.path(), std::nullopt, {"sub.example.com"});
  }
  std::size_t subscription_events() {
    std::size_t n = 0;
    for (const auto& e : handle->events()) n += e.name == "subscriptions";
    return n;
  }
  std::vector<std::string> log_texts() {
    std::vector<std::string> out;
    for (const auto& e : *app->runtime->log_ring.lock()) out.push_back(e.text);
    return out;
  }
};

}  // namespace

// Goes from A to B and back, so that A is seen both being parked and being taken out again. The
// entry of the active key keeps its place in the list but holds no profile or selection, since
// those live in the application state.
TEST(ActivationPlan, ParksTheOutgoingKeyAndTakesTheIncomingOneOut) {
  Env env;
  const Profile a_content = content(
      "A", {test_support::stored_node("a1", "vless", false), test_support::stored_node("mine", "wireguard", true)});
  env.activate(A, "a1", a_content);

  // A to B, which has no entry yet.
  auto to_b = catalogue::plan_key_activation(*env.app, env.store, std::string(B), true);
  ASSERT_TRUE(to_b.has_value());
  // B has no entry, so there is nothing to restore and both targets are empty.
  EXPECT_FALSE(to_b->target_profile);
  EXPECT_FALSE(to_b->target_selected);
  const Profile b_content = content("B", {test_support::stored_node("b1", "trojan", false)});
  env.activate(B, std::nullopt, b_content);
  catalogue::update_registry_entry(*env.app, env.store, *to_b, env.handles);

  auto entries = env.memory();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].url, A);
  ASSERT_TRUE(entries[0].profile);
  // The profile held a1 and the local node mine. Only a1 is parked, because local nodes belong to
  // no key.
  EXPECT_EQ(test_support::node_ids(entries[0].profile->nodes), std::vector<std::string>{"a1"})
      << "local nodes stay out";
  EXPECT_EQ(entries[0].selected, "a1");
  EXPECT_EQ(entries[1].url, B);
  EXPECT_FALSE(entries[1].name);
  EXPECT_FALSE(entries[1].profile);
  EXPECT_FALSE(entries[1].selected);
  EXPECT_EQ(env.on_disk().size(), 2u);
  EXPECT_EQ(env.subscription_events(), 1u);

  // Back to A: its parked content comes out, B's goes in.
  env.app->settings.write()->selected = "b1";
  auto to_a = catalogue::plan_key_activation(*env.app, env.store, std::string(A), true);
  ASSERT_TRUE(to_a.has_value());
  ASSERT_TRUE(to_a->target_profile);
  EXPECT_EQ(to_a->target_profile->meta.title, "A");
  EXPECT_EQ(to_a->target_selected, "a1");
  env.activate(A, to_a->target_selected, *to_a->target_profile);
  catalogue::update_registry_entry(*env.app, env.store, *to_a, env.handles);

  entries = env.memory();
  ASSERT_EQ(entries.size(), 2u);
  // A's parked content is now the live one, so its entry is emptied; B, still second, receives
  // what was live before.
  EXPECT_FALSE(entries[0].profile);
  EXPECT_FALSE(entries[0].selected);
  ASSERT_TRUE(entries[1].profile);
  EXPECT_EQ(entries[1].profile->meta.title, "B");
  EXPECT_EQ(entries[1].selected, "b1");
  // This word opens the save-failure lines expected in the tests below, so its absence shows that
  // both updates were stored.
  for (const std::string& line : env.log_texts()) EXPECT_EQ(line.find("Подписка"), std::string::npos) << line;
}

TEST(ActivationPlan, WithoutStashTheOutgoingEntryIsLeftAsItWas) {
  Env env;
  *env.app->registry.lock() = {Entry{std::string(A), "Old A", "x", content("parked", {})}};
  // The live title and selection differ from the parked "parked" and "x", so an unwanted stash
  // would show up in the checks at the end.
  env.activate(A, "a1", content("A now", {}));
  auto plan = catalogue::plan_key_activation(*env.app, env.store, std::string(B), false);
  ASSERT_TRUE(plan.has_value());
  // With the stash flag false the plan carries no outgoing content, and the update has nothing to
  // write into A's entry.
  EXPECT_FALSE(plan->outgoing);
  env.activate(B, std::nullopt, {});
  catalogue::update_registry_entry(*env.app, env.store, *plan, env.handles);
  auto entries = env.memory();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "Old A");
  EXPECT_EQ(entries[0].selected, "x");
  ASSERT_TRUE(entries[0].profile);
  EXPECT_EQ(entries[0].profile->meta.title, "parked");
}

TEST(ActivationPlan, AnUnwritableRegistryIsLoggedOnceAndStillListed) {
  Env env;
  env.activate(A, "a1", content("A", {}));
  auto plan = catalogue::plan_key_activation(*env.app, env.store, std::string(B), true);
  ASSERT_TRUE(plan.has_value());
  env.activate(B, std::nullopt, {});
  // Set after the plan has succeeded, so the failure hits the update alone.
  env.files.fail_open = std::make_error_code(std::errc::permission_denied);
  const std::size_t lines_before = env.log_texts().size();
  catalogue::update_registry_entry(*env.app, env.store, *plan, env.handles);
  // A failed save must not reach memory: neither A nor B is added, although the subscriptions
  // event is still sent.
  EXPECT_TRUE(env.memory().empty()) << "memory keeps what it had";
  const auto lines = env.log_texts();
  ASSERT_EQ(lines.size(), lines_before + 1);
  EXPECT_EQ(lines.back(), "Подписка: список ключей не сохранён (io)");
  EXPECT_EQ(env.subscription_events(), 1u);
}

TEST(ActivationPlan, AFileThatCannotBeUsedFailsThePlanAndIsLoggedByTheUpdate) {
  Env env;
  const std::string text = R"({"entries":[{"name":"no url"}]})";
  const auto path = env.dir / "subscriptions.json";
  ASSERT_TRUE(env.store.write_text_atomic(path, text).has_value());
  // Armed after the file is written, so that the set-up itself cannot fail. The entry without a
  // url makes the file unusable as a registry.
  env.files.fail_rename_of = "subscriptions.json";
  env.files.fail_rename = std::make_error_code(std::errc::permission_denied);
  auto plan = catalogue::plan_key_activation(*env.app, env.store, std::string(B), true);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().code, command_error::Code::local_unavailable);

  // The failed plan holds no value to pass on, so one is built by hand with just the target key.
  // The update reports the problem through the log and still sends its event.
  catalogue::update_registry_entry(*env.app, env.store, catalogue::ActivationPlan{std::string(B), {}, {}, {}},
                                   env.handles);
  EXPECT_EQ(env.log_texts().back(), "Подписка: список ключей не сохранён (local_unavailable)");
  // The unusable file must survive unchanged. A failed read becomes an empty string here, which
  // cannot equal the text.
  EXPECT_EQ(env.files.read_file(path).value_or(""), text);
  EXPECT_EQ(env.subscription_events(), 1u);
}
