/*
 * Checks a service table kept as files in a folder, and the manager that answers queries from it.
 * Free functions register, change, list and remove entries, while a FileServiceManager on the same
 * folder reads them back, so the folder is the only link between writer and reader. A
 * configuration is read in two steps: ask for its size, then query with a buffer of at least that
 * size. Options can make a manager's queries fail with a chosen code. Each test that needs a table
 * makes its own temporary folder.
 */
#include "platform/ipc/service_manager.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/env_var.hpp"
#include "support/temp_dir.hpp"

namespace {

using platform::ServiceConfig;

TEST(ServiceTable, ConfiguredCommandLineIsQueriedBySize) {
  test_support::TempDir dir;
  platform::FileServiceManager scm(dir.path());
  // The quotation marks inside the raw string belong to the command line and must come back with
  // it.
  const ServiceConfig config{R"("C:\Program Files\ZeroTier\One\zerotier-one_x64.exe")"};
  ASSERT_TRUE(platform::register_service_entry(dir.path(), "ZeroTierOneService", config));

  auto size = scm.config_size("zerotieroneservice");  // names ignore ASCII case
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, platform::service_config_size(config, "ZeroTierOneService"));
  EXPECT_EQ(scm.query_config("ZeroTierOneService", *size), config);
  // The size is exact: one byte less is refused as too small a buffer, not answered with a
  // shortened text.
  EXPECT_EQ(scm.query_config("ZeroTierOneService", *size - 1).error().code, platform::kErrorInsufficientBuffer);

  EXPECT_EQ(scm.config_size("Tailscale").error().code, platform::kErrorServiceDoesNotExist);
  // The buffer is ample, so the error can only be about the missing name.
  EXPECT_EQ(scm.query_config("Tailscale", 65536).error().code, platform::kErrorServiceDoesNotExist);

  // Registering again replaces the entry; removing it makes it unknown.
  ASSERT_TRUE(platform::register_service_entry(dir.path(), "ZEROTIERONESERVICE", {"x.exe"}));
  // The entry was registered again in upper case, so finding the new text under the old spelling
  // shows that both names share one entry.
  EXPECT_EQ(scm.query_config("ZeroTierOneService", 65536), (ServiceConfig{"x.exe"}));
  ASSERT_TRUE(platform::remove_service_entry(dir.path(), "ZeroTierOneService"));
  EXPECT_EQ(scm.config_size("ZeroTierOneService").error().code, platform::kErrorServiceDoesNotExist);
  // Removing an entry that is already gone is reported as a failure.
  EXPECT_FALSE(platform::remove_service_entry(dir.path(), "ZeroTierOneService"));
}

// Sizes are in bytes, two for each UTF-16 unit. The 40,000 letters of the last check take 80,000
// bytes, while a count of one byte a letter would stay below 65,536 and fail it.
TEST(ServiceTable, SizeCountsUtf16Units) {
  // The record, the texts in UTF-16 with their zeros, and the empty texts.
  EXPECT_EQ(platform::service_config_size({""}, ""), 64u + 2 + 2 + 2 + 4 + 2);
  // Two letters and their zero take 6 bytes, one letter and its zero take 4, and the empty texts
  // take 8, so the total is 82.
  EXPECT_EQ(platform::service_config_size({"ab"}, "s"), 64u + 6 + 4 + 8);
  // One character beyond the basic plane takes two units.
  EXPECT_EQ(platform::service_config_size({"\xF0\x9F\x98\x80"}, ""), 64u + 6 + 2 + 8);
  // A long command line goes past the 65,536 bytes a careful reader accepts.
  EXPECT_GT(platform::service_config_size({std::string(40'000, 'a')}, "Tailscale"), 65'536u);
}

TEST(ServiceTable, QueriesFailOnRequest) {
  test_support::TempDir dir;
  ASSERT_TRUE(platform::register_service_entry(dir.path(), "Hamachi2Svc", {"C:\\h\\hamachi-2.exe"}));
  platform::ServiceTableOptions options;
  // The service is registered, so this code must win over a lookup that would succeed.
  options.fail_queries_with = platform::kErrorAccessDenied;
  platform::FileServiceManager scm(dir.path(), options);
  EXPECT_EQ(scm.config_size("Hamachi2Svc").error().code, platform::kErrorAccessDenied);
  EXPECT_EQ(scm.query_config("Hamachi2Svc", 65536).error().code, platform::kErrorAccessDenied);
}

TEST(ServiceTable, StateAndProcessIdPerService) {
  test_support::TempDir dir;
  platform::FileServiceManager scm(dir.path());
  using platform::ServiceRunState;
  // A name that was never registered is an error, not a stopped service.
  EXPECT_EQ(scm.query_status("Q58VpnService").error().code, platform::kErrorServiceDoesNotExist);
  ASSERT_TRUE(platform::register_service_entry(dir.path(), "Q58VpnService", {"q58-service.exe run"}));
  // A new service is stopped.
  EXPECT_EQ(scm.query_status("q58vpnservice"), (ServiceRunState{platform::kServiceStopped, 0}));
  ASSERT_TRUE(platform::set_service_state(dir.path(), "Q58VpnService", {platform::kServiceRunning, 4242}));
  EXPECT_EQ(scm.query_status("Q58VpnService"), (ServiceRunState{platform::kServiceRunning, 4242}));
  // Reconfiguring keeps the state; the configuration is read as before.
  ASSERT_TRUE(platform::register_service_entry(dir.path(), "Q58VpnService", {"other.exe run"}));
  EXPECT_EQ(scm.query_status("Q58VpnService"), (ServiceRunState{platform::kServiceRunning, 4242}));
  EXPECT_EQ(scm.query_config("Q58VpnService", 65536), (ServiceConfig{"other.exe run"}));
  // A stopped service has no process, whatever was written.
  ASSERT_TRUE(platform::set_service_state(dir.path(), "Q58VpnService", {platform::kServiceStopped, 7}));
  // The process id 7 written above reads back as 0, because the stopped state overrides it.
  EXPECT_EQ(scm.query_status("Q58VpnService"), (ServiceRunState{platform::kServiceStopped, 0}));
  // Setting a state does not create an entry; the service must be registered first.
  EXPECT_EQ(platform::set_service_state(dir.path(), "Tailscale", {}).error().code, platform::kErrorServiceDoesNotExist);
}

TEST(ServiceTable, AServiceRunsAfterTheGivenNumberOfPolls) {
  test_support::TempDir dir;
  ASSERT_TRUE(platform::register_service_entry(dir.path(), "Q58VpnService", {"q58-service.exe run"}));
  // The last argument is the number of status queries that still answer "start pending" before the
  // state given here shows.
  ASSERT_TRUE(platform::set_service_state(dir.path(), "Q58VpnService", {platform::kServiceRunning, 99}, 2));
  // The count lives in the table, so two managers (two processes) share it.
  platform::FileServiceManager first(dir.path());
  // With a count of its own for each manager, the third query would be only the first manager's
  // second and still answer pending. With the shared count it is the third and answers running
  // with process id 99.
  platform::FileServiceManager second(dir.path());
  const platform::ServiceRunState pending{platform::kServiceStartPending, 0};
  EXPECT_EQ(first.query_status("Q58VpnService"), pending);
  EXPECT_EQ(second.query_status("Q58VpnService"), pending);
  EXPECT_EQ(first.query_status("Q58VpnService"), (platform::ServiceRunState{platform::kServiceRunning, 99}));
}

TEST(ServiceTable, ListingSkipsAWritersTemporaryFile) {
  test_support::TempDir dir;
  ASSERT_TRUE(platform::register_service_entry(dir.path(), "Q58VpnService", {"old.exe run"}));
  std::filesystem::path entry;
  // Finds the entry's file without relying on how a service name becomes a file name; names that
  // start with a dot are not entries.
  for (const auto& file : std::filesystem::directory_iterator(dir.path() / "services"))
    if (!file.path().filename().string().starts_with(".")) entry = file.path();
  ASSERT_FALSE(entry.empty());
  // What a writer that died before its rename leaves beside the entry.
  std::filesystem::copy_file(entry, entry.string() + ".4242-7.tmp");
  // The copy made above still holds old.exe, so a listing that read it would show two entries
  // instead of one.
  ASSERT_TRUE(platform::register_service_entry(dir.path(), "Q58VpnService", {"new.exe run"}));

  const auto listed = platform::list_service_entries(dir.path());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].registration.binary_path_name, "new.exe run");
  // A removed service is gone from the listing, its stale copy notwithstanding.
  ASSERT_TRUE(platform::remove_service_entry(dir.path(), "Q58VpnService"));
  EXPECT_TRUE(platform::list_service_entries(dir.path()).empty());
}

TEST(ServiceTable, AnUnavailableManagerAnswersNothing) {
  test_support::TempDir dir;
  ASSERT_TRUE(platform::register_service_entry(dir.path(), "Q58VpnService", {"q58-service.exe run"}));
  platform::ServiceTableOptions options;
  options.fail_queries_with = platform::kErrorAccessDenied;
  platform::FileServiceManager scm(dir.path(), options);
  EXPECT_EQ(scm.query_status("Q58VpnService").error().code, platform::kErrorAccessDenied);
  // The machine's manager takes the switch from its options.
  test_support::EnvVar root("Q58_PLATFORM_ROOT", dir.path().string());
  // The same entry is answered here without options, so the failure in the next check comes from
  // the options and not from the root.
  EXPECT_TRUE(platform::FileServiceManager::for_platform_root().query_status("Q58VpnService"));
  EXPECT_EQ(platform::FileServiceManager::for_platform_root(options).query_status("Q58VpnService").error().code,
            platform::kErrorAccessDenied);
}

}  // namespace
