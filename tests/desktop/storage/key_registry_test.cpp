/*
 * Checks the list of subscription keys from its file form up to the rename command. The
 * RegistryFile tests load and save through a store: plain files are read, normalised against the
 * host list and the active key, and written back sealed, while broken files are moved aside first.
 * The later tests put the same list into application state, where it is loaded on demand under a
 * lock, listed with the live profile for the active key, and renamed with a save and an event.
 * File failures are injected to show that neither the old file nor the list in memory is lost.
 */
#include "desktop/storage/key_registry.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <sstream>

#include "core/base/json/reader.hpp"
#include "core/model/profile_json.hpp"
#include "desktop/catalogue/key_activation.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/commands/subscription_commands.hpp"
#include "desktop/runtime/async_lock.hpp"
#include "desktop/state/registry_state.hpp"
#include "fakes/recording_app_handle.hpp"
#include "fakes/recording_engine_control.hpp"
#include "support/command_env.hpp"
#include "support/gate.hpp"
#include "support/nodes.hpp"
#include "support/store_fixture.hpp"

namespace {

using storage::Entry;

// Keys whose host is not listed here are dropped when a registry is normalised; A and B pass.
const storage::HostList kHosts = {"sub.example.com"};
constexpr std::string_view A = "https://sub.example.com/s/a";
constexpr std::string_view B = "https://sub.example.com/s/b";
constexpr std::string_view U = "https://elsewhere.example/s/u";  // not on the host list

std::vector<std::string> urls(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) out.push_back(e.url);
  return out;
}

// The fixed fetchedAt is repeated in the expected summary JSON further down, so the two have to
// change together.
Profile profile_with(std::string title, std::vector<Node> nodes = {}) {
  Profile p;
  p.meta.title = std::move(title);
  p.nodes = std::move(nodes);
  p.fetchedAt = 1700000000000;
  return p;
}

// Gives profiles a text form, used both to build registry files and to compare two profiles member
// by member through their JSON.
std::string profile_text(const Profile& p) {
  std::string out;
  model::write_profile_compact(p, out);
  return out;
}

// `rest` is raw JSON pasted in before the closing brace, so it must start with a comma. It is not
// checked or escaped, which lets tests add unknown, mistyped or cut-off members.
std::string entry_text(std::string_view url, std::string_view rest = "") {
  return std::string(R"({"url":")") + std::string(url) + "\"" + std::string(rest) + "}";
}

// Adds no spaces or line breaks, so the error columns expected below can be counted from the
// pieces.
std::string registry_text(std::initializer_list<std::string> entries) {
  std::string out = R"({"entries":[)";
  bool first = true;
  for (const std::string& e : entries) {
    out += (first ? "" : ",") + e;
    first = false;
  }
  return out + "]}";
}

struct RegistryFile : test_support::StoreFixture {
  std::filesystem::path path = dir / "subscriptions.json";

  std::vector<Entry> load(std::optional<std::string> active = std::nullopt) {
    return storage::load_subscription_registry(store, dir.path(), active, kHosts);
  }
  // The registry the file holds when it is sealed; none otherwise.
  std::optional<std::vector<Entry>> sealed_on_disk() {
    // Undoes a save step by step: JSON, envelope, unsealing, registry. A plain registry has no
    // sealed text and stops at the envelope, so a value here also proves that the file was
    // rewritten sealed.
    auto document = json::parse_value(disk(path));
    if (!document) return std::nullopt;
    auto sealed = storage::envelope_sealed_text(*document);
    if (!sealed) return std::nullopt;
    auto text = store.unseal_secret(*sealed);
    if (!text) return std::nullopt;
    auto entries = json::read(*text, storage::read_registry);
    if (!entries) return std::nullopt;
    return std::move(*entries);
  }
  // The payload is sealed as it is, so a test can store something that unseals well but is not a
  // valid registry.
  void put_sealed(std::string_view payload) {
    put(path, json::write_pretty(storage::sealed_envelope(store.seal_secret(payload).value())));
  }
};

}  // namespace

TEST_F(RegistryFile, PlainFileIsNormalisedAndRewrittenSealed) {
  put(path,
      registry_text({entry_text(A, R"(,"name":"Home","selected":"n1","profile":)" + profile_text(profile_with("t"))),
                     entry_text(A, R"(,"name":"Second")"), entry_text(U)}));
  // Of the three entries, the second repeats A and the third is off the host list, so one remains.
  // Being active, it also loses its stored profile and selection, and the changed list is saved at
  // once.
  auto entries = load(std::string(A));
  ASSERT_EQ(urls(entries), std::vector<std::string>{std::string(A)});
  EXPECT_EQ(entries[0].name, "Home") << "the first of two equal urls stays";
  EXPECT_FALSE(entries[0].profile.has_value()) << "the active key's content is the live profile";
  EXPECT_FALSE(entries[0].selected.has_value());
  auto on_disk = sealed_on_disk();
  ASSERT_TRUE(on_disk.has_value()) << disk(path);
  EXPECT_EQ(urls(*on_disk), urls(entries));
  EXPECT_EQ(errors.str(), "");
}

TEST_F(RegistryFile, PlainFilesLoadAndAreRewrittenSealed) {
  const std::string with_profile =
      entry_text(B, R"(,"name":"Work","selected":"n2","profile":)" +
                        profile_text(profile_with("T", {test_support::stored_node("n2", "vless", false)})));
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> active;
    std::vector<std::string> urls;
  } cases[] = {
      {"plain, nothing to normalise, still sealed", registry_text({with_profile}), std::nullopt, {std::string(B)}},
      {"missing entries reads as none", "{}", std::nullopt, {}},
      {"a valid empty list gets the active key", R"({"entries":[]})", std::string(A), {std::string(A)}},
      {"other members ignored",
       R"({"x":1,"entries":[)" + entry_text(B, R"(,"y":[1])") + "]}",
       std::nullopt,
       {std::string(B)}},
      {"an active url off the host list is not added",
       registry_text({entry_text(B)}),
       std::string(U),
       {std::string(B)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the sealed file the case before may have left, so what is found afterwards comes
    // from this case's load.
    std::filesystem::remove(path);
    put(path, c.text);
    auto entries = load(c.active);
    // Compare the two empty inputs: without an active key nothing is left to store and the file
    // goes away, while with A active the list gains A and is sealed.
    EXPECT_EQ(urls(entries), c.urls);
    EXPECT_EQ(errors.str(), "");
    if (c.urls.empty()) {
      EXPECT_EQ(disk(path), "<missing>") << "an empty list is saved by deleting the file";
    } else {
      auto on_disk = sealed_on_disk();
      ASSERT_TRUE(on_disk.has_value()) << disk(path);
      EXPECT_EQ(urls(*on_disk), c.urls);
    }
  }
}

TEST_F(RegistryFile, SealedFileKeepsEveryMemberAndIsNotRewritten) {
  Profile stored = profile_with("Stored", {test_support::stored_node("n1", "vless", false)});
  stored.meta.download = 7;
  // A is loaded as the active key below, so its entry carries no selection or profile. With either
  // of them, loading would clear it and rewrite the file. B is not active and keeps both.
  std::vector<Entry> entries = {Entry{std::string(A), "Home", std::nullopt, std::nullopt},
                                Entry{std::string(B), std::nullopt, "n1", stored}};
  ASSERT_TRUE(storage::save_subscription_registry(store, dir.path(), entries).has_value());
  const std::string before = disk(path);
  auto loaded = load(std::string(A));
  ASSERT_EQ(urls(loaded), urls(entries));
  EXPECT_EQ(loaded[0].name, "Home");
  EXPECT_EQ(loaded[1].selected, "n1");
  ASSERT_TRUE(loaded[1].profile.has_value());
  EXPECT_EQ(profile_text(*loaded[1].profile), profile_text(stored));
  EXPECT_EQ(disk(path), before) << "nothing changed, so nothing is written";
  // The compact form spells out each member, so equal text means nothing was lost between saving
  // and loading.
  EXPECT_EQ(storage::write_registry_compact(loaded), storage::write_registry_compact(entries));
}

TEST_F(RegistryFile, CompactFormWritesAbsentMembersAsNull) {
  EXPECT_EQ(storage::write_registry_compact({storage::new_entry("https://sub.example.com/x")}),
            R"({"entries":[{"url":"https://sub.example.com/x","name":null,"selected":null,"profile":null}]})");
  EXPECT_EQ(storage::write_registry_compact({}), R"({"entries":[]})");
}

TEST_F(RegistryFile, ProfilesOfAnotherFormAreDroppedAndTheEntryStays) {
  // These profiles are valid JSON of the wrong shape, or null, and cost the entry its profile and
  // nothing more. Broken JSON inside a profile rejects the whole file, as the next test shows.
  struct Case {
    std::string name, rest;
  } cases[] = {
      {"number", R"(,"profile":5)"},
      {"nodes as text", R"(,"profile":{"nodes":"x"})"},
      {"null", R"(,"profile":null,"name":null,"selected":null)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(path, registry_text({entry_text(B, c.rest)}));
    auto entries = load();
    ASSERT_EQ(urls(entries), std::vector<std::string>{std::string(B)});
    EXPECT_FALSE(entries[0].profile.has_value());
    EXPECT_EQ(errors.str(), "");
  }
}

TEST_F(RegistryFile, BrokenFilesAreSetAsideWithTheirLine) {
  // Columns count from 1 and point at where reading stopped. In the repeated-member case
  // `{"entries":[],` takes 14 characters and the second name ends at column 23. For the missing
  // url, 12 characters of opening, 37 of the first entry, a comma and the 12 of the second entry
  // lead to its closing brace at 62. In the cut-off profile the `}` at column 70 stands where a
  // value or `]` should be.
  struct Case {
    std::string name, text, line;
  } cases[] = {
      {"entry without url", registry_text({entry_text(B), R"({"name":"x"})"}),
       ": missing field `url` at line 1 column 62; используются значения по умолчанию"},
      {"repeated member", R"({"entries":[],"entries":[]})",
       ": duplicate field `entries` at line 1 column 23; "
       "используются значения по умолчанию"},
      {"syntax error inside a profile", registry_text({entry_text(B, R"(,"profile":{"nodes":[})")}),
       ": expected value at line 1 column 70; используются значения по умолчанию"},
      {"trailing text", R"({"entries":[]} x)",
       ": trailing characters at line 1 column 16; используются значения по умолчанию"},
      {"not json", "entries", ": expected value at line 1 column 1; используются значения по умолчанию"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the set-aside copy of the last case as well. If it stayed, the next broken file would
    // get the name with -2 and the check of subscriptions.broken.json would see the wrong text.
    for (auto& f : std::filesystem::directory_iterator(dir.path()))
      if (f.path().filename().string().starts_with("subscriptions")) std::filesystem::remove(f.path());
    errors.str("");
    put(path, c.text);
    EXPECT_TRUE(load().empty());
    EXPECT_EQ(errors.str(), "[tarvel] " + path.string() + c.line + "\n");
    // The set-aside copy must hold the original text unchanged, since nothing else keeps it once
    // the registry path is empty.
    EXPECT_EQ(disk(dir / "subscriptions.broken.json"), c.text);
    EXPECT_EQ(disk(path), "<missing>");
  }
}

TEST_F(RegistryFile, SealedFileThatDoesNotOpenIsSetAsideAndTheActiveKeyWrittenAnew) {
  // Occupies the first set-aside name, so the move has to pick the next free one,
  // subscriptions.broken-2.json.
  put(dir / "subscriptions.broken.json", "earlier");
  const std::string text = R"({"dpapi": ")" + sealed_link_of_other_user() + "\"}";
  put(path, text);
  // Once the unreadable file has moved aside, its path is free. The load can therefore start from
  // an empty list, add the active key and seal a new file there.
  auto entries = load(std::string(A));
  EXPECT_EQ(urls(entries), std::vector<std::string>{std::string(A)});
  EXPECT_EQ(errors.str(),
            "[tarvel] " + path.string() + ": не удалось расшифровать, используются значения по умолчанию\n");
  EXPECT_EQ(disk(dir / "subscriptions.broken.json"), "earlier") << "an earlier set-aside file is never replaced";
  EXPECT_EQ(disk(dir / "subscriptions.broken-2.json"), text);
  auto on_disk = sealed_on_disk();
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(urls(*on_disk), std::vector<std::string>{std::string(A)});

  // A sealed payload that is not a registry counts the same.
  errors.str("");
  // This payload unseals correctly but its entry has no url. The message is the same as for a
  // failed unsealing, without the column a plain file would get.
  put_sealed(R"({"entries":[{"name":"x"}]})");
  EXPECT_TRUE(load().empty());
  EXPECT_EQ(errors.str(),
            "[tarvel] " + path.string() + ": не удалось расшифровать, используются значения по умолчанию\n");
}

TEST_F(RegistryFile, AFileThatCannotMoveAsideStaysUntouched) {
  const std::string text = registry_text({R"({"name":"no url"})"});
  put(path, text);
  // With the rename refused, the broken file has no second copy. Adding the active key would mean
  // saving over it, so the load must return an empty list and write nothing.
  files.fail_rename = std::make_error_code(std::errc::permission_denied);
  EXPECT_TRUE(load(std::string(A)).empty()) << "no active key is added over a file that stays";
  EXPECT_EQ(disk(path), text);
}

TEST_F(RegistryFile, SavingAnEmptyListDeletesTheFile) {
  // The content is no registry, which shows that deleting does not depend on the old file being
  // readable.
  put(path, "x");
  ASSERT_TRUE(storage::save_subscription_registry(store, dir.path(), {}).has_value());
  EXPECT_EQ(disk(path), "<missing>");
  EXPECT_TRUE(storage::save_subscription_registry(store, dir.path(), {}).has_value()) << "already gone";

  put(path, "x");
  // A file that is already gone counts as deleted, but one that cannot be removed is reported and
  // stays in place.
  files.fail_remove = std::make_error_code(std::errc::permission_denied);
  auto removed = storage::save_subscription_registry(store, dir.path(), {});
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().message, std::make_error_code(std::errc::permission_denied).message());
  EXPECT_EQ(disk(path), "x");
}

TEST_F(RegistryFile, AFailedWriteLeavesThePreviousFile) {
  ASSERT_TRUE(storage::save_subscription_registry(store, dir.path(), {storage::new_entry(std::string(A))}));
  const std::string before = disk(path);
  files.fail_write = std::make_error_code(std::errc::no_space_on_device);
  // Saves B over A, so a file that was replaced or half written would differ from the text kept in
  // `before`.
  auto saved = storage::save_subscription_registry(store, dir.path(), {storage::new_entry(std::string(B))});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message, std::make_error_code(std::errc::no_space_on_device).message());
  EXPECT_EQ(disk(path), before);
}

TEST(RegistryNormalise, ReportsOnlyRealChanges) {
  const std::string a(A), b(B), u(U);
  // `changed` is what normalising reports back. A false "true" would cause a needless rewrite, and
  // a missed change would leave the file out of step. An active key is put in front only if the
  // list lacks it; one already there keeps its place, as in {b, a}. Urls are compared with letter
  // case, so /s/b and /s/B are two keys.
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::optional<std::string> active;
    std::vector<std::string> urls;
    bool changed;
  } cases[] = {
      {"nothing to do", {storage::new_entry(a), storage::new_entry(b)}, a, {a, b}, false},
      {"active added in front", {storage::new_entry(b)}, a, {a, b}, true},
      {"off the list dropped", {storage::new_entry(u), storage::new_entry(b)}, std::nullopt, {b}, true},
      {"repeat dropped", {storage::new_entry(b), storage::new_entry(b)}, std::nullopt, {b}, true},
      {"active's selection cleared", {storage::new_entry(b), Entry{a, "n", "sel", std::nullopt}}, a, {b, a}, true},
      {"case differs: two keys",
       {storage::new_entry(b), storage::new_entry("https://sub.example.com/s/B")},
       std::nullopt,
       {b, "https://sub.example.com/s/B"},
       false},
      {"active off the list", {storage::new_entry(b)}, u, {b}, false},
  };
  // The loop takes a non-const reference because normalising edits the entries in place.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(storage::normalize_registry(c.entries, c.active, kHosts), c.changed);
    EXPECT_EQ(urls(c.entries), c.urls);
    for (const Entry& e : c.entries) {
      // An empty optional equals no string, so the cases without an active key skip this check.
      // Otherwise the active entry must hold neither a selection nor a profile, since its live
      // state is kept elsewhere.
      if (e.url == c.active) EXPECT_FALSE(e.selected || e.profile);
    }
  }
}

// ---- The registry in the application state: on-demand load, listing, rename.

namespace {

struct Env : tests::CommandEnv {
  std::filesystem::path path = dir / "subscriptions.json";

  // Without the host list, A and B would not count as allowed keys, and normalising could drop
  // them.
  Env() { app->catalogue_hosts = kHosts; }

  void set_active(std::optional<std::string> url) { app->settings.write()->subscriptionUrl = std::move(url); }
  std::string disk() { return files.read_file(path).value_or("<missing>"); }
  void put(std::string_view text) { ASSERT_TRUE(store.write_text_atomic(path, text).has_value()); }

  // Calls the command by name with JSON arguments, so reading the arguments and writing the answer
  // or error as text are tested too.
  invoke::Answer rename(std::string id, std::string name) {
    return call("rename_subscription", json::Value{{"id", id}, {"name", name}});
  }
  // Keeps just the payloads of "subscriptions" events, in the order they were sent, so other
  // events cannot upset the counts.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : handle->events())
      if (e.name == "subscriptions") out.push_back(e.payload);
    return out;
  }
  // Takes the registry lock for this one expression. Do not call it while a hold from
  // lock_registry is still in scope.
  std::vector<std::string> memory() { return urls(*app->registry.lock()); }
};

std::string id_of(std::string_view url) { return storage::subscription_key_id(url); }

}  // namespace

TEST(LockRegistry, LoadsOnDemandAndProtectsAFileItCannotUse) {
  {
    SCOPED_TRACE("no file: an empty list, nothing written");
    Env env;
    env.set_active(std::string(A));
    auto held = state::lock_registry(*env.app, env.store, std::string(A));
    ASSERT_TRUE(held.has_value());
    // Although A is active, it is not added when there is no file. The next block has a valid but
    // empty file, and there A does appear.
    EXPECT_TRUE((*held)->empty());
    EXPECT_EQ(env.disk(), "<missing>");
  }
  {
    SCOPED_TRACE("a valid file without keys does not block");
    Env env;
    env.put(R"({"entries":[]})");
    auto held = state::lock_registry(*env.app, env.store, std::string(A));
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(urls(**held), std::vector<std::string>{std::string(A)});
  }
  {
    SCOPED_TRACE("a file with keys is loaded into memory");
    Env env;
    env.put(registry_text({entry_text(B)}));
    {
      auto held = state::lock_registry(*env.app, env.store, std::nullopt);
      ASSERT_TRUE(held.has_value());
    }
    EXPECT_EQ(env.memory(), std::vector<std::string>{std::string(B)});
  }
  {
    SCOPED_TRACE("a broken file that cannot move aside");
    Env env;
    const std::string text = R"({"entries":[{"name":"no url"}]})";
    env.put(text);
    env.files.fail_rename = std::make_error_code(std::errc::permission_denied);
    auto held = state::lock_registry(*env.app, env.store, std::string(A));
    ASSERT_FALSE(held.has_value());
    // A file that can neither be used nor moved aside gives an error instead of an empty list,
    // because a caller that got an empty list could save over it.
    EXPECT_EQ(held.error(), command_error::error_with_message(command_error::Code::local_unavailable, ""));
    EXPECT_EQ(env.disk(), text);
    EXPECT_TRUE(env.memory().empty()) << "the lock was released";
  }
}

TEST(SubscriptionSummary, FieldsOfOneKey) {
  // Pins the id to a literal. The other tests compute ids with the same function, so they would
  // not notice if its result changed.
  EXPECT_EQ(storage::subscription_key_id("https://sub.example.com/s/abc"), "3d2777e6e40554e3");

  Profile only_download;
  only_download.meta.download = 5;
  // Expected from these values: used is 3 + 4 = 7, and locations is 2, because the wireguard node
  // is marked local and left out of the count.
  Profile both = profile_with(
      "Plan", {test_support::stored_node("a", "vless", false), test_support::stored_node("l", "wireguard", true),
               test_support::stored_node("b", "trojan", false)});
  both.meta.upload = 3;
  both.meta.download = 4;
  both.meta.total = 100;
  both.meta.expire = 1800000000;
  both.lastError = "timeout";
  // A url that does not parse still gets a row, with an empty host. A host that does parse is
  // shown in lower case and, for international names, in its xn-- form.
  struct Case {
    std::string name, url;
    const Profile* profile;
    std::string json;
  } cases[] = {
      {"no profile", "https://SUB.Example.com/s/abc", nullptr,
       R"({"id":"ID","name":null,"title":null,"host":"sub.example.com","active":false,"expire":null,"used":0,)"
       R"("total":null,"locations":0,"fetchedAt":0,"lastError":null})"},
      {"only download", "https://sub.example.com/s/abc", &only_download,
       R"({"id":"ID","name":null,"title":null,"host":"sub.example.com","active":false,"expire":null,"used":5,)"
       R"("total":null,"locations":0,"fetchedAt":0,"lastError":null})"},
      {"every member; local nodes not counted", "https://sub.example.com/s/abc", &both,
       R"({"id":"ID","name":null,"title":"Plan","host":"sub.example.com","active":false,"expire":1800000000,)"
       R"("used":7,"total":100,"locations":2,"fetchedAt":1700000000000,"lastError":"timeout"})"},
      {"does not parse", "https://[::1/s", nullptr,
       R"({"id":"ID","name":null,"title":null,"host":"","active":false,"expire":null,"used":0,)"
       R"("total":null,"locations":0,"fetchedAt":0,"lastError":null})"},
      {"international host in ASCII", "https://Пример.рф/s", nullptr,
       R"({"id":"ID","name":null,"title":null,"host":"xn--e1afmkfd.xn--p1ai","active":false,"expire":null,"used":0,)"
       R"("total":null,"locations":0,"fetchedAt":0,"lastError":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected = c.json;
    // The id depends on the url of the case, so a placeholder is swapped for it. The id is the
    // first member, so the first "ID" found is the placeholder.
    expected.replace(expected.find("ID"), 2, id_of(c.url));
    EXPECT_EQ(state::serialize_subscription_summary(
                  {state::make_subscription_summary(c.url, std::nullopt, c.profile, false)}),
              "[" + expected + "]");
  }
}

TEST(ListSubscriptions, ActiveKeyFirstWhenTheRegistryLacksItElseInItsPlace) {
  Env env;
  *env.app->profile.write() = profile_with("Live");
  *env.app->registry.lock() = {Entry{std::string(B), "Work", std::nullopt, profile_with("Stored")}};

  // The registry holds just B, so the active key A gets a row of its own in front, with no name
  // but with the live profile's title.
  env.set_active(std::string(A));
  auto list = state::list_subscriptions(*env.app);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, id_of(A));
  EXPECT_EQ(list[0].name, std::nullopt);
  EXPECT_TRUE(list[0].active);
  EXPECT_EQ(list[0].title, "Live");
  EXPECT_EQ(list[1].title, "Stored");
  EXPECT_FALSE(list[1].active);

  // B is now both active and in the registry. It must give one row, not two, and keep its stored
  // name while the title comes from the live profile.
  env.set_active(std::string(B));
  list = state::list_subscriptions(*env.app);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "Work");
  EXPECT_EQ(list[0].title, "Live") << "the active key shows the live profile, not the stored one";
  EXPECT_TRUE(list[0].active);

  env.set_active(std::string(U));
  list = state::list_subscriptions(*env.app);
  ASSERT_EQ(list.size(), 2u) << "an active key off the host list is still listed";
  EXPECT_EQ(list[0].id, id_of(U));

  // With no active key the list is just what the registry holds.
  env.set_active(std::nullopt);
  EXPECT_EQ(state::list_subscriptions(*env.app).size(), 1u);
}

TEST(CleanSubscriptionName, Table) {
  const std::string forty(40, 'x');
  auto repeat = [](std::string_view piece, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += piece;
    return s;
  };
  // Trimming comes before the cut to 40: 39 letters and " tail" are cut right after the space, and
  // that space stays. The limit counts code points, not bytes, so 41 Cyrillic letters of two bytes
  // each become 40 letters, or 80 bytes. A name with nothing left becomes no name instead of an
  // empty text.
  struct Case {
    std::string name, input;
    std::optional<std::string> expected;
  } cases[] = {
      {"spaces and a bell only", "  \a \u3000", std::nullopt},
      {"empty", "", std::nullopt},
      {"controls inside removed", "Ho\x1Fme\u0085!", "Home!"},
      {"trimmed at both ends", " \tHome \n", "Home"},
      {"41 characters", forty + "y", forty},
      {"a 40th character that is a space stays", std::string(39, 'x') + " tail", std::string(39, 'x') + " "},
      {"cut counts code points", repeat("я", 41), repeat("я", 40)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(commands::clean_subscription_name(c.input), c.expected);
  }
}

TEST(RenameSubscription, NamesTheKeySavesAndEmits) {
  Env env;
  // The key exists just in the file at this point, so the rename has to load the registry before
  // it can find the id.
  env.put(registry_text({entry_text(B, R"(,"name":"Old")")}));
  auto answer = env.rename(id_of(B), "  New name\a ");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, "null");
  EXPECT_EQ(env.memory(), std::vector<std::string>{std::string(B)});
  EXPECT_EQ((*env.app->registry.lock())[0].name, "New name");
  // Loads from disk again, because the name in memory alone would not prove that the rename was
  // saved.
  auto loaded = storage::load_subscription_registry(env.store, env.dir.path(), std::nullopt, kHosts);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].name, "New name");
  ASSERT_EQ(env.events().size(), 1u);
  // The event carries the whole list, in the same form as the listing, not just the renamed key.
  EXPECT_EQ(env.events()[0], state::serialize_subscription_summary(state::list_subscriptions(*env.app)));
}

TEST(RenameSubscription, Outcomes) {
  {
    SCOPED_TRACE("clearing the name");
    Env env;
    *env.app->registry.lock() = {Entry{std::string(B), "Old", std::nullopt, std::nullopt}};
    // Spaces and a bell clean down to nothing, which removes the old name and still counts as a
    // successful rename.
    ASSERT_TRUE(env.rename(id_of(B), " \a ").has_value());
    ASSERT_EQ(env.events().size(), 1u);
    EXPECT_NE(env.events()[0].find(R"("name":null)"), std::string::npos) << env.events()[0];
  }
  {
    SCOPED_TRACE("unknown id");
    Env env;
    *env.app->registry.lock() = {storage::new_entry(std::string(B))};
    // A is neither in the list nor active, so there is nothing to name. The command must fail
    // without sending an event.
    auto answer = env.rename(id_of(A), "x");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), R"({"code":"subscription_not_found","message":""})");
    EXPECT_TRUE(env.events().empty());
  }
  {
    SCOPED_TRACE("the active key off the host list is never added, so it is not found");
    Env env;
    env.set_active(std::string(U));
    auto answer = env.rename(id_of(U), "x");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), R"({"code":"subscription_not_found","message":""})");
  }
  {
    SCOPED_TRACE("the active key the registry lacks is created first and saved");
    Env env;
    env.set_active(std::string(A));
    *env.app->registry.lock() = {storage::new_entry(std::string(B))};
    // A is active but not in the list. Normalising puts it in front before the id is looked up, so
    // it can be found and named.
    ASSERT_TRUE(env.rename(id_of(A), "Mine").has_value());
    EXPECT_EQ(env.memory(), (std::vector<std::string>{std::string(A), std::string(B)}));
    EXPECT_EQ((*env.app->registry.lock())[0].name, "Mine");
    auto loaded = storage::load_subscription_registry(env.store, env.dir.path(), std::string(A), kHosts);
    EXPECT_EQ(urls(loaded), env.memory());
    EXPECT_EQ(loaded[0].name, "Mine");
    ASSERT_EQ(env.events().size(), 1u);
    // A result of 0 means the payload starts with this text, so A is the first row and has its new
    // name.
    EXPECT_EQ(env.events()[0].find(R"([{"id":")" + id_of(A) + R"(","name":"Mine")"), 0u) << env.events()[0];
  }
  {
    SCOPED_TRACE("a failed save changes nothing");
    Env env;
    *env.app->registry.lock() = {Entry{std::string(B), "Old", std::nullopt, std::nullopt}};
    // The file cannot be opened for the save. Memory must still say "Old" afterwards, so the new
    // list may replace the old one only after the save has succeeded.
    env.files.fail_open = std::make_error_code(std::errc::permission_denied);
    auto answer = env.rename(id_of(B), "New");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(),
              R"({"code":"io","message":")" + std::make_error_code(std::errc::permission_denied).message() + "\"}");
    EXPECT_EQ((*env.app->registry.lock())[0].name, "Old");
    EXPECT_TRUE(env.events().empty());
    EXPECT_EQ(env.disk(), "<missing>");
  }
  {
    SCOPED_TRACE("a registry file that cannot be used");
    Env env;
    const std::string text = R"({"entries":[{"name":"no url"}]})";
    env.put(text);
    env.files.fail_rename_of = "subscriptions.json";
    env.files.fail_rename = std::make_error_code(std::errc::permission_denied);
    auto answer = env.rename(id_of(B), "x");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), R"({"code":"local_unavailable","message":""})");
    // The rename stops before saving, so the unusable file keeps its text.
    EXPECT_EQ(env.disk(), text);
  }
}

TEST(RenameSubscription, WaitsForAKeyChangeUnderWay) {
  // A switch from A to B runs under the subscription lock. A rename asked meanwhile must see B as
  // the active key: normalising with A would clear the content and choice just parked in A's entry.
  Env env;
  env.set_active(std::string(A));
  env.app->settings.write()->selected = "a1";
  *env.app->profile.write() = profile_with("A", {test_support::stored_node("a1", "vless", false)});
  *env.app->registry.lock() = {storage::new_entry(std::string(A)),
                               Entry{std::string(B), "Old", std::nullopt, std::nullopt}};
  // The test takes the subscription lock itself, before the rename starts, to stand in for a
  // switch that is under way.
  auto switching = env.app->subscription_lock->try_lock();
  ASSERT_TRUE(switching.owns_lock());
  // Each of the four blocking threads of the runtime waits, so no registry step of the rename can
  // run before the switch.
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  for (int i = 0; i < 4; ++i)
    boost::asio::post(env.rt.blocking_executor(), [opened] { test_support::pass_gate(opened); });

  // The rename runs on this context in the test's own thread, so the test decides when it moves
  // on.
  boost::asio::io_context io;
  auto renamed =
      boost::asio::co_spawn(io, commands::rename_subscription(env.context(), id_of(B), "New"), boost::asio::use_future);
  // Runs the rename as far as it can get and returns without waiting. A is still the active key
  // here, which is the moment when a rename that did not wait would read the wrong one.
  io.poll();
  // Makes B active and parks A's live profile and its selection "a1" in A's registry entry.
  ASSERT_TRUE(catalogue::activate_subscription_key(env.context(), std::string(B), true).has_value());
  // Gives up the subscription lock by assigning an empty one. It follows the switch, so a rename
  // that waits for the lock finds B active. The gate then frees the blocking threads, and run()
  // carries the rename to its end.
  switching = {};
  gate.set_value();
  io.run();
  ASSERT_TRUE(renamed.get().has_value());

  // Had the rename normalised with A as the active key, A's entry would have lost its profile and
  // selection. Both checks guard against that, once in memory and once in the saved file.
  const auto parked_and_named = [](const std::vector<Entry>& entries) {
    ASSERT_EQ(urls(entries), (std::vector<std::string>{std::string(A), std::string(B)}));
    ASSERT_TRUE(entries[0].profile.has_value());
    EXPECT_EQ(entries[0].profile->meta.title, "A");
    EXPECT_EQ(entries[0].selected, "a1");
    EXPECT_EQ(entries[1].name, "New");
  };
  parked_and_named(*env.app->registry.lock());
  // Loads with B active, as it now is; passing A would make the load itself clear the parked
  // content.
  parked_and_named(storage::load_subscription_registry(env.store, env.dir.path(), std::string(B), kHosts));
}

TEST_F(RegistryFile, WithoutSealingNothingIsWrittenInTheClear) {
  // The urls carry the provider's token: a plain file is read, but never written.
  platform::UserSealer failing{dir / "platform", 1000, true};
  std::ostringstream lines;
  storage::Store unsealed{files, failing, lines};
  // U is off the host list, so loading changes the list and tries to save it. That save fails for
  // lack of sealing, and the file must keep its text, U included.
  const std::string text = registry_text({entry_text(B), entry_text(U)});
  put(path, text);
  auto entries = storage::load_subscription_registry(unsealed, dir.path(), std::nullopt, kHosts);
  EXPECT_EQ(urls(entries), std::vector<std::string>{std::string(B)}) << "the failed save is ignored at load";
  EXPECT_EQ(disk(path), text);
  // An explicit save reports the failure that loading passes over, and again leaves the file as it
  // was.
  auto saved = storage::save_subscription_registry(unsealed, dir.path(), entries);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message, path.string() + ": не удалось зашифровать список подписок, файл не записан");
  EXPECT_EQ(disk(path), text);
}
