/*
 * Checks what the commands that list, remove and switch subscription keys answer, write to disk,
 * keep in memory, emit as events and set going afterwards. A test fills the state through
 * Env::keys and, where it matters, Env::connection, sends a command by name, then compares disk,
 * memory and payloads with what it expects. Work spawned by the command ends up as text in one
 * Steps list, which the engine double and the scripted refresh both append to, so their relative
 * order can be checked. Env::finish joins the runtime and returns that list, so it comes after the
 * last command call.
 */
#include "desktop/commands/key_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/json/json.hpp"
#include "desktop/commands/utility_commands.hpp"
#include "desktop/runtime/async_lock.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/storage/key_registry.hpp"
#include "desktop/storage/profile_file.hpp"
#include "desktop/storage/settings_file.hpp"
#include "fakes/scripted_command_neighbours.hpp"
#include "support/command_env.hpp"
#include "support/nodes.hpp"

namespace {

using connection_status::ConnectionState;
using invoke::Answer;
using storage::Entry;
using test_support::node_ids;
using test_support::stored_node;
using Ids = std::vector<std::string>;

// The three share one host, which the cases below expect to be accepted when one of these keys
// becomes the active one.
const std::string K1 = "https://sub.q58vpn.com/k/1";
const std::string K2 = "https://sub.q58vpn.com/k/2";
const std::string K3 = "https://sub.q58vpn.com/k/3";
// Stored, but its host is off the built-in list.
const std::string OFF = "https://sub.example.com/k/off";

// take_profile_by_id matches this derived id and not the url, so the tests build their ids through
// here.
std::string id_of(const std::string& url) { return storage::subscription_key_id(url); }

// Answers are compared whole, so the empty message is part of what a test demands, not just the
// code.
Answer code(std::string_view code) {
  return std::unexpected(R"({"code":")" + std::string(code) + R"(","message":""})");
}

// The content each key downloaded; "shared" is a location of K1 and K2 alike.
Profile content_of(const std::string& url, std::int64_t fetched_at = 100) {
  // A url outside the four gives a profile without nodes. The first node of each key belongs to
  // that key alone, so keys() can use it as the remembered selection and a test can tell from it
  // which key is in force.
  Profile p;
  p.meta.title = url;
  // Zero stands for content that was never downloaded; the switching test uses it to make the
  // connect wait for the refresh.
  p.fetchedAt = fetched_at;
  if (url == K1) p.nodes = {stored_node("n1", "vless", false), stored_node("shared", "vless", false)};
  if (url == K2) p.nodes = {stored_node("n2", "trojan", false), stored_node("shared", "vless", false)};
  if (url == K3) p.nodes = {stored_node("n3", "trojan", false)};
  if (url == OFF) p.nodes = {stored_node("off", "trojan", false)};
  return p;
}

// What ran after the command, in order: the engine's connects and stops and the refreshes that
// went through the command layer's seam.
struct Steps {
  std::mutex mutex;
  Ids list;
  void add(std::string step) {
    // Spawned work may add a step from whichever thread runs it, so both this and the read in
    // finish() take the mutex.
    std::lock_guard lock(mutex);
    list.push_back(std::move(step));
  }
};

struct OrderedEngine : fakes::RecordingEngineControl {
  explicit OrderedEngine(std::shared_ptr<Steps> s) : steps(std::move(s)) {}
  std::shared_ptr<Steps> steps;
  boost::asio::awaitable<std::expected<void, command_error::CommandError>> start_connection(
      bool from_command) override {
    // Reports success without calling the base. The switching test expects the plain "connect", so
    // a reconnect started with from_command set would fail there.
    steps->add(from_command ? "connect as asked" : "connect");
    co_return std::expected<void, command_error::CommandError>{};
  }
  boost::asio::awaitable<void> stop_connection() override {
    steps->add("stop");
    // The base's own stop runs as well, so that stops() counts it beside the entry in the step
    // list.
    auto counted = RecordingEngineControl::stop_connection();
    co_await std::move(counted);
  }
};

struct Env : tests::CommandEnv {
  // Owned jointly by the engine, the refresh script and the test, so a step from spawned work
  // still has a list to go to.
  std::shared_ptr<Steps> steps = std::make_shared<Steps>();
  std::shared_ptr<fakes::ScriptedRounds> neighbours = std::make_shared<fakes::ScriptedRounds>();

  Env() {
    engine = std::make_shared<OrderedEngine>(steps);
    *app->local_configs.lock() = {stored_node("home", "wireguard", true)};
    // A coroutine lambda reads its captures from the closure object, not from the coroutine frame.
    // The closure stored here therefore has to stay in place while a refresh is running.
    neighbours->on_run_subscription_refresh =
        [s = steps, lock = app->subscription_lock](
            std::shared_ptr<lib::AppHandle>, std::optional<std::string> link,
            bool ping_after) -> boost::asio::awaitable<std::expected<void, command_error::CommandError>> {
      // The command must have let go of the lock, or the real refresh would wait for ever.
      const bool free = lock->try_lock().owns_lock();
      // A refresh without a link but with a ping reads "refresh active then ping"; a link would
      // stand in place of "active". The probe's own lock was a temporary and is already released.
      // If the command still held the lock, the suffix makes the list comparison fail instead of
      // letting the test hang.
      s->add(std::string("refresh ") + (link ? *link : "active") + (ping_after ? " then ping" : "") +
             (free ? "" : " while locked"));
      co_return std::expected<void, command_error::CommandError>{};
    };
    (void)handle->manage<measurements::CatalogueRounds>(neighbours);
  }

  // `active` in memory as a key switch leaves it: its content and the local configuration in
  // the profile, every stored key but it with its content parked.
  void keys(const Ids& stored, const std::optional<std::string>& active, std::optional<std::string> selected = {},
            std::int64_t parked_fetched_at = 100) {
    std::vector<Entry> entries;
    // An active key that is missing from `stored` gets no entry at all, a state that the listing
    // and clearing tests set up on purpose.
    for (const std::string& url : stored) {
      Entry e = storage::new_entry(url);
      // Without an active key this holds for each url, so all entries are parked. The active key's
      // own entry stays bare, because its content lives in the profile and its selection in the
      // settings.
      if (url != active) {
        e.profile = content_of(url, parked_fetched_at);
        e.selected = content_of(url).nodes.front().id;
      }
      entries.push_back(std::move(e));
    }
    *app->registry.lock() = std::move(entries);
    {
      // The block ends the write access to the settings before the profile is touched.
      auto s = app->settings.write();
      s->subscriptionUrl = active;
      s->selected = std::move(selected);
    }
    Profile live = active ? content_of(*active) : Profile{};
    // The local configuration goes last, which is the order with_home() and the payload checks
    // expect.
    live.nodes.push_back(stored_node("home", "wireguard", true));
    *app->profile.write() = std::move(live);
  }
  // Sets the state a command will see without going through the engine, so no step is recorded for
  // it.
  void connection(ConnectionState status, std::optional<std::string> node) {
    auto c = app->runtime->connection_status.write();
    c->status = status;
    c->nodeId = std::move(node);
  }

  Answer remove(std::optional<std::string> id) {
    json::Value args = json::Value::object();
    // A missing id is sent as an explicit JSON null, which the command takes to mean the active
    // key.
    args["id"] = id ? json::Value(*id) : json::Value(nullptr);
    return call("remove_subscription", std::move(args));
  }
  Answer switch_to(const std::string& id) { return call("switch_subscription", {{"id", id}}); }
  // Lets the spawned work finish; nothing can be called afterwards.
  Ids finish() {
    // Joining first means that no spawned step can still arrive when the list is copied.
    rt.join();
    std::lock_guard lock(steps->mutex);
    return steps->list;
  }

  // The readers from here on load the files again through the storage layer, so a change made in
  // memory but not saved shows up as a difference.
  settings::Settings settings_on_disk() { return storage::load_settings_file(store, dir / "settings.json").settings; }
  Profile profile_on_disk() { return storage::read_profile_at_start(store, dir / "profile.json"); }
  std::vector<Entry> registry_on_disk() {
    return storage::read_registry_file(store, dir / "subscriptions.json").entries;
  }
  Ids urls_in_memory() {
    Ids urls;
    for (const Entry& e : *app->registry.lock()) urls.push_back(e.url);
    return urls;
  }
  Ids urls_on_disk() {
    Ids urls;
    for (const Entry& e : registry_on_disk()) urls.push_back(e.url);
    return urls;
  }
  Ids log_texts() {
    Ids out;
    for (const auto& e : *app->runtime->log_ring.lock()) out.push_back(e.text);
    return out;
  }
  // Exactly one match is wanted, so a text logged twice fails just as a missing one does.
  bool logged(std::string_view text) { return std::ranges::count(log_texts(), std::string(text)) == 1; }
};

// The ids keep the payload's order, so comparisons made with them pin the order of the locations
// too.
Ids view_node_ids(const std::string& payload) {
  Ids ids;
  const json::Value view = json::Value::parse(payload);
  for (const json::Value& node : view.at("nodes")) ids.push_back(node.at("id").get<std::string>());
  return ids;
}

Ids with_home(Ids ids) {
  ids.push_back("home");
  return ids;
}

}  // namespace

// The neighbour is whatever sits at the removed index afterwards. Taking K2 at index 1 from K1,
// K2, K3 moves K3 to index 1, so K3 is named. Taking K3 at index 2 leaves nothing there, so K2
// before it is named. An emptied list names none.
TEST(TakeProfileById, NamesTheEntryThatTookThePlaceElseTheOneBefore) {
  struct Case {
    std::string_view name;
    Ids entries;
    std::string removed;
    std::optional<std::string> neighbour;
    Ids left;
  } cases[] = {
      {"first of three", {K1, K2, K3}, K1, K2, {K2, K3}},
      {"middle", {K1, K2, K3}, K2, K3, {K1, K3}},
      {"last of three", {K1, K2, K3}, K3, K2, {K1, K2}},
      {"the only one", {K1}, K1, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Entry> entries;
    for (const auto& url : c.entries) entries.push_back(storage::new_entry(url));
    entries[0].name = "first";
    auto removal = commands::take_profile_by_id(entries, id_of(c.removed));
    ASSERT_TRUE(removal);
    EXPECT_EQ(removal->entry.url, c.removed);
    EXPECT_EQ(removal->neighbour, c.neighbour);
    Ids left;
    for (const Entry& e : entries) left.push_back(e.url);
    EXPECT_EQ(left, c.left);
  }
  // A miss has to leave the list as it was, hence the size check after both failed lookups.
  std::vector<Entry> entries{storage::new_entry(K1)};
  EXPECT_FALSE(commands::take_profile_by_id(entries, id_of(K2)));
  EXPECT_FALSE(commands::take_profile_by_id(entries, K1)) << "the id, not the url";
  EXPECT_EQ(entries.size(), 1u);
}

TEST(KeyCommands, SubscriptionsListsTheActiveKeyFirstWhenTheRegistryLacksIt) {
  Env env;
  // K1 is active but has no entry, so the answer must hold three items although the registry has
  // two.
  env.keys({K2, K3}, K1);
  const Answer listed = env.call("subscriptions", json::Value::object());
  ASSERT_TRUE(listed.has_value()) << listed.error();
  const json::Value list = json::Value::parse(*listed);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].at("id"), id_of(K1));
  EXPECT_EQ(list[0].at("active"), true);
  EXPECT_EQ(list[1].at("id"), id_of(K2));
  EXPECT_EQ(list[2].at("id"), id_of(K3));
  // Listing writes no file, even when it has to add an item that the registry lacks.
  EXPECT_TRUE(env.files.steps().empty());
}

TEST(KeyCommands, RemovingTheActiveKeyMovesOnToItsNeighbour) {
  struct Case {
    std::string_view name;
    std::string active;
    bool by_null;  // the command names no id: the active key
    std::string neighbour;
    Ids left;
  } cases[] = {
      {"last of three", K3, false, K2, {K1, K2}},
      {"first of three", K1, false, K2, {K2, K3}},
      {"middle", K2, false, K3, {K1, K3}},
      {"null id", K3, true, K2, {K1, K2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    // The selection starts as the active key's own first node, so it cannot be mistaken for the
    // one the neighbour remembers.
    env.keys({K1, K2, K3}, c.active, content_of(c.active).nodes.front().id);
    EXPECT_EQ(env.remove(c.by_null ? std::nullopt : std::optional(id_of(c.active))), Answer("null"));

    const Profile neighbour = content_of(c.neighbour);
    const std::string remembered = neighbour.nodes.front().id;
    // Both copies face the same expectations, so a change that was saved but not applied, or
    // applied but not saved, fails.
    for (const settings::Settings& s : {env.settings_on_disk(), state::settings_snapshot(*env.app)}) {
      EXPECT_EQ(s.subscriptionUrl, c.neighbour);
      EXPECT_EQ(s.selected, remembered) << "the neighbour's own choice";
    }
    // The file holds the subscription's nodes alone, while the profile in memory also carries the
    // local configuration; hence with_home() in the next check.
    EXPECT_EQ(node_ids(env.profile_on_disk().nodes), node_ids(neighbour.nodes));
    EXPECT_EQ(node_ids(env.app->profile.read()->nodes), with_home(node_ids(neighbour.nodes)));
    EXPECT_EQ(env.urls_in_memory(), c.left);
    EXPECT_EQ(env.urls_on_disk(), c.left);
    for (const Entry& e : env.registry_on_disk()) {
      SCOPED_TRACE(e.url);
      // The new active key's content moved to profile.json; the removed one's is not parked.
      EXPECT_EQ(e.profile.has_value(), e.url != c.neighbour);
    }
    EXPECT_EQ(view_node_ids(env.last_payload("profile")), with_home(node_ids(neighbour.nodes)));
    EXPECT_NE(env.last_payload("settings").find(c.neighbour), std::string::npos);
    // Settings go out last when a neighbour takes over; when the subscription is cleared they go
    // out first.
    EXPECT_EQ(env.event_names().back(), "settings");
    EXPECT_TRUE(env.logged("Подписка: ключ удалён, выбран следующий"));
    // Nothing was connected; stopping is harmless then. The neighbour is refreshed afterwards.
    EXPECT_EQ(env.finish(), (Ids{"stop", "refresh active then ping"}));
  }
}

TEST(KeyCommands, RemovingTheActiveKeyWithoutAUsableNeighbourClearsTheSubscription) {
  // In the first two cases K2 and K3 are stored, yet neither is taken up: no entry was removed, so
  // there is no neighbour to move to. In the third, OFF is the neighbour but its host is refused,
  // and it stays in the registry all the same.
  struct Case {
    std::string_view name;
    Ids stored;
    std::optional<std::string> active;
    std::optional<std::string> id;  // none: null
    std::optional<std::string> selected;
    Ids left;
    std::optional<std::string> selected_after;
  } cases[] = {
      {"no key at all, null id", {K2, K3}, std::nullopt, std::nullopt, "n2", {K2, K3}, std::nullopt},
      {"the active key has no entry", {K2, K3}, K1, id_of(K1), "n1", {K2, K3}, std::nullopt},
      {"the neighbour's host is refused", {K1, OFF}, K1, id_of(K1), "n1", {OFF}, std::nullopt},
      {"the only key", {K1}, K1, std::nullopt, "n1", {}, std::nullopt},
      {"a local selection stays", {K1}, K1, id_of(K1), "home", {}, "home"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    env.keys(c.stored, c.active, c.selected);
    // With no active key left, "n2" is dropped even where K2 still has it parked, and so is
    // "elsewhere", which belongs to no key. This is stricter than a removal that moves on to
    // another key.
    env.app->settings.write()->favorites = {"n1", "home", "n2", "elsewhere"};
    EXPECT_EQ(env.remove(c.id), Answer("null"));

    for (const settings::Settings& s : {env.settings_on_disk(), state::settings_snapshot(*env.app)}) {
      EXPECT_FALSE(s.subscriptionUrl);
      EXPECT_EQ(s.selected, c.selected_after);
      EXPECT_EQ(s.favorites, Ids{"home"}) << "only local configurations are left to point at";
    }
    // What is read back has to be blank in nodes, fetch time and title, so that nothing of the
    // removed key returns with a later load.
    const Profile on_disk = env.profile_on_disk();
    EXPECT_TRUE(on_disk.nodes.empty());
    EXPECT_EQ(on_disk.fetchedAt, 0);
    EXPECT_FALSE(on_disk.meta.title);
    EXPECT_EQ(node_ids(env.app->profile.read()->nodes), Ids{"home"});
    EXPECT_EQ(env.urls_in_memory(), c.left);
    // The exact list also shows that each event is sent once.
    EXPECT_EQ(env.event_names(), (Ids{"settings", "profile", "subscriptions"}));
    EXPECT_EQ(view_node_ids(env.last_payload("profile")), Ids{"home"});
    EXPECT_EQ(env.finish(), Ids{"stop"}) << "nothing is refreshed";
  }
}

TEST(KeyCommands, ClearingWithNothingLeftSendsANullProfile) {
  Env env;
  env.app->local_configs.lock()->clear();
  env.keys({}, K1);
  // keys() puts the local configuration into the live profile itself, so emptying local_configs is
  // not enough. The node has to be popped after that call for the profile to end up with nothing
  // in it.
  env.app->profile.write()->nodes.pop_back();
  EXPECT_EQ(env.remove(std::nullopt), Answer("null"));
  // With no node left the payload is a JSON null, not a view with an empty node list.
  EXPECT_EQ(env.last_payload("profile"), "null");
  EXPECT_TRUE(env.app->profile.read()->nodes.empty());
}

// What counts is the node the connection names. Being connected to "home" spares the stop, while
// "n1", or no node at all, brings it. The refresh follows in each case, because K2 takes over.
TEST(KeyCommands, RemovingTheActiveKeyStopsOnlyAConnectionThatMayUseIt) {
  struct Case {
    std::string_view name;
    ConnectionState status;
    std::optional<std::string> node;
    Ids steps;
  } cases[] = {
      {"a local configuration keeps running", ConnectionState::connected, "home", {"refresh active then ping"}},
      {"a location of the key", ConnectionState::connected, "n1", {"stop", "refresh active then ping"}},
      {"coming up to a location", ConnectionState::connecting, "n1", {"stop", "refresh active then ping"}},
      {"no location named", ConnectionState::disconnected, std::nullopt, {"stop", "refresh active then ping"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    env.keys({K1, K2}, K1, c.node);
    env.connection(c.status, c.node);
    EXPECT_EQ(env.remove(id_of(K1)), Answer("null"));
    EXPECT_EQ(env.finish(), c.steps);
    // The base keeps its own count of stops, so it is checked against the step list: one where
    // "stop" is expected, otherwise zero.
    EXPECT_EQ(env.engine->stops(), static_cast<int>(std::ranges::count(c.steps, std::string("stop"))));
    EXPECT_TRUE(env.engine->starts().empty()) << "a removal never reconnects";
  }
}

TEST(KeyCommands, AFavouriteSurvivesWhileAnotherStoredKeyHasIt) {
  struct Case {
    std::string_view name;
    std::optional<std::string> removed;  // none: the active key K1
    Ids favourites_after;
    Ids left;
  } cases[] = {
      // K2's "n2" goes; its "shared" is also K1's, which is active.
      {"a stored key", K2, {"n1", "shared", "n3", "home", "elsewhere"}, {K1, K3}},
      // K1's "n1" goes; its "shared" is also K2's, active now.
      {"the active key", std::nullopt, {"n2", "shared", "n3", "home", "elsewhere"}, {K2, K3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    env.keys({K1, K2, K3}, K1);
    // "home" is a local configuration and "elsewhere" belongs to no key; both stay. A removal that
    // leaves an active key drops just those ids of the removed key that no other stored or active
    // key has.
    env.app->settings.write()->favorites = {"n1", "n2", "shared", "n3", "home", "elsewhere"};
    EXPECT_EQ(env.remove(c.removed ? std::optional(id_of(*c.removed)) : std::nullopt), Answer("null"));
    EXPECT_EQ(env.settings_on_disk().favorites, c.favourites_after);
    EXPECT_EQ(env.app->settings.read()->favorites, c.favourites_after);
    EXPECT_EQ(env.urls_on_disk(), c.left);
    // Removing a stored key ends with the registry's event, whereas moving on to a neighbour ends
    // with the settings.
    EXPECT_EQ(env.event_names().back(), c.removed ? "subscriptions" : "settings");
    // Looks for the start of the array up to its first id, which shows that the payload carries
    // the favourites after the removal.
    EXPECT_NE(env.last_payload("settings").find(R"("favorites":[")" + c.favourites_after.front()), std::string::npos);
  }
}

TEST(KeyCommands, RemovingAStoredKeyLeavesTheActiveOneAlone) {
  Env env;
  env.keys({K1, K2, K3}, K1, "n1");
  // Being connected to a location of K1 makes a needless stop visible in the step list.
  env.connection(ConnectionState::connected, "n1");
  EXPECT_EQ(env.remove(id_of(K3)), Answer("null"));
  EXPECT_EQ(env.settings_on_disk().subscriptionUrl, K1);
  EXPECT_EQ(env.app->settings.read()->selected, "n1");
  EXPECT_EQ(env.urls_on_disk(), (Ids{K1, K2}));
  EXPECT_EQ(node_ids(env.app->profile.read()->nodes), (Ids{"n1", "shared", "home"}));
  // There is no "profile" event, since the content in use has not changed.
  EXPECT_EQ(env.event_names(), (Ids{"settings", "subscriptions"}));
  EXPECT_EQ(env.finish(), Ids{}) << "no stop, no refresh";
}

TEST(KeyCommands, KeyCommandsThatFindNothingChangeNothing) {
  struct Case {
    std::string_view name;
    std::string command;
    std::string id;
    // Switching to the key that is already active counts as success and does nothing; the other
    // three cases answer with an error code.
    Answer expected;
  } cases[] = {
      {"remove an unknown key", "remove_subscription", id_of(K3), code("subscription_not_found")},
      {"switch to an unknown key", "switch_subscription", id_of(K3), code("subscription_not_found")},
      {"switch to the active key", "switch_subscription", id_of(K1), "null"},
      {"switch to a key off the host list", "switch_subscription", id_of(OFF), code("subscription_host_not_allowed")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    env.keys({K1, K2, OFF}, K1, "n1");
    env.connection(ConnectionState::connected, "n1");
    EXPECT_EQ(env.call(c.command, {{"id", c.id}}), c.expected);
    // A command that finds nothing to do must not even rewrite a file with the same content or
    // send an event that repeats the old state.
    EXPECT_TRUE(env.files.steps().empty());
    EXPECT_TRUE(env.event_names().empty());
    EXPECT_EQ(env.app->settings.read()->subscriptionUrl, K1);
    EXPECT_EQ(env.urls_in_memory(), (Ids{K1, K2, OFF}));
    EXPECT_EQ(env.finish(), Ids{});
  }
}

TEST(KeyCommands, SwitchingMakesTheKeyActiveAndFollowsUpInTheRightOrder) {
  struct Case {
    std::string_view name;
    ConnectionState status;
    std::optional<std::string> selected;
    // Decides the order of the follow-up. At 100 the parked content can be used, so the connect
    // comes before the refresh. At 0 there is nothing to connect to yet, so the refresh has to
    // finish first.
    std::int64_t parked_fetched_at;
    Ids steps;
  } cases[] = {
      {"connected, cached: connect at once",
       ConnectionState::connected,
       "n1",
       100,
       {"connect", "refresh active then ping"}},
      {"connected, never downloaded: after the refresh",
       ConnectionState::connected,
       "n1",
       0,
       {"refresh active then ping", "connect"}},
      {"connecting counts as connected",
       ConnectionState::connecting,
       std::nullopt,
       0,
       {"refresh active then ping", "connect"}},
      {"connected to a local configuration", ConnectionState::connected, "home", 100, {"refresh active then ping"}},
      {"disconnected", ConnectionState::disconnected, "n1", 100, {"refresh active then ping"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    env.keys({K1, K2}, K1, c.selected, c.parked_fetched_at);
    // The connection names the same node as the selection, so "home" stands for a connection that
    // does not depend on the key and is left running without a reconnect.
    env.connection(c.status, c.selected);
    EXPECT_EQ(env.switch_to(id_of(K2)), Answer("null"));

    // A local selection outlives the switch. Otherwise K2's remembered "n2" comes back, also when
    // nothing was selected before.
    const std::string selected_after = c.selected == "home" ? "home" : "n2";
    for (const settings::Settings& s : {env.settings_on_disk(), state::settings_snapshot(*env.app)}) {
      EXPECT_EQ(s.subscriptionUrl, K2);
      EXPECT_EQ(s.selected, selected_after);
    }
    EXPECT_EQ(node_ids(env.profile_on_disk().nodes), (Ids{"n2", "shared"}));
    EXPECT_EQ(node_ids(env.app->profile.read()->nodes), (Ids{"n2", "shared", "home"}));
    // Entries keep their places: K1 stays at index 0 and K2 at index 1, whichever is active.
    const std::vector<Entry> disk = env.registry_on_disk();
    ASSERT_EQ(disk.size(), 2u);
    EXPECT_EQ(disk[0].url, K1);
    ASSERT_TRUE(disk[0].profile) << "the outgoing key is parked";
    EXPECT_EQ(node_ids(disk[0].profile->nodes), (Ids{"n1", "shared"}));
    // The selection is parked as it was, so an empty one stays empty and "home" is remembered for
    // K1 too.
    EXPECT_EQ(disk[0].selected, c.selected);
    // The incoming key's content and selection move out of its entry into the profile and the
    // settings, so they are not held twice.
    EXPECT_FALSE(disk[1].profile);
    EXPECT_FALSE(disk[1].selected);
    EXPECT_EQ(env.event_names(), (Ids{"subscriptions", "profile", "settings"}));
    EXPECT_EQ(view_node_ids(env.last_payload("profile")), (Ids{"n2", "shared", "home"}));
    EXPECT_TRUE(env.logged("Подписка: выбран другой ключ"));
    EXPECT_EQ(env.finish(), c.steps);
  }
}
