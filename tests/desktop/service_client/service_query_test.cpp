/*
 * Fills a file-backed service table in a temporary directory, then compares what the installed and
 * running queries say about it. The first test hands the queries a FileServiceManager opened over
 * that directory; the second also calls them without a manager, so they find the table through
 * Q58_PLATFORM_ROOT. A failing query reads as not installed and not running.
 */
#include "desktop/service_client/service_query.hpp"

#include <gtest/gtest.h>

#include "support/env_var.hpp"
#include "support/temp_dir.hpp"

namespace {

using service_client::RunningService;

TEST(ServiceQuery, InstalledAndRunningAsTheManagerTells) {
  struct Case {
    std::string_view name;
    std::optional<platform::ServiceRunState> entry{};  // none: not registered
    std::uint32_t polls = 0;
    // Error code the manager's queries fail with; zero in the rows that expect an answer from the
    // table.
    std::uint32_t fail_with = 0;
    bool installed = false;
    RunningService running{};
  };
  const Case cases[] = {
      {.name = "missing"},
      {.name = "stopped", .entry = platform::ServiceRunState{platform::kServiceStopped, 0}, .installed = true},
      {.name = "running",
       .entry = platform::ServiceRunState{platform::kServiceRunning, 812},
       .installed = true,
       .running = {true, 812}},
      // Still starting: not running, no process id yet.
      {.name = "start pending",
       .entry = platform::ServiceRunState{platform::kServiceRunning, 812},
       .polls = 5,
       .installed = true},
      {.name = "manager unavailable",
       .entry = platform::ServiceRunState{platform::kServiceRunning, 812},
       .fail_with = platform::kErrorAccessDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per row, so an entry registered for one row can't be seen by the next.
    test_support::TempDir dir;
    if (c.entry) {
      ASSERT_TRUE(platform::register_service_entry(dir.path(), service_client::kServiceName, {"q58-service.exe run"}));
      ASSERT_TRUE(platform::set_service_state(dir.path(), service_client::kServiceName, *c.entry, c.polls));
    }
    platform::ServiceTableOptions options;
    options.fail_queries_with = c.fail_with;
    platform::FileServiceManager manager(dir.path(), options);
    EXPECT_EQ(service_client::query_service_installed(manager), c.installed);
    EXPECT_EQ(service_client::query_service_running(manager), c.running);
  }
}

TEST(ServiceQuery, TheMachinesTableIsUnderThePlatformRoot) {
  test_support::TempDir dir;
  test_support::EnvVar root("Q58_PLATFORM_ROOT", dir.path().string());
  // The same call turns from false to true once the entry is registered, so an earlier answer must
  // not be kept.
  EXPECT_FALSE(service_client::query_service_installed());
  ASSERT_TRUE(platform::register_service_entry(dir.path(), service_client::kServiceName, {"q58-service.exe run"}));
  ASSERT_TRUE(platform::set_service_state(dir.path(), service_client::kServiceName, {platform::kServiceRunning, 77}));
  EXPECT_TRUE(service_client::query_service_installed());
  EXPECT_EQ(service_client::query_service_running(), (RunningService{true, 77}));
  // The table still says running with process id 77, but the failing queries hide it.
  auto off = platform::FileServiceManager::for_platform_root({.fail_queries_with = platform::kErrorAccessDenied});
  EXPECT_FALSE(service_client::query_service_installed(off));
  EXPECT_EQ(service_client::query_service_running(off), RunningService{});
}

}  // namespace
