/*
 * Runs a whole key switch through activate_subscription_key and checks what it leaves in memory,
 * on disk and in the events sent. The registry is read first, then the settings are written, then
 * the profile, and the registry entries are updated after that. The failure tests depend on this
 * order: a registry that cannot be read stops the switch before anything changes, while a failed
 * profile write leaves the settings already switched. Local configurations belong to no key, so
 * they are kept out of the profile file and the parked entries and put back at the end of the
 * profile in memory.
 */
#include "desktop/catalogue/key_activation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/base/json/json.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/storage/key_registry.hpp"
#include "desktop/storage/profile_file.hpp"
#include "desktop/storage/settings_file.hpp"
#include "support/command_env.hpp"
#include "support/nodes.hpp"
#include "support/poison.hpp"

namespace {

using storage::Entry;
using test_support::node_ids;
using test_support::stored_node;

const std::string A = "https://sub.q58vpn.com/s/a";
const std::string B = "https://sub.q58vpn.com/s/b";

// A fetched_at of 0 marks content that was never downloaded, which decides what the activation
// returns.
Profile content(std::string title, std::vector<Node> nodes, std::int64_t fetched_at) {
  Profile p;
  p.meta.title = std::move(title);
  p.nodes = std::move(nodes);
  p.fetchedAt = fetched_at;
  return p;
}

// Key A active with one location of its own and the local configuration "home"; B stored.
struct Env : tests::CommandEnv {
  // "home" stands in the local configurations and in the live profile, as it does after a normal
  // save. The old note is there so that a switch can be seen to clear it.
  Env() {
    *app->local_configs.lock() = {stored_node("home", "wireguard", true)};
    app->settings.write()->subscriptionUrl = A;
    *app->profile.write() =
        content("A", {stored_node("a1", "vless", false), stored_node("home", "wireguard", true)}, 5);
    *app->subscription_notes.lock() = std::vector<std::string>{"old note"};
  }

  settings::Settings settings_on_disk() { return storage::load_settings_file(store, dir / "settings.json").settings; }
  Profile profile_on_disk() { return storage::read_profile_at_start(store, dir / "profile.json"); }
  std::vector<Entry> registry_on_disk() {
    return storage::read_registry_file(store, dir / "subscriptions.json").entries;
  }
  // Each save ends in a rename onto settings.json, so counting those steps counts the writes. The
  // space before the name keeps out files whose longer name merely ends the same way.
  int settings_writes() {
    const auto steps = files.steps();
    return static_cast<int>(std::ranges::count_if(
        steps, [](const std::string& s) { return s.starts_with("rename ") && s.ends_with(" settings.json"); }));
  }
};

// Takes the ids in payload order, so comparisons also cover the order of the nodes shown.
std::vector<std::string> view_node_ids(const std::string& payload) {
  std::vector<std::string> ids;
  const json::Value view = json::Value::parse(payload);
  for (const json::Value& node : view.at("nodes")) ids.push_back(node.at("id").get<std::string>());
  return ids;
}

}  // namespace

TEST(KeyActivation, SwitchesSettingsProfileAndRegistryInOneGo) {
  const Profile b_content = content("B", {stored_node("b1", "trojan", false)}, 7);
  // Same nodes as b_content, so the zero time alone accounts for the different result.
  Profile b_never = b_content;
  b_never.fetchedAt = 0;
  struct Case {
    std::string_view name;
    std::optional<Entry> parked;  // B's entry; none: B is not stored yet
    std::optional<std::string> selected_before;
    // The expected return value: true when B had a parked profile with a non-zero fetch time. A
    // parked profile that was never downloaded is still restored, but gives false.
    bool cached;
    // B's own parked choice, unless the selection before the switch was a local configuration.
    // "home" exists under either key, so it wins over the parked "b1", whereas "a1" goes away with
    // A.
    std::optional<std::string> selected_after;
    // Must end with "home", since the check of the profile file drops the last id.
    std::vector<std::string> memory_ids;
  } cases[] = {
      {"no entry: an empty profile", std::nullopt, "a1", false, std::nullopt, {"home"}},
      {"entry without a profile", Entry{B, "Work", "b9", std::nullopt}, "a1", false, "b9", {"home"}},
      {"parked profile never downloaded", Entry{B, std::nullopt, "b1", b_never}, "a1", false, "b1", {"b1", "home"}},
      {"parked download", Entry{B, std::nullopt, std::nullopt, b_content}, "a1", true, std::nullopt, {"b1", "home"}},
      {"a local selection stays", Entry{B, std::nullopt, "b1", b_content}, "home", true, "home", {"b1", "home"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    env.app->settings.write()->selected = c.selected_before;
    // Without a parked entry the registry starts empty, and the activation has to create the
    // entries for both A and B.
    if (c.parked) *env.app->registry.lock() = {Entry{A, "Home key", std::nullopt, std::nullopt}, *c.parked};

    auto activated = catalogue::activate_subscription_key(env.context(), B, true);
    ASSERT_TRUE(activated.has_value()) << command_error::code_text(activated.error());
    EXPECT_EQ(*activated, c.cached);

    // Settings: in memory and on disk, written once since nothing is dictated.
    EXPECT_EQ(env.settings_writes(), 1);
    const settings::Settings disk = env.settings_on_disk();
    EXPECT_EQ(disk.subscriptionUrl, B);
    EXPECT_EQ(disk.selected, c.selected_after);
    EXPECT_EQ(state::settings_snapshot(*env.app).selected, c.selected_after);

    // Profile: the file never holds the local configuration, memory ends with it once.
    const Profile on_disk = env.profile_on_disk();
    // For {"b1", "home"} the file must hold just b1; for {"home"} it must hold no node.
    EXPECT_EQ(node_ids(on_disk.nodes), std::vector<std::string>(c.memory_ids.begin(), c.memory_ids.end() - 1));
    EXPECT_EQ(node_ids(env.app->profile.read()->nodes), c.memory_ids);

    // Registry: A parked with its own location and choice, B's entry emptied.
    for (const auto& entries : {*env.app->registry.lock(), env.registry_on_disk()}) {
      ASSERT_EQ(entries.size(), 2u);
      EXPECT_EQ(entries[0].url, A);
      ASSERT_TRUE(entries[0].profile);
      EXPECT_EQ(node_ids(entries[0].profile->nodes), std::vector<std::string>{"a1"});
      // A keeps the choice made under it even when that was the local "home", which also stays
      // selected for B.
      EXPECT_EQ(entries[0].selected, c.selected_before);
      EXPECT_EQ(entries[1].url, B);
      // The name given to a key outlives the switch; only the profile and the selection leave the
      // entry.
      EXPECT_EQ(entries[1].name, c.parked ? c.parked->name : std::nullopt);
      EXPECT_FALSE(entries[1].profile);
      EXPECT_FALSE(entries[1].selected);
    }

    EXPECT_FALSE(*env.app->subscription_notes.lock()) << "the new key's notes are logged again";
    EXPECT_EQ(env.handle->run_main_thread(), 1) << "one tray rebuild asked for";
    // The order is part of the check: the key list is announced first, then the profile, then the
    // settings.
    EXPECT_EQ(env.event_names(), (std::vector<std::string>{"subscriptions", "profile", "settings"}));
    EXPECT_EQ(view_node_ids(env.last_payload("profile")), c.memory_ids);
    EXPECT_NE(env.last_payload("settings").find(B), std::string::npos);
  }
}

// A ping kind dictated by the incoming profile is applied when it differs from what the outgoing
// profile dictated, and this costs a second write after the one that switches the url. The
// comparison is with the outgoing profile, not with the current setting: with icmp on both sides
// the setting stays tcp and one write is enough.
TEST(KeyActivation, SettingsAreWrittenTwiceOnlyWhenTheProviderDictatesSomethingNew) {
  struct Case {
    std::string_view name;
    std::optional<std::string> previous_ping;  // the outgoing key's dictated ping kind
    std::optional<std::string> parked_ping;    // the incoming key's
    int writes;
    settings::PingType kind;
  } cases[] = {
      {"nothing dictated", std::nullopt, std::nullopt, 1, settings::PingType::tcp},
      {"first dictation", std::nullopt, "icmp", 2, settings::PingType::icmp},
      {"the same as the outgoing key's", "icmp", "icmp", 1, settings::PingType::tcp},
      {"a different value", "proxy_get", "icmp", 2, settings::PingType::icmp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    // The outgoing value comes from the live profile; the incoming one is placed in B's parked
    // profile below.
    env.app->profile.write()->meta.tarvel.pingType = c.previous_ping;
    Profile parked = content("B", {stored_node("b1", "trojan", false)}, 7);
    parked.meta.tarvel.pingType = c.parked_ping;
    *env.app->registry.lock() = {Entry{B, std::nullopt, std::nullopt, parked}};

    ASSERT_TRUE(catalogue::activate_subscription_key(env.context(), B, true).has_value());
    EXPECT_EQ(env.settings_writes(), c.writes);
    EXPECT_EQ(env.settings_on_disk().ping.kind, c.kind);
    EXPECT_EQ(env.app->settings.read()->ping.kind, c.kind);
    // The second write must not undo the url stored by the first.
    EXPECT_EQ(env.settings_on_disk().subscriptionUrl, B);
  }
}

TEST(KeyActivation, WithoutLocalConfigurationsTheViewIsEmptyButNotNull) {
  Env env;
  // The live profile still lists "home" at this point. The new one must come out empty, because
  // the local part is taken from this list and not from the previous profile.
  env.app->local_configs.lock()->clear();
  // Holds only for a successful result whose value is false; an error would not compare equal.
  ASSERT_EQ(catalogue::activate_subscription_key(env.context(), B, false), false);
  EXPECT_TRUE(env.app->profile.read()->nodes.empty());
  const std::string payload = env.last_payload("profile");
  // The interface must receive a profile object with an empty node list, not the absence of a
  // profile.
  ASSERT_NE(payload, "null");
  EXPECT_TRUE(view_node_ids(payload).empty());
  // Without the stash A's content is not parked.
  const auto entries = *env.app->registry.lock();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].url, B);
}

TEST(KeyActivation, AnUnwritableProfileStopsAfterTheSettings) {
  Env env;
  *env.app->registry.lock() = {Entry{B, std::nullopt, "b1", content("B", {stored_node("b1", "trojan", false)}, 7)}};
  env.files.fail_rename = std::make_error_code(std::errc::permission_denied);
  // Limits the failure to the profile's temporary file, so the settings write before it goes
  // through.
  env.files.fail_rename_of = "profile.tmp";

  auto activated = catalogue::activate_subscription_key(env.context(), B, true);
  ASSERT_FALSE(activated.has_value());
  EXPECT_EQ(activated.error().code, command_error::Code::io);
  EXPECT_EQ(env.settings_on_disk().subscriptionUrl, B) << "the switch of the settings stays";
  // Memory changes only after the file is written, so A's nodes are still shown although the
  // settings already name B.
  EXPECT_EQ(node_ids(env.app->profile.read()->nodes), (std::vector<std::string>{"a1", "home"}));
  const auto entries = *env.app->registry.lock();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].profile) << "the registry is untouched";
  // No event goes out, not even for the settings that did change.
  EXPECT_TRUE(env.event_names().empty());
}

TEST(KeyActivation, AnUnreadableRegistryChangesNothing) {
  Env env;
  // A file that is there but cannot be read as a registry must not be written over.
  std::filesystem::create_directory(env.dir / "subscriptions.json");
  auto activated = catalogue::activate_subscription_key(env.context(), B, true);
  ASSERT_FALSE(activated.has_value());
  EXPECT_EQ(activated.error().code, command_error::Code::local_unavailable);
  // The registry is read before the first write, so the failure leaves the settings untouched on
  // disk and in memory.
  EXPECT_EQ(env.settings_writes(), 0);
  EXPECT_EQ(env.app->settings.read()->subscriptionUrl, A);
  EXPECT_TRUE(env.event_names().empty());
}

// Nodes marked local are removed by their own mark, not by looking them up in the current list, so
// "old-local" goes although no such configuration exists any more. The current list is then
// appended, which puts "home" after b1 once, even though the given profile already had it.
TEST(SaveProfileJson, TheFileHoldsNoLocalNodesAndMemoryEndsWithTheCurrentOnesOnce) {
  Env env;
  Profile given = content("B",
                          {stored_node("old-local", "wireguard", true), stored_node("b1", "trojan", false),
                           stored_node("home", "wireguard", true)},
                          3);
  ASSERT_TRUE(catalogue::save_profile_json(*env.app, env.store, given).has_value());
  EXPECT_EQ(node_ids(env.profile_on_disk().nodes), std::vector<std::string>{"b1"});
  EXPECT_EQ(node_ids(env.app->profile.read()->nodes), (std::vector<std::string>{"b1", "home"}));
}

TEST(LocalConfigIds, ListOrderAndNothingWhenPoisoned) {
  Env env;
  *env.app->local_configs.lock() = {stored_node("w2", "wireguard", true), stored_node("w1", "wireguard", true)};
  EXPECT_EQ(catalogue::local_config_ids(*env.app), (std::vector<std::string>{"w2", "w1"}));
  // Poisons the lock by failing while it is held; the ids must then come back empty instead of an
  // exception reaching the caller.
  test_support::fail_while_holding(env.app->local_configs);
  EXPECT_TRUE(catalogue::local_config_ids(*env.app).empty());
}
