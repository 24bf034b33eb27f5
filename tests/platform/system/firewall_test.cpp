/*
 * Exercises an in-process firewall engine that keeps its committed state, seen through filters()
 * and sublayers(), apart from the pending changes of a transaction. A session is opened first,
 * then a sublayer is added, then filters that refer to it; outside a transaction a change shows at
 * once, inside one only after commit. What a dynamic session added disappears when it closes,
 * while the sublayer of a static one stays. The other tests cover injected faults, removals from
 * outside and application identifiers that must be freed.
 */
#include "platform/system/firewall.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/base/windows_paths.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace platform;

// The fixture registers its sublayer under this key and filter() refers to it; if the two
// differed, adding a filter would fail with kFwpSublayerNotFound.
constexpr Guid kKey{0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

// The weight follows the action: 15 for a permit, 0 for anything else.
FwpFilter filter(std::string name, FwpAction action = FwpAction::Permit) {
  FwpFilter f;
  f.layer = FwpLayer::AleAuthConnectV4;
  f.sublayer = kKey;
  f.display_name = std::move(name);
  f.weight = action == FwpAction::Permit ? 15 : 0;
  f.action = action;
  return f;
}

// Lists the committed filters in the order the engine returns them; the tests compare whole
// vectors, so that order matters.
std::vector<std::string> names(const InProcessFirewall& fw) {
  std::vector<std::string> out;
  for (const auto& r : fw.filters()) out.push_back(r.filter.display_name);
  return out;
}

class FirewallFixture : public ::testing::Test {
 protected:
  // These helpers return values, and gtest's ASSERT macros work only in functions returning void,
  // so a failure here is reported with EXPECT and the test goes on.
  FwpEngineHandle open(bool dynamic = true) {
    FwpEngineHandle h = 0;
    EXPECT_EQ(fw.engine_open({dynamic, 10'000, "test"}, h), kFwpOk);
    return h;
  }
  // A filter is refused while its sublayer is missing, so the tests that add filters begin with
  // this.
  FwpEngineHandle open_with_sublayer(bool dynamic = true) {
    const FwpEngineHandle h = open(dynamic);
    EXPECT_EQ(fw.sublayer_add(h, {kKey, "test", 0xFFFF}), kFwpOk);
    return h;
  }
  std::uint64_t add(FwpEngineHandle h, std::string name) {
    std::uint64_t id = 0;
    EXPECT_EQ(fw.filter_add(h, filter(std::move(name)), id), kFwpOk);
    return id;
  }

  // The path is the folder that drive paths are resolved under; the application identifier test
  // builds its own engine over a temporary folder.
  InProcessFirewall fw{"/"};
};

TEST(FirewallGuid, TextIsBracedUpperCase) {
  // The last eight bytes print in order, split after the second: AB 64 forms the fourth group and
  // the other six bytes the fifth.
  EXPECT_EQ(to_string(Guid{0xA3F38FDF, 0xDF65, 0x4F9F, {0xAB, 0x64, 0x23, 0x06, 0x74, 0xC7, 0x5A, 0x97}}),
            "{A3F38FDF-DF65-4F9F-AB64-230674C75A97}");
  EXPECT_EQ(to_string(Guid{}), "{00000000-0000-0000-0000-000000000000}");
}

TEST_F(FirewallFixture, TransactionChangesShowOnlyAfterCommit) {
  const FwpEngineHandle h = open_with_sublayer();
  const std::uint64_t kept = add(h, "kept");  // outside a transaction: at once
  const std::uint64_t gone = add(h, "gone");
  ASSERT_EQ(fw.transaction_begin(h), kFwpOk);
  // Transactions do not nest, and the refused begin leaves the first one open for the calls below.
  EXPECT_EQ(fw.transaction_begin(h), kFwpTxnInProgress);
  EXPECT_EQ(fw.filter_delete_by_id(h, gone), kFwpOk);
  EXPECT_EQ(fw.filter_delete_by_id(h, gone), kFwpFilterNotFound);  // already deleted in this transaction
  const std::uint64_t fresh = add(h, "new");
  // The committed set is untouched so far: the deleted filter is still listed and the new one is
  // not.
  EXPECT_EQ(names(fw), (std::vector<std::string>{"kept", "gone"}));
  // The session itself sees its own changes.
  FwpFilter f;
  EXPECT_EQ(fw.filter_get_by_id(h, fresh, f), kFwpOk);
  EXPECT_EQ(f.display_name, "new");
  EXPECT_EQ(fw.filter_get_by_id(h, gone, f), kFwpFilterNotFound);
  ASSERT_EQ(fw.transaction_commit(h), kFwpOk);
  EXPECT_EQ(names(fw), (std::vector<std::string>{"kept", "new"}));
  EXPECT_EQ(fw.transaction_commit(h), kFwpNoTxnInProgress);
  (void)kept;
}

TEST_F(FirewallFixture, AbortLeavesTheCommittedSet) {
  const FwpEngineHandle h = open_with_sublayer();
  const std::uint64_t a = add(h, "a");
  ASSERT_EQ(fw.transaction_begin(h), kFwpOk);
  EXPECT_EQ(fw.filter_delete_by_id(h, a), kFwpOk);
  const std::uint64_t b = add(h, "b");
  // A filter added and deleted in the same transaction never shows.
  const std::uint64_t c = add(h, "c");
  EXPECT_EQ(fw.filter_delete_by_id(h, c), kFwpOk);
  ASSERT_EQ(fw.transaction_abort(h), kFwpOk);
  // The deletion of "a" was only pending, so it never left the committed set, while "b" and "c"
  // never entered it.
  EXPECT_EQ(names(fw), std::vector<std::string>{"a"});
  FwpFilter f;
  // The id was handed out before the abort and now refers to nothing.
  EXPECT_EQ(fw.filter_get_by_id(h, b, f), kFwpFilterNotFound);
  EXPECT_EQ(fw.transaction_abort(h), kFwpNoTxnInProgress);
}

TEST_F(FirewallFixture, DynamicSessionTakesItsObjectsAlongWhenClosed) {
  const FwpEngineHandle fixed = open(/*dynamic=*/false);
  // A key other than kKey, as two sublayers cannot share one even across sessions.
  const Guid other{0x9, 0, 0, {}};
  ASSERT_EQ(fw.sublayer_add(fixed, {other, "static", 1}), kFwpOk);
  const FwpEngineHandle h = open_with_sublayer();
  add(h, "dynamic");
  // An uncommitted transaction dies with the session too.
  ASSERT_EQ(fw.transaction_begin(h), kFwpOk);
  add(h, "pending");
  ASSERT_EQ(fw.engine_close(h), kFwpOk);
  // Closing neither commits the pending filter nor keeps the committed one.
  EXPECT_TRUE(fw.filters().empty());
  ASSERT_EQ(fw.sublayers().size(), 1u);
  EXPECT_EQ(fw.sublayers()[0].display_name, "static");
  EXPECT_EQ(fw.sessions().size(), 1u);
  EXPECT_EQ(fw.engine_close(h), kFwpInvalidHandle);
  // A session that is not dynamic leaves its sublayer behind.
  ASSERT_EQ(fw.engine_close(fixed), kFwpOk);
  EXPECT_EQ(fw.sublayers().size(), 1u);
}

TEST_F(FirewallFixture, SublayerRules) {
  const FwpEngineHandle h = open_with_sublayer();
  // The key alone decides: another name and weight do not make it a new sublayer.
  EXPECT_EQ(fw.sublayer_add(h, {kKey, "again", 1}), kFwpAlreadyExists);
  FwpSublayer s;
  EXPECT_EQ(fw.sublayer_get_by_key(h, kKey, s), kFwpOk);
  // The refused add must not have altered the stored name and weight.
  EXPECT_EQ(s, (FwpSublayer{kKey, "test", 0xFFFF}));
  EXPECT_EQ(fw.sublayer_get_by_key(h, Guid{}, s), kFwpSublayerNotFound);
  std::uint64_t id = 0;
  FwpFilter stray = filter("stray");
  stray.sublayer = Guid{};
  EXPECT_EQ(fw.filter_add(h, stray, id), kFwpSublayerNotFound);
  EXPECT_EQ(fw.filter_add(h + 100, filter("x"), id), kFwpInvalidHandle);
}

TEST_F(FirewallFixture, FaultsByCallOrRuleNameWithACount) {
  const FwpEngineHandle h = open_with_sublayer();
  std::uint64_t id = 0;
  // The name matches without its "Q58: " prefix, and the count of 1 limits the fault to one hit.
  // The loopback filter does not match and so does not use it up.
  fw.fail("permit DHCP", kFwpConditionNotFound, 1);
  EXPECT_EQ(fw.filter_add(h, filter("Q58: permit loopback"), id), kFwpOk);
  EXPECT_EQ(fw.filter_add(h, filter("Q58: permit DHCP"), id), kFwpConditionNotFound);
  EXPECT_EQ(fw.filter_add(h, filter("Q58: permit DHCP"), id), kFwpOk);  // once only

  fw.fail("Q58: permit LAN", 7);  // by the whole display name, until cleared
  EXPECT_EQ(fw.filter_add(h, filter("Q58: permit LAN"), id), 7u);
  EXPECT_EQ(fw.filter_add(h, filter("Q58: permit LAN"), id), 7u);
  // A longer name that merely begins with the faulted one is not caught.
  EXPECT_EQ(fw.filter_add(h, filter("Q58: permit LAN VPN adapters"), id), kFwpOk);

  // A failed commit keeps the transaction open so that it can be tried again: the count of 2
  // spoils two attempts and the third goes through.
  fw.fail("FwpmTransactionCommit0", 0x80320010, 2);
  ASSERT_EQ(fw.transaction_begin(h), kFwpOk);
  EXPECT_EQ(fw.transaction_commit(h), 0x80320010u);
  EXPECT_EQ(fw.transaction_commit(h), 0x80320010u);
  EXPECT_EQ(fw.transaction_commit(h), kFwpOk);

  // Without this the LAN fault, which was set without a count, would still hit the next add.
  fw.clear_faults();
  EXPECT_EQ(fw.filter_add(h, filter("Q58: permit LAN"), id), kFwpOk);
  fw.fail("FwpmEngineOpen0", 5, 1);
  FwpEngineHandle other = 0;
  EXPECT_EQ(fw.engine_open({}, other), 5u);
}

TEST_F(FirewallFixture, RemovalFromOutside) {
  const FwpEngineHandle h = open_with_sublayer();
  const std::uint64_t a = add(h, "a");
  // The filters vanish without the session's doing: its handle still works, but the ids it holds
  // are stale.
  fw.remove_filters_from_outside();
  EXPECT_TRUE(fw.filters().empty());
  EXPECT_EQ(fw.sublayers().size(), 1u);
  EXPECT_EQ(fw.filter_delete_by_id(h, a), kFwpFilterNotFound);
  add(h, "b");
  // Filters go together with their sublayer, so "b" disappears too.
  fw.remove_sublayers_from_outside();
  EXPECT_TRUE(fw.filters().empty());
  EXPECT_TRUE(fw.sublayers().empty());
  FwpSublayer s;
  EXPECT_EQ(fw.sublayer_get_by_key(h, kKey, s), kFwpSublayerNotFound);
}

TEST_F(FirewallFixture, ApplicationIdsOnlyForFilesThatExist) {
  test_support::TempDir dir;
  // Hides the fixture's engine, so that C: means the temporary folder in this test.
  InProcessFirewall fw(dir.path());
  std::filesystem::create_directories(dir / "App");
  std::ofstream(dir / "App" / "Tool.exe") << "MZ";

  FwpAppId id;
  ASSERT_EQ(fw.app_id_from_file_name(R"(C:\App\Tool.exe)", id), kFwpOk);
  // Lower case, UTF-16LE, ending in a zero character.
  const std::string expected = R"(c:\app\tool.exe)";
  // The path has 15 characters, 16 with the ending zero, which makes 32 bytes at two bytes each.
  ASSERT_EQ(id.bytes.size(), 2 * (expected.size() + 1));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(id.bytes[2 * i], static_cast<std::uint8_t>(expected[i]));
    EXPECT_EQ(id.bytes[2 * i + 1], 0);
  }
  // Either separator and any drive-letter case name the same file (its folders keep their case
  // here, as the drive root is a Linux folder); the identifier is the same.
  FwpAppId second;
  ASSERT_EQ(fw.app_id_from_file_name("c:/App/Tool.exe", second), kFwpOk);
  EXPECT_EQ(second.bytes, id.bytes);
  // Each identifier handed out has a token of its own even when the bytes are equal, and each has
  // to be freed separately, as the counts below show.
  EXPECT_NE(second.token, id.token);
  EXPECT_EQ(fw.app_ids_outstanding(), 2u);
  fw.free_app_id(id);
  EXPECT_TRUE(id.bytes.empty());
  EXPECT_EQ(fw.app_ids_outstanding(), 1u);
  fw.free_app_id(second);
  EXPECT_EQ(fw.app_ids_outstanding(), 0u);

  FwpAppId none;
  EXPECT_EQ(fw.app_id_from_file_name(R"(C:\App\missing.exe)", none), kFwpFileNotFound);
  EXPECT_EQ(fw.app_id_from_file_name("Tool.exe", none), kFwpFileNotFound);  // not a drive path
  // For this call the fault is matched by the file path.
  fw.fail(R"(C:\App\Tool.exe)", 0x80070005, 1);
  EXPECT_EQ(fw.app_id_from_file_name(R"(C:\App\Tool.exe)", none), 0x80070005u);
  // Failed lookups hand out nothing, so there is nothing to free after them.
  EXPECT_EQ(fw.app_ids_outstanding(), 0u);
}

}  // namespace
