/*
 * Exercises the list of locally imported WireGuard configurations, from pasted text to stored file
 * to command answer. The first tests feed text to storage::read_import_text and check which nodes
 * and which skip reasons come out. The LocalEdits tests call the import, rename and delete tasks
 * directly and compare the places that must agree: the list in AppState, local.json on disk and
 * the local nodes of the profile. The LocalCommands tests go through env.call, so they see JSON
 * answers and side effects on pings, settings and the engine. Env::keep seeds disk and memory
 * alike before an edit; tests that need the two to differ write the file themselves.
 */
#include "desktop/catalogue/local_configs.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/json/reader.hpp"
#include "core/import/wireguard.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/engine/disconnect_notice.hpp"
#include "desktop/measurements/command_neighbours.hpp"
#include "desktop/model/engine_control.hpp"
#include "desktop/model/settings.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/storage/local_file.hpp"
#include "desktop/storage/local_import.hpp"
#include "desktop/storage/store.hpp"
#include "fakes/faulty_files.hpp"
#include "fakes/recording_app_handle.hpp"
#include "fakes/recording_engine_control.hpp"
#include "fakes/recording_notifier.hpp"
#include "fakes/scripted_command_neighbours.hpp"
#include "platform/base/clock.hpp"
#include "support/command_env.hpp"
#include "support/nodes.hpp"
#include "support/real_limit.hpp"
#include "support/stop_unless.hpp"
#include "support/temp_dir.hpp"

namespace {

using connection_status::ConnectionState;
using test_support::node_ids;
using test_support::stored_node;

constexpr std::string_view kPrivate = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr std::string_view kPublic = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";

// One [Interface] block with a peer; `head` goes before it, `extra` into the interface.
std::string conf_block(std::string_view endpoint, std::string_view head = "", std::string_view extra = "") {
  // A head or extra must end with its own newline, or it would run into the header or key that
  // follows. The block itself ends with one too, so tests can join blocks by plain concatenation
  // to get a text with several configurations.
  return std::string(head) + "[Interface]\nPrivateKey = " + std::string(kPrivate) + "\nAddress = 10.8.0.2/32\n" +
         std::string(extra) + "[Peer]\nPublicKey = " + std::string(kPublic) + "\nEndpoint = " + std::string(endpoint) +
         "\nAllowedIPs = 0.0.0.0/0\n";
}

// The host goes in as given, so an IPv6 host has to arrive in brackets, as in "[2001:db8::1]";
// otherwise its colons would mix with the one before the port. The name becomes the fragment
// without any escaping, so it should hold plain characters.
std::string wg_link(std::string_view host, std::string_view name) {
  return "wg://" + std::string(kPrivate) + "@" + std::string(host) + ":51820?pbk=" + std::string(kPublic) +
         "&address=10.8.0.2/32#" + std::string(name);
}

// Keeps the order of the nodes, so comparing the result with a list checks the order as well as
// the names.
std::vector<std::string> node_names(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const Node& n : nodes) out.push_back(n.name);
  return out;
}

std::vector<std::string> skipped_reasons(const std::vector<Skipped>& skipped) {
  std::vector<std::string> out;
  for (const Skipped& s : skipped) out.push_back(s.reason);
  return out;
}

// Reads a text that the test expects to be accepted. A refusal is recorded as a non-fatal failure
// and an empty ImportRead is returned, so the caller's comparisons still run. The streamed code
// name is evaluated only when the expectation fails, which matters because error() may be called
// only when there is no value.
storage::ImportRead read_ok(std::string_view text, std::optional<std::string_view> file_name = std::nullopt) {
  auto read = storage::read_import_text(text, file_name);
  EXPECT_TRUE(read.has_value()) << error_codes::code_name(read.error());
  return read ? std::move(*read) : storage::ImportRead{};
}

// The command environment with the local list's helpers.
struct Env : tests::CommandEnv {
  // save_local_file takes this full path, while load_local_file takes the folder and finds the
  // file in it.
  std::filesystem::path local_path() const { return dir / "local.json"; }
  // The "<missing>" text stands for a file that cannot be read, so a before-and-after comparison
  // also works when there is no file.
  std::string disk(const std::filesystem::path& p) { return files.read_file(p).value_or("<missing>"); }
  std::vector<Node> stored_list() {
    // The list is copied while the lock is held and the lock goes on return. A test that kept the
    // guard would block the next task that edits the list.
    auto list = app->local_configs.lock();
    return *list;
  }
  std::vector<Node> profile_nodes() { return app->profile.read()->nodes; }
  void keep(std::vector<Node> nodes) {
    // The save comes first because the next line moves the nodes away. ASSERT_TRUE leaves this
    // function only, not the calling test; after a failed save the list in memory keeps its old
    // content.
    ASSERT_TRUE(storage::save_local_file(store, local_path(), nodes).has_value());
    *app->local_configs.lock() = std::move(nodes);
  }
};

json::Value parse(std::string_view text) { return json::parse_value(text).value(); }

}  // namespace

// ---- reading the imported text ----

TEST(LocalImportText, SizeLimitAndEmptyTexts) {
  const std::string conf = conf_block("198.51.100.7:51820");
  // The block ends with a newline, so the added # begins a comment line of its own. The block must
  // stay shorter than kMaxImportBytes, otherwise the resize would cut into it instead of padding
  // it.
  std::string at_limit = conf + "#";
  at_limit.resize(storage::kMaxImportBytes, 'x');  // one long comment line fills it up
  // Size is checked to the byte: a text of exactly kMaxImportBytes is read, one more is refused.
  // Text without any configuration gives local_empty rather than an empty success, and a
  // commented-out [Interface] header does not count as one.
  struct Case {
    std::string name, text;
    std::optional<error_codes::Code> error;
  } cases[] = {
      {"one byte over", at_limit + "x", error_codes::Code::local_too_big},
      {"at the limit", at_limit, std::nullopt},
      {"empty", "", error_codes::Code::local_empty},
      {"blank and comments", "\n  \n# one\n// two\n#[Interface]\n", error_codes::Code::local_empty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = storage::read_import_text(c.text, std::nullopt);
    if (!c.error) {
      ASSERT_TRUE(read.has_value()) << error_codes::code_name(read.error());
      EXPECT_EQ(read->nodes.size(), 1u);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

TEST(LocalImportText, BlockNames) {
  const std::string first = conf_block("198.51.100.7:51820");
  const std::string second = conf_block("198.51.100.8:51820");
  // The text after the # is 49 characters, which is already too long to serve as a title. Together
  // with a keyed comment and a bare # it leaves the block without a usable comment, so the name
  // falls back to "WireGuard".
  const std::string long_comment = "# " + std::string(49, 'c') + "\n";
  // A name comment beats the file name. With two blocks the file name gets the block's position,
  // so "office" gives "office 1" for the first even when the second carries its own name; a single
  // block takes it without a number. A name comment with no value is treated as an ordinary
  // comment, which is why "# name:" yields the title "name:".
  struct Case {
    std::string name, text;
    std::optional<std::string> file_name;
    std::vector<std::string> names;
  } cases[] = {
      {"file name numbers the blocks", first + second, "office", {"office 1", "office 2"}},
      {"name comment wins",
       first + conf_block("198.51.100.8:51820", "", "# Name: Office\n"),
       "office",
       {"office 1", "Office"}},
      {"name with equals, any case", conf_block("198.51.100.7:51820", "#NAME = Home\n"), " home.conf ", {"Home"}},
      {"one block takes the file name", first, "  office  ", {"office"}},
      {"blank file name counts as none", conf_block("198.51.100.7:51820", "# Moscow node\n"), "  ", {"Moscow node"}},
      {"comment title", conf_block("198.51.100.7:51820", "# Moscow node\n"), std::nullopt, {"Moscow node"}},
      {"long and keyed comments passed over",
       conf_block("198.51.100.7:51820", long_comment + "# a = b\n#\n"),
       std::nullopt,
       {"WireGuard"}},
      {"empty name comment falls through", conf_block("198.51.100.7:51820", "# name:\n"), std::nullopt, {"name:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The view points into the case's own string, which outlives the call. A blank file name is
    // still passed on as present, since ignoring it is the reader's task and one of the cases.
    std::optional<std::string_view> file_name;
    if (c.file_name) file_name = *c.file_name;
    EXPECT_EQ(node_names(read_ok(c.text, file_name).nodes), c.names);
  }
}

TEST(LocalImportText, RefusedBlocksAndLinksAreSkippedNotFatal) {
  // Jc = 4 makes the whole block refused, while Jc = 0 in the next one leaves it an ordinary
  // WireGuard block. The two also put their name comments in different places, before the
  // [Interface] header and inside the section.
  const std::string amnezia = conf_block("198.51.100.7:51820", "# Name: Amnezia\n", "Jc = 4\n");
  const std::string plain_jc = conf_block("198.51.100.8:51820", "", "# Name: Plain\nJc = 0\n");
  const std::string vless = "vless://u@203.0.113.5:443?security=tls&sni=vpn.example#Other";
  // The entries of skipped and codes at the same index describe the same refused item: one is the
  // text for the user, the other the stable code.
  struct Case {
    std::string name, text;
    std::vector<std::string> kept, skipped, codes;
  } cases[] = {
      {"AmneziaWG refused, Jc 0 accepted",
       amnezia + plain_jc,
       {"Plain"},
       {std::string(wireguard::AMNEZIA_REFUSAL)},
       {"amnezia"}},
      {"vless beside wg",
       vless + "\n" + wg_link("198.51.100.7", "Home") + "\n",
       {"Home"},
       {std::string(storage::kWireguardOnlyReason)},
       {"wireguard_only"}},
      {"missing peer",
       "# Name: Bare\n[Interface]\nPrivateKey = " + std::string(kPrivate) + "\nAddress = 10.0.0.2/32\n",
       {},
       {"нет [Peer]"},
       {"incomplete"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The read succeeds even when nothing is kept. The block without a peer gives no nodes and one
    // skipped entry, unlike a text with no configuration at all, which is an error.
    auto read = read_ok(c.text);
    EXPECT_EQ(node_names(read.nodes), c.kept);
    EXPECT_EQ(skipped_reasons(read.skipped), c.skipped);
    std::vector<std::string> codes;
    for (const Skipped& s : read.skipped) codes.push_back(s.code);
    EXPECT_EQ(codes, c.codes);
  }
}

TEST(LocalImportText, NodesAreLocalAndEachIdKeptOnce) {
  const std::string once = conf_block("198.51.100.7:51820");
  // Three blocks go in as A, B, A and two nodes come out as B, A, so index 1 below is the repeated
  // configuration.
  auto read = read_ok(once + conf_block("198.51.100.8:51820") + once);
  ASSERT_EQ(read.nodes.size(), 2u);
  // The later copy replaces the earlier one and takes the last place.
  auto plain = wireguard::parse_wireguard_conf(once);
  ASSERT_TRUE(plain.has_value());
  // The name "x" is arbitrary. The text read above has no such name, so the equal ids below also
  // show that the id does not depend on the name.
  const Node built = wireguard::convert_wireguard_conf(*wireguard::check_required_wireguard_fields(*plain), "x");
  // A local id is the fingerprint of the word "local" and the plain id of the configuration. The
  // prefix keeps it different from the id the same configuration gets when it is converted without
  // being imported locally.
  const std::string local_id = wireguard::fingerprint_strings({std::string_view("local"), std::string_view(built.id)});
  EXPECT_EQ(read.nodes[1].id, local_id);
  for (const Node& n : read.nodes) {
    EXPECT_TRUE(n.local);
    EXPECT_EQ(n.protocol, "wireguard");
    EXPECT_FALSE(n.section.has_value());
    EXPECT_FALSE(n.multiplier.has_value());
  }
}

TEST(LocalConfigSummaries, EndpointBracketsIpv6) {
  // The last argument of stored_node marks the node as local. Its id doubles as the name, as the
  // expected text shows.
  Node v6 = stored_node("a", "wireguard", true);
  v6.address = "2001:db8::1";
  v6.port = 51820;
  Node v4 = stored_node("b", "wireguard", true);
  v4.address = "198.51.100.7";
  v4.port = 443;
  v4.country = "de";
  json::Writer out;
  local_configs::write_summaries(out, {local_configs::summarize(v6), local_configs::summarize(v4)});
  // Comparing the exact text fixes the key order and the null written for an absent country. The
  // IPv6 address needs its brackets because otherwise the port could not be told from the last
  // group of the address.
  EXPECT_EQ(out.text(),
            R"([{"id":"a","name":"a","country":null,"protocol":"wireguard","endpoint":"[2001:db8::1]:51820"},)"
            R"({"id":"b","name":"b","country":"de","protocol":"wireguard","endpoint":"198.51.100.7:443"}])");
}

// ---- the edits of the stored list ----

TEST(LocalEdits, ImportStopsAtTwoHundred) {
  Env env;
  std::vector<Node> stored;
  // With 199 stored there is one free place under the cap of 200. Of the three incoming nodes n1
  // therefore takes it, and n2 and n3 are counted as dropped, while the task itself still
  // succeeds.
  for (int i = 0; i < 199; ++i) stored.push_back(stored_node("s" + std::to_string(i), "wireguard", true));
  env.keep(stored);
  auto counts =
      local_configs::import_configs_task(*env.app, env.store,
                                         {stored_node("n1", "wireguard", true), stored_node("n2", "wireguard", true),
                                          stored_node("n3", "wireguard", true)},
                                         lib::app_handle());
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->added, 1u);
  EXPECT_EQ(counts->updated, 0u);
  EXPECT_EQ(counts->dropped, 2u);
  EXPECT_EQ(env.stored_list().size(), 200u);
  EXPECT_EQ(env.stored_list().back().id, "n1");
  // The file is read back because the cap has to hold on disk as well as in memory.
  EXPECT_EQ(storage::load_local_file(env.store, env.dir.path()).nodes.size(), 200u);

  // A stored id is updated even at the cap.
  Node again = stored_node("s5", "wireguard", true);
  // The incoming name must lose to the stored "s5", while the address must be taken over. Checking
  // index 5 afterwards shows that an update keeps the node's place in the list.
  again.name = "incoming";
  again.address = "198.51.100.9";
  counts = local_configs::import_configs_task(*env.app, env.store, {again}, lib::app_handle());
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->updated, 1u);
  EXPECT_EQ(counts->added + counts->dropped, 0u);
  EXPECT_EQ(env.stored_list()[5].name, "s5");
  EXPECT_EQ(env.stored_list()[5].address, "198.51.100.9");
}

TEST(LocalEdits, ImportMergesByIdKeepingNameAndCountry) {
  struct Case {
    std::string name;
    std::optional<std::string> stored_country, incoming_country, kept_country;
  } cases[] = {
      {"stored country kept", "de", "nl", "de"},
      {"missing country taken", std::nullopt, "nl", "nl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    Node stored = stored_node("a", "wireguard", true);
    stored.name = "Mine";
    stored.country = c.stored_country;
    env.keep({stored});
    // This node is named "a" by stored_node, so finding "Mine" afterwards shows that the stored
    // name survives an import of the same configuration.
    Node incoming = stored_node("a", "wireguard", true);
    incoming.country = c.incoming_country;
    incoming.port = 4242;
    // The same node is passed twice, and both copies find the stored id, so the count is two
    // updates and no addition. The counts are of incoming items, not of distinct configurations.
    auto counts = local_configs::import_configs_task(*env.app, env.store, {incoming, incoming}, lib::app_handle());
    ASSERT_TRUE(counts.has_value());
    EXPECT_EQ(counts->updated, 2u);
    const Node kept = env.stored_list().at(0);
    EXPECT_EQ(kept.name, "Mine");
    EXPECT_EQ(kept.country, c.kept_country);
    EXPECT_EQ(kept.port, 4242);
  }
}

TEST(LocalEdits, OneConfigurationTwiceInABatchIsAddedThenUpdated) {
  Env env;
  // The list is empty at first. The first copy is added and the second must find the one just
  // added by the same batch, otherwise two entries with one id would be stored.
  auto counts = local_configs::import_configs_task(
      *env.app, env.store, {stored_node("a", "wireguard", true), stored_node("a", "wireguard", true)},
      lib::app_handle());
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->added, 1u);
  EXPECT_EQ(counts->updated, 1u);
  EXPECT_EQ(node_ids(env.stored_list()), std::vector<std::string>{"a"});
}

TEST(LocalEdits, Rename) {
  // 64 letters, two code points of a flag and four more letters make 70 characters. The cut to 64
  // leaves letters only, so the flag is gone before it could change the country, which stays "nl".
  const std::string seventy = std::string(64, 'a') + "\U0001F1E9\U0001F1EA" + "bbbb";
  struct Case {
    std::string name, input;
    std::optional<command_error::Code> code;
    std::string result;
    std::optional<std::string> country;
  } cases[] = {
      {"flag becomes the country", "🇩🇪 Berlin", std::nullopt, "Berlin", "de"},
      {"trimmed, country kept", "  Home \t", std::nullopt, "Home", "nl"},
      {"flag alone", "🇩🇪", command_error::Code::local_bad_name, "old", "nl"},
      {"spaces only", "   ", command_error::Code::local_bad_name, "old", "nl"},
      {"cut to 64 before the flag", seventy, std::nullopt, std::string(64, 'a'), "nl"},
  };
  // A name that is empty after trimming, or after the flag is taken off, is refused as a whole: in
  // the case of the flag alone the country stays "nl" too, although a valid flag was given.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    Node n = stored_node("a", "wireguard", true);
    n.name = "old";
    n.country = "nl";
    env.keep({n});
    auto renamed = local_configs::rename_config_task(*env.app, env.store, "a", c.input, lib::app_handle());
    if (!c.code) {
      EXPECT_TRUE(renamed.has_value());
    } else {
      ASSERT_FALSE(renamed.has_value());
      EXPECT_EQ(renamed.error().code, c.code);
      EXPECT_EQ(renamed.error().message, "");
    }
    EXPECT_EQ(env.stored_list().at(0).name, c.result);
    EXPECT_EQ(env.stored_list().at(0).country, c.country);
    // Read back from the file, so an accepted name is shown to be stored and a refused one to have
    // left the old name there.
    EXPECT_EQ(storage::load_local_file(env.store, env.dir.path()).nodes.at(0).name, c.result);
  }
}

TEST(LocalEdits, UnknownIdIsNotFound) {
  Env env;
  env.keep({stored_node("a", "wireguard", true)});
  const std::string before = env.disk(env.local_path());
  // The stored id is "a", so asking for "A" also shows that ids are compared with regard to case.
  auto renamed = local_configs::rename_config_task(*env.app, env.store, "A", "x", lib::app_handle());
  auto deleted = local_configs::delete_config_task(*env.app, env.store, "b", lib::app_handle());
  ASSERT_FALSE(renamed.has_value());
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(renamed.error().code, command_error::Code::local_not_found);
  EXPECT_EQ(deleted.error().code, command_error::Code::local_not_found);
  EXPECT_EQ(env.disk(env.local_path()), before);
}

TEST(LocalEdits, DeletingTheOnlyConfigurationRemovesTheFileAndItsLocation) {
  Env env;
  Node local = stored_node("a", "wireguard", true);
  local.name = "Office";
  env.keep({local});
  env.app->profile.write()->nodes = {stored_node("sub", "vless", false), local};
  // The answer is the name of the deleted configuration. Since it was the last one, the file is
  // removed instead of being rewritten with an empty list, and the subscription's node in the
  // profile stays.
  auto deleted = local_configs::delete_config_task(*env.app, env.store, "a", lib::app_handle());
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(*deleted, "Office");
  EXPECT_FALSE(std::filesystem::exists(env.local_path()));
  EXPECT_TRUE(env.stored_list().empty());
  EXPECT_EQ(node_ids(env.profile_nodes()), std::vector<std::string>{"sub"});
}

TEST(LocalEdits, EditsRebuildTheLocalLocationsOfTheProfile) {
  Env env;
  env.keep({stored_node("a", "wireguard", true)});
  // The local node starts between two subscription nodes. A rebuild keeps the subscription nodes
  // in their order and puts the whole local list after them, so "a" moves behind "sub2" and "b"
  // follows it.
  env.app->profile.write()->nodes = {stored_node("sub1", "vless", false), stored_node("a", "wireguard", true),
                                     stored_node("sub2", "vless", false)};
  ASSERT_TRUE(local_configs::import_configs_task(*env.app, env.store, {stored_node("b", "wireguard", true)},
                                                 lib::app_handle()));
  EXPECT_EQ(node_ids(env.profile_nodes()), (std::vector<std::string>{"sub1", "sub2", "a", "b"}));
}

TEST(LocalEdits, AFileThatGaveNothingIsNeverOverwritten) {
  struct Case {
    std::string name;
    Node node;
  } cases[] = {
      {"only a non-local node", stored_node("v", "wireguard", false)},
      {"only a local vless node", stored_node("v", "vless", true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    // Saved directly rather than with keep, so the list in memory stays empty while the file holds
    // a node that the local list cannot use. Writing an edit over it would lose that content,
    // hence local_unavailable for all three tasks.
    ASSERT_TRUE(storage::save_local_file(env.store, env.local_path(), {c.node}).has_value());
    const std::string before = env.disk(env.local_path());
    std::vector<std::expected<void, command_error::CommandError>> answers;
    answers.push_back(local_configs::rename_config_task(*env.app, env.store, "v", "x", lib::app_handle()));
    auto deleted = local_configs::delete_config_task(*env.app, env.store, "v", lib::app_handle());
    auto imported = local_configs::import_configs_task(*env.app, env.store, {stored_node("b", "wireguard", true)},
                                                       lib::app_handle());
    ASSERT_FALSE(answers[0].has_value());
    ASSERT_FALSE(deleted.has_value());
    ASSERT_FALSE(imported.has_value());
    EXPECT_EQ(answers[0].error().code, command_error::Code::local_unavailable);
    EXPECT_EQ(deleted.error().code, command_error::Code::local_unavailable);
    EXPECT_EQ(imported.error().code, command_error::Code::local_unavailable);
    // The content has to stay byte for byte where it was. Unlike text that cannot be parsed, this
    // file must not be moved to a .broken.json copy either.
    EXPECT_EQ(env.disk(env.local_path()), before);
    EXPECT_FALSE(std::filesystem::exists(env.dir / "local.broken.json"));
  }
}

TEST(LocalEdits, AnEmptyValidFileOrNoneIsWrittenOver) {
  struct Case {
    std::string name;
    std::optional<std::string> text;
  } cases[] = {{"no file", std::nullopt}, {"empty list", R"({"nodes":[]})"}};
  // The opposite of the previous test: an absent file or a valid one with no nodes has nothing to
  // lose, so the import goes ahead and the file ends up holding the new node alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    if (c.text) ASSERT_TRUE(env.store.write_text_atomic(env.local_path(), *c.text).has_value());
    auto counts = local_configs::import_configs_task(*env.app, env.store, {stored_node("b", "wireguard", true)},
                                                     lib::app_handle());
    ASSERT_TRUE(counts.has_value());
    EXPECT_EQ(node_ids(storage::load_local_file(env.store, env.dir.path()).nodes), std::vector<std::string>{"b"});
  }
}

TEST(LocalEdits, AFailedWriteChangesNothing) {
  struct Case {
    std::string name;
    bool delete_only;
  } cases[] = {{"save fails", false}, {"removal fails", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    env.keep({stored_node("a", "wireguard", true)});
    env.app->profile.write()->nodes = {stored_node("a", "wireguard", true)};
    const std::string before = env.disk(env.local_path());
    // Starts out as success and is set only from a failed result, so a task that unexpectedly
    // succeeds is caught by the ASSERT_FALSE below.
    std::expected<void, command_error::CommandError> answer;
    if (c.delete_only) {
      // Deleting the only configuration goes through removal of the file, so this is the operation
      // that has to fail here.
      env.files.fail_remove = std::make_error_code(std::errc::permission_denied);
      auto deleted = local_configs::delete_config_task(*env.app, env.store, "a", lib::app_handle());
      if (!deleted) answer = std::unexpected(deleted.error());
    } else {
      // A save finishes by renaming a temporary file into place, so failing the rename leaves the
      // earlier file untouched.
      env.files.fail_rename = std::make_error_code(std::errc::permission_denied);
      auto counts = local_configs::import_configs_task(*env.app, env.store, {stored_node("b", "wireguard", true)},
                                                       lib::app_handle());
      if (!counts) answer = std::unexpected(counts.error());
    }
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().code, command_error::Code::io);
    EXPECT_NE(answer.error().message, "");
    // Memory and profile may change only after the disk has accepted the edit. If the order were
    // reversed, the program would show a list that is gone after the next start.
    EXPECT_EQ(node_ids(env.stored_list()), std::vector<std::string>{"a"});
    EXPECT_EQ(node_ids(env.profile_nodes()), std::vector<std::string>{"a"});
    EXPECT_EQ(env.disk(env.local_path()), before);
  }
}

// ---- the commands ----

TEST(LocalCommands, ImportAnswersCountsSkippedAndConfigs) {
  Env env;
  const std::string vless = "vless://u@203.0.113.5:443?security=tls&sni=vpn.example#Other";
  auto answer =
      env.call("import_local_configs", json::Value{{"text", vless + "\n" + wg_link("[2001:db8::1]", "Home")}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const json::Value got = parse(*answer);
  EXPECT_EQ(got["added"], 1);
  EXPECT_EQ(got["updated"], 0);
  EXPECT_EQ(got["dropped"], 0);
  ASSERT_EQ(got["skipped"].size(), 1u);
  EXPECT_EQ(got["skipped"][0]["reason"], std::string(storage::kWireguardOnlyReason));
  ASSERT_EQ(got["configs"].size(), 1u);
  EXPECT_EQ(got["configs"][0]["name"], "Home");
  EXPECT_EQ(got["configs"][0]["endpoint"], "[2001:db8::1]:51820");
  // Index 1 is directly after the opening brace, so "added" has to be the first key. The parsed
  // value cannot show the order, hence the search in the raw text.
  EXPECT_EQ(answer->find("\"added\""), 1u);  // the key order of the answer
  EXPECT_LT(answer->find("\"skipped\""), answer->find("\"configs\""));

  // A refused command answers through the error side, which is JSON as well and carries the code
  // there.
  auto empty = env.call("import_local_configs", json::Value{{"text", "# nothing\n"}, {"fileName", "x.conf"}});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(parse(empty.error())["code"], "local_empty");
}

TEST(LocalCommands, ImportedConfigurationsArePingedUnlessNoticesAreHeldBack) {
  for (const bool held_back : {false, true}) {
    SCOPED_TRACE(held_back ? "held back" : "pinged");
    Env env;
    // Shared with the callback, which runs outside the test's thread of control, so the promise
    // lives as long as either side needs it. It can be set once, which is enough for the single
    // ping expected from one import.
    auto pinged = std::make_shared<std::promise<std::optional<std::vector<std::string>>>>();
    auto neighbours = std::make_shared<fakes::ScriptedRounds>();
    neighbours->on_ping_locations =
        [pinged](std::shared_ptr<lib::AppHandle>,
                 std::optional<std::vector<std::string>> ids) -> boost::asio::awaitable<measurements::LatencyMap> {
      pinged->set_value(std::move(ids));
      co_return measurements::LatencyMap{};
    };
    env.handle->manage<measurements::CatalogueRounds>(neighbours);
    auto notifier = std::make_shared<fakes::RecordingNotifier>();
    // The system state is busy in both rounds. Notices are held back only when game mode is on as
    // well, so the first round, with game mode off, still pings.
    notifier->set_state(platform::kQunsBusy);
    env.handle->manage<platform::Notifier>(notifier);
    env.app->settings.write()->gameMode = held_back;

    auto answer = env.call("import_local_configs", json::Value{{"text", wg_link("192.0.2.7", "Home")}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    const std::string id = parse(*answer)["configs"][0]["id"].get<std::string>();
    auto future = pinged->get_future();
    if (held_back) {
      // A ping that never comes can be shown only by waiting in real time, so this round costs 200
      // ms. The other round returns as soon as the ping arrives, up to kRealLimit.
      EXPECT_EQ(future.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    } else {
      ASSERT_EQ(future.wait_for(test_support::kRealLimit), std::future_status::ready);
      // The ping has to name the imported configuration alone rather than leave the ids unset.
      EXPECT_EQ(future.get(), std::optional(std::vector<std::string>{id}));
    }
  }
}

TEST(LocalCommands, RenameAndListAnswerTheSummaries) {
  Env env;
  env.keep({stored_node("a", "wireguard", true)});
  auto renamed = env.call("rename_local_config", json::Value{{"id", "a"}, {"name", "🇩🇪 Berlin"}});
  ASSERT_TRUE(renamed.has_value()) << renamed.error();
  EXPECT_EQ(parse(*renamed)[0]["name"], "Berlin");
  EXPECT_EQ(parse(*renamed)[0]["country"], "de");
  auto listed = env.call("local_configs", json::Value::object());
  ASSERT_TRUE(listed.has_value());
  // Both commands write the same summaries, so the texts can be compared without parsing.
  EXPECT_EQ(*listed, *renamed);
}

TEST(LocalCommands, DeletingTheConfigurationInUse) {
  // The engine is stopped only when both conditions hold: the status is connected or connecting,
  // and the node in use is the deleted one. A leftover node id with a disconnected status does not
  // count.
  struct Case {
    std::string name;
    ConnectionState status;
    std::string node_in_use;
    int stops;
  } cases[] = {
      {"connected to it", ConnectionState::connected, "a", 1},
      {"connecting to it", ConnectionState::connecting, "a", 1},
      {"connected elsewhere", ConnectionState::connected, "other", 0},
      {"disconnected", ConnectionState::disconnected, "a", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    env.keep({stored_node("a", "wireguard", true), stored_node("b", "wireguard", true)});
    {
      // The block ends the write guard before the command runs. The command changes the settings
      // itself, so a guard still held here would block it.
      auto settings = env.app->settings.write();
      settings->selected = "a";
      settings->favorites = {"x", "a", "y"};
    }
    {
      auto status = env.app->runtime->connection_status.write();
      status->status = c.status;
      status->nodeId = c.node_in_use;
    }
    auto answer = env.call("delete_local_config", json::Value{{"id", "a"}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(parse(*answer).size(), 1u);
    EXPECT_EQ(parse(*answer)[0]["id"], "b");
    // The selection and the favourite are cleared in every case, whether or not a connection was
    // up, and the order of the remaining favourites is kept.
    EXPECT_FALSE(env.app->settings.read()->selected.has_value());
    EXPECT_EQ(env.app->settings.read()->favorites, (std::vector<std::string>{"x", "y"}));
    EXPECT_NE(env.disk(env.dir / "settings.json"), "<missing>");
    EXPECT_EQ(env.engine->stops(), c.stops);
    // One notice goes with one stop, so the cases that leave the engine alone must also stay
    // silent.
    EXPECT_EQ(env.engine->notices().size(), static_cast<std::size_t>(c.stops));
    if (c.stops) EXPECT_EQ(env.engine->notices()[0].first, engine_control::ConnectionEvent::disconnected);
  }
}

TEST(LocalCommands, DeleteLeavesUnrelatedSettingsUnwritten) {
  Env env;
  env.keep({stored_node("a", "wireguard", true)});
  // The selection names another node and the favourites do not contain "a", so the deletion has
  // nothing to change in the settings. The file must then not be written, which the missing
  // settings.json shows.
  env.app->settings.write()->selected = "z";
  auto answer = env.call("delete_local_config", json::Value{{"id", "a"}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, "[]");
  EXPECT_EQ(env.disk(env.dir / "settings.json"), "<missing>");
  EXPECT_EQ(env.app->settings.read()->selected, "z");
}

TEST(DisconnectWithNotice, NoticeOnlyWhenAConnectionWasUpOrComing) {
  struct Case {
    ConnectionState status;
    std::size_t notices;
  } cases[] = {{ConnectionState::connected, 1}, {ConnectionState::connecting, 1}, {ConnectionState::disconnected, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.status));
    Env env;
    env.app->runtime->connection_status.write()->status = c.status;
    // The coroutine runs on the environment's executor while the test thread waits for its future.
    // get_within bounds that wait, so a disconnect that never ends fails the test instead of
    // hanging it.
    auto done = boost::asio::co_spawn(env.rt.executor(), engine::disconnect_with_notice(*env.app, *env.engine),
                                      boost::asio::use_future);
    test_support::get_within(std::move(done));
    // The stop is asked for in all three states, the disconnected one included; the status decides
    // only about the notice.
    EXPECT_EQ(env.engine->stops(), 1);
    EXPECT_EQ(env.engine->notices().size(), c.notices);
  }
}
