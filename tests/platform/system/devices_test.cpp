/*
 * Checks a device store kept in a folder: add_device, remove_device and device_record work on the
 * folder directly, while FileDeviceManager answers lookups and uninstalls from the same records
 * with result codes. A normal lookup finds only present devices; a phantom lookup also finds those
 * recorded as absent or whose owner process has ended. Faults set on the manager make a chosen
 * operation answer a given code instead.
 */
#include "platform/system/devices.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <thread>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace {

using platform::DeviceRecord;
using platform::DevInst;
using platform::LocateMode;

// Spelled out in full, so a change in how the digest is formed shows up as a mismatch.
constexpr std::string_view kId = R"(SWD\Wintun\{E6E96120-0784-CC90-EFF6-A85788B20C59})";

TEST(Devices, WintunIdsComeFromTheAliasDigest) {
  EXPECT_EQ(platform::wintun_instance_id("Q58"), kId);
  // The alias is hashed as given: another spelling is another adapter.
  EXPECT_NE(platform::wintun_instance_id("q58"), kId);
}

TEST(Devices, LocateFindsPresentOrPhantomAsTheModeAsks) {
  test_support::TempDir dir;
  // The owner is a real process, because its end is what turns a present record into a phantom.
  test_support::ChildProcess owner("/bin/sleep", {"30"});
  ASSERT_NE(owner.pid(), 0u);
  struct Case {
    std::string_view name;
    std::optional<DeviceRecord> record;
    bool owner_ends;  // the owner process ends before the lookups
    std::uint32_t normal;
    std::uint32_t phantom;
  };
  // The rows share one owner process, so the row that ends it has to come last; the row before it
  // needs the process alive.
  const Case cases[] = {
      {"no record", std::nullopt, false, platform::kCrNoSuchDevnode, platform::kCrNoSuchDevnode},
      {"present, no owner", DeviceRecord{std::string(kId), true}, false, platform::kCrSuccess, platform::kCrSuccess},
      {"phantom", DeviceRecord{std::string(kId), false}, false, platform::kCrNoSuchDevnode, platform::kCrSuccess},
      {"present while its owner runs", DeviceRecord{std::string(kId), true, owner.pid()}, false, platform::kCrSuccess,
       platform::kCrSuccess},
      // Also after the owner has ended without being reaped.
      {"phantom once its owner ended", DeviceRecord{std::string(kId), true, owner.pid()}, true,
       platform::kCrNoSuchDevnode, platform::kCrSuccess},
  };
  platform::FileDeviceManager devices(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the record of the previous row. On the first pass there is none, so removing a
    // missing device has to count as success.
    ASSERT_TRUE(platform::remove_device(dir.path(), kId));
    if (c.record) ASSERT_TRUE(platform::add_device(dir.path(), *c.record));
    if (c.owner_ends) {
      ::kill(static_cast<pid_t>(owner.pid()), SIGKILL);
      while (owner.running()) std::this_thread::yield();
    }
    DevInst node;
    EXPECT_EQ(devices.locate(kId, LocateMode::normal, node), c.normal);
    DevInst ghost;
    EXPECT_EQ(devices.locate(kId, LocateMode::phantom, ghost), c.phantom);
    if (c.phantom == platform::kCrSuccess) EXPECT_EQ(ghost.instance_id, kId);
  }
}

// A lower-cased id must find the record and give back the spelling it was stored with. An id full
// of separators and parent steps must still become a plain entry of the devices folder.
TEST(Devices, IdsIgnoreCaseAndStayInTheirFolder) {
  test_support::TempDir dir;
  ASSERT_TRUE(platform::add_device(dir.path(), {std::string(kId), false}));
  ASSERT_TRUE(platform::add_device(dir.path(), {"..\\..\\x/y", true}));
  std::string lower(kId);
  // tolower is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  ASSERT_TRUE(platform::device_record(dir.path(), lower));
  EXPECT_EQ(platform::device_record(dir.path(), lower)->instance_id, kId);
  // The walk also yields the devices folder itself, so the check admits that folder or a direct
  // child of it; a record stored in a nested folder would fail.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
    EXPECT_TRUE(entry.path() == dir / "devices" || entry.path().parent_path() == dir / "devices") << entry.path();
  // A damaged record reads as none.
  for (const auto& entry : std::filesystem::directory_iterator(dir / "devices")) std::ofstream(entry.path()) << "{";
  EXPECT_FALSE(platform::device_record(dir.path(), kId));
}

TEST(Devices, UninstallRemovesTheRecordUnlessFaulted) {
  test_support::TempDir dir;
  platform::FileDeviceManager devices(dir.path());
  ASSERT_TRUE(platform::add_device(dir.path(), {std::string(kId), false}));
  DevInst node;
  ASSERT_EQ(devices.locate(kId, LocateMode::phantom, node), platform::kCrSuccess);

  devices.set_faults({.uninstall = platform::kCrRemoveVetoed});
  EXPECT_EQ(devices.uninstall(node), platform::kCrRemoveVetoed);
  // A vetoed uninstall must leave the record, which the retry below then removes.
  EXPECT_TRUE(platform::device_record(dir.path(), kId));

  devices.set_faults({});
  EXPECT_EQ(devices.uninstall(node), platform::kCrSuccess);
  EXPECT_FALSE(platform::device_record(dir.path(), kId));
  // The node outlives its record, so using it again reports a missing device.
  EXPECT_EQ(devices.uninstall(node), platform::kCrNoSuchDevnode);
}

TEST(Devices, LocateFaultsAnswerTheirCode) {
  test_support::TempDir dir;
  ASSERT_TRUE(platform::add_device(dir.path(), {std::string(kId), true}));
  platform::FileDeviceManager devices(dir.path(), {.locate_normal = platform::kCrAccessDenied});
  DevInst node;
  EXPECT_EQ(devices.locate(kId, LocateMode::normal, node), platform::kCrAccessDenied);
  EXPECT_EQ(devices.locate(kId, LocateMode::phantom, node), platform::kCrSuccess);
  // set_faults replaces the whole set: naming only locate_phantom also lifts the normal lookup's
  // fault given to the constructor, so the two answers swap.
  devices.set_faults({.locate_phantom = platform::kCrAccessDenied});
  EXPECT_EQ(devices.locate(kId, LocateMode::normal, node), platform::kCrSuccess);
  EXPECT_EQ(devices.locate(kId, LocateMode::phantom, node), platform::kCrAccessDenied);
}

}  // namespace
