/*
 * Checks an interface table that joins the machine's own interfaces with simulated ones kept as
 * files in an `interfaces` folder. Free functions add and remove simulated rows on disk, and a
 * table over the same folder shows the change on its next read, with no reload between. Options
 * can leave out the real interfaces or make one kind of call fail with a chosen code.
 */
#include "platform/system/interface_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/temp_dir.hpp"

namespace {

using platform::InterfaceRow;

// Without the machine's own interfaces, rows() can be compared with an exact list on any host.
platform::InterfaceTableOptions simulated_only() {
  platform::InterfaceTableOptions o;
  o.include_system = false;
  return o;
}

TEST(InterfaceTable, LuidCarriesTypeAndIndex) {
  // The type fills the top 16 bits, the index the 24 below, and the low 24 stay zero: type 6 and
  // index 11 give 0x0006, then 0x00000B. The next line fills the index field completely, and type
  // 53 (0x35) must come out unchanged.
  EXPECT_EQ(platform::make_luid(6, 11), 0x0006'0000'0B00'0000u);
  EXPECT_EQ(platform::make_luid(53, 0xFFFFFF), 0x0035'FFFF'FF00'0000u);
  EXPECT_NE(platform::make_luid(6, 1), platform::make_luid(71, 1));
}

TEST(InterfaceTable, SimulatedRowsAreAddedReplacedAndRemoved) {
  test_support::TempDir dir;
  platform::SystemInterfaceTable table(dir.path(), simulated_only());
  const InterfaceRow tun{"Q58", "Q58 Tunnel", platform::make_luid(53, 40), 40, 53, false};
  const InterfaceRow filter{"Ethernet-Filter", "Intel-WFP Native MAC Layer", 77, 9, 6, true};
  ASSERT_TRUE(platform::add_simulated_interface(dir.path(), tun));
  ASSERT_TRUE(platform::add_simulated_interface(dir.path(), filter));
  // The filter was added last but has index 9, so it comes before the tunnel with index 40.
  EXPECT_EQ(table.rows(), (std::vector<InterfaceRow>{filter, tun}));  // by index

  // The same alias in another case replaces the row.
  InterfaceRow renamed = tun;
  renamed.alias = "q58";
  renamed.description = "Wintun Userspace Tunnel";
  ASSERT_TRUE(platform::add_simulated_interface(dir.path(), renamed));
  EXPECT_EQ(table.rows(), (std::vector<InterfaceRow>{filter, renamed}));

  ASSERT_TRUE(platform::remove_simulated_interface(dir.path(), "Q58"));
  EXPECT_EQ(table.rows(), std::vector<InterfaceRow>{filter});
  EXPECT_TRUE(platform::remove_simulated_interface(dir.path(), "Q58"));  // already gone

  // A damaged file is passed over; odd aliases stay inside the folder.
  std::ofstream(dir / "interfaces" / "zz") << "{not json";
  // The alias reads like a path out of the folder. Index 5 sorts this row before the filter.
  const InterfaceRow odd{"../../x/y", "", 5, 5, 6, false};
  ASSERT_TRUE(platform::add_simulated_interface(dir.path(), odd));
  EXPECT_EQ(table.rows(), (std::vector<InterfaceRow>{odd, filter}));
  // Below the temporary folder there may be only `interfaces` and entries directly in it, so an
  // alias must not create folders of its own.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
    EXPECT_TRUE(entry.path() == dir / "interfaces" || entry.path().parent_path() == dir / "interfaces") << entry.path();
}

TEST(InterfaceTable, LuidToIndexWithFaults) {
  test_support::TempDir dir;
  platform::SystemInterfaceTable table(dir.path(), simulated_only());
  ASSERT_TRUE(platform::add_simulated_interface(dir.path(), {"Q58", "t", 0xABC, 40, 53, false}));
  // 0xABC was not made by make_luid and carries no index in its bits, so the answer 40 can only
  // come from the stored row.
  EXPECT_EQ(table.luid_to_index(0xABC), 40u);
  EXPECT_EQ(table.luid_to_index(0xABD).error().code, platform::kErrorFileNotFound);

  auto failing = simulated_only();
  failing.fail_luid_lookup_with = platform::kErrorInvalidParameter;
  table.set_options(failing);
  EXPECT_EQ(table.luid_to_index(0xABC).error().code, platform::kErrorInvalidParameter);
  // The lookup fault leaves listing alone; each fault hits its own call.
  EXPECT_TRUE(table.rows());

  // Starts again from fresh options, which drops the lookup fault set before.
  failing = simulated_only();
  failing.fail_rows_with = platform::kErrorAccessDenied;
  table.set_options(failing);
  EXPECT_EQ(table.rows().error().code, platform::kErrorAccessDenied);
}

TEST(InterfaceTable, RealInterfacesComeFirstWithTheirLuids) {
  test_support::TempDir dir;
  platform::SystemInterfaceTable table(dir.path());
  ASSERT_TRUE(platform::add_simulated_interface(dir.path(), {"Q58", "t", 0xABC, 4000, 53, false}));
  auto rows = table.rows();
  ASSERT_TRUE(rows) << rows.error().message;
  // Every machine, containers included, has its loopback interface.
  auto lo = std::ranges::find(*rows, std::string("lo"), &InterfaceRow::alias);
  ASSERT_NE(lo, rows->end());
  EXPECT_EQ(lo->type, platform::kIfTypeSoftwareLoopback);
  EXPECT_EQ(lo->luid, platform::make_luid(lo->type, lo->index));
  EXPECT_FALSE(lo->filter_interface);
  // The lookup also has to work for a real interface, whose LUID is made from its type and index.
  EXPECT_EQ(table.luid_to_index(lo->luid), lo->index);
  EXPECT_EQ(rows->back().alias, "Q58");
}

}  // namespace
