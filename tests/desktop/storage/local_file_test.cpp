/*
 * Checks how the list of local nodes is read from and saved to local.json, and how such nodes are
 * taken out of a longer list and put back. The tests place a text or a saved list at the fixture's
 * path, load it through a store, and compare the returned nodes, the usable flag, the error stream
 * and what is left on disk. Loading takes the folder while saving takes the full path, so path has
 * to name the file that the loader looks for in dir.
 */
#include "desktop/storage/local_file.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "core/model/node_json.hpp"
#include "support/nodes.hpp"
#include "support/store_fixture.hpp"

namespace {

using test_support::node_ids;
using test_support::stored_node;

// Joins the compact form of the nodes in their given order. A size above 1 means something already
// follows the opening bracket, so the first node gets no comma and an empty list gives "[]".
std::string array_of(const std::vector<Node>& nodes) {
  std::string text = "[";
  for (const Node& n : nodes) text += (text.size() > 1 ? "," : "") + model::node_compact(n);
  return text + "]";
}

struct LocalFileTest : test_support::StoreFixture {
  // The base class is constructed first, so its dir is ready for this initialiser.
  std::filesystem::path path = dir / "local.json";

  // Hides the base's two-argument put, which is why the call has to be qualified.
  void put(std::string_view text) { StoreFixture::put(path, text); }
};

}  // namespace

TEST_F(LocalFileTest, NoFileIsAValidEmptyList) {
  auto load = storage::load_local_file(store, dir.path());
  EXPECT_TRUE(load.nodes.empty());
  EXPECT_TRUE(load.usable);
  EXPECT_EQ(errors.str(), "");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(LocalFileTest, PlainContents) {
  const std::vector<Node> two = {stored_node("a", "wireguard", true), stored_node("b", "wireguard", true)};
  // Just the first node qualifies: v has another type, W differs from "wireguard" in letter case,
  // and s has false as its last argument. Four nodes therefore load as one, with dropped at 3, and
  // the file still counts as usable.
  const std::vector<Node> mixed = {stored_node("a", "wireguard", true), stored_node("v", "vless", true),
                                   stored_node("W", "WireGuard", true), stored_node("s", "wireguard", false)};
  struct Case {
    std::string name, text;
    std::vector<std::string> ids;
    std::size_t dropped = 0;
  } cases[] = {
      {"bare array", array_of(two), {"a", "b"}},
      {"object", "{\"nodes\":" + array_of(two) + ",\"x\":1}", {"a", "b"}},
      {"empty list", R"({"nodes": []})", {}},
      {"no nodes", "{}", {}},
      {"dpapi not a string", R"({"dpapi": 5})", {}},
      {"others dropped", array_of(mixed), {"a"}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.text);
    auto load = storage::load_local_file(store, dir.path());
    EXPECT_TRUE(load.usable);
    EXPECT_EQ(node_ids(load.nodes), c.ids);
    EXPECT_EQ(load.dropped, c.dropped);
    EXPECT_EQ(errors.str(), "");
    // Loading a plain list leaves the file byte for byte as it was, even when nodes were dropped
    // from the result.
    EXPECT_EQ(disk(path), c.text);
  }
}

TEST_F(LocalFileTest, RefusedContentsAreSetAside) {
  struct Case {
    std::string name, text, names;
  } cases[] = {
      {"number", "3", "struct LocalFile"},
      {"empty", "", "EOF"},
      {"spaces", " \n\t", "EOF"},
      {"repeated nodes", R"({"nodes": [], "nodes": []})", "nodes"},
      {"bad node", R"([{"id": 1}])", "invalid type"},
      {"trailing", "[] x", "trailing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A quarantine file left by the previous case would push this one to a numbered name, and the
    // check below would then read the older text.
    std::filesystem::remove(dir / "local.broken.json");
    errors.str("");
    put(c.text);
    auto load = storage::load_local_file(store, dir.path());
    EXPECT_FALSE(load.usable);
    EXPECT_TRUE(load.nodes.empty());
    EXPECT_EQ(disk(dir / "local.broken.json"), c.text);
    // With a start position of 0, rfind can match only at the beginning, so this is a starts-with
    // test. It relies on the stream having been emptied for this case.
    EXPECT_EQ(errors.str().rfind("[tarvel] " + path.string() + ": ", 0), 0u);
    EXPECT_NE(errors.str().find(c.names), std::string::npos) << errors.str();
    EXPECT_NE(errors.str().find("; используются значения по умолчанию\n"), std::string::npos);
  }
}

TEST_F(LocalFileTest, SavedListIsSealedAndLoadsBack) {
  const std::vector<Node> nodes = {stored_node("b", "wireguard", true), stored_node("a", "wireguard", true)};
  ASSERT_TRUE(storage::save_local_file(store, path, nodes).has_value());
  const std::string text = disk(path);
  EXPECT_EQ(text.find("PRIVATE"), std::string::npos);
  // Two line breaks make the three lines of the envelope: opening brace, the dpapi member, closing
  // brace, with no newline at the end.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  auto load = storage::load_local_file(store, dir.path());
  EXPECT_TRUE(load.usable);
  EXPECT_EQ(node_ids(load.nodes), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(load.nodes[0].outbound, nodes[0].outbound);
}

TEST_F(LocalFileTest, SealedFileOfAnotherUserIsSetAside) {
  platform::UserSealer other{dir / "platform", 1001};
  // Shares the file operations and the error stream with store, so the sealer is what differs
  // between writer and reader.
  storage::Store theirs{files, other, errors};
  ASSERT_TRUE(storage::save_local_file(theirs, path, {stored_node("a", "wireguard", true)}).has_value());
  auto load = storage::load_local_file(store, dir.path());
  EXPECT_FALSE(load.usable);
  EXPECT_TRUE(load.nodes.empty());
  EXPECT_EQ(errors.str(),
            "[tarvel] " + path.string() + ": не удалось расшифровать, используются значения по умолчанию\n");
  EXPECT_TRUE(std::filesystem::exists(dir / "local.broken.json"));
}

TEST_F(LocalFileTest, FailedSealWritesNothingAndKeepsTheOldFile) {
  ASSERT_TRUE(storage::save_local_file(store, path, {stored_node("a", "wireguard", true)}).has_value());
  const std::string before = disk(path);
  sealer.set_seal_fails(true);
  auto saved = storage::save_local_file(store, path, {stored_node("b", "wireguard", true)});
  ASSERT_FALSE(saved.has_value());
  EXPECT_NE(saved.error().message.find(path.string()), std::string::npos);
  EXPECT_EQ(disk(path), before);
  EXPECT_FALSE(std::filesystem::exists(dir / "local.tmp"));
  // The sealer is still set to fail here, which stops sealing but not opening, so the old list can
  // be read back.
  EXPECT_EQ(node_ids(storage::load_local_file(store, dir.path()).nodes), std::vector<std::string>{"a"});
}

TEST(LocalNodes, RemoveThenExtendKeepsLocalNodesAtTheEnd) {
  std::vector<Node> list = {stored_node("A", "vless", false), stored_node("L1", "wireguard", true),
                            stored_node("B", "vless", false), stored_node("L2", "wireguard", true)};
  // Copies taken before the removal, because remove_local_nodes erases these two elements from
  // list itself.
  const std::vector<Node> run = {list[1], list[3]};
  storage::remove_local_nodes(list);
  EXPECT_EQ(node_ids(list), (std::vector<std::string>{"A", "B"}));
  storage::extend_with_cloned_nodes(list, run);
  EXPECT_EQ(node_ids(list), (std::vector<std::string>{"A", "B", "L1", "L2"}));
}
