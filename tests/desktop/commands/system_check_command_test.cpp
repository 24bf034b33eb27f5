/*
 * Runs the system check command against a simulated machine and compares its report with the
 * interface's JSON fixtures. The test class registers one shared environment; check() overwrites
 * it with the machine's present state and then calls the command, so a test changes the machine
 * first and scans after. Settings are changed through the same command environment to steer which
 * hosts are watched. A service manager that throws stands in for a scan that breaks off.
 */
#include "desktop/commands/system_check_command.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/command_env.hpp"
#include "support/paths.hpp"
#include "support/system_machine.hpp"

namespace {

// Takes the name without its extension. The interface's fixtures lie outside the test fixtures
// folder, so the path climbs two levels before going down again.
json::Value ui_fixture(std::string_view name) {
  std::ifstream in(std::filesystem::path(test_support::fixtures_dir()).parent_path().parent_path() / "ui" / "tests" /
                   "fixtures" / (std::string(name) + ".json"));
  std::stringstream text;
  text << in.rdbuf();
  return json::Value::parse(text.str());
}

// A service manager whose every call throws: the scan ends abnormally.
class ThrowingServices final : public platform::ServiceControl {
 public:
  using SysError = platform::SysError;
  // Being [[noreturn]], it lets the overrides below end without a return statement although they
  // promise a value.
  [[noreturn]] static void fail() { throw std::runtime_error("service manager gone"); }
  std::expected<platform::ManagerHandle, SysError> open_manager(std::uint32_t) override { fail(); }
  std::expected<platform::ServiceHandle, SysError> open_service(const platform::ManagerHandle&, std::string_view,
                                                                std::uint32_t) override {
    fail();
  }
  std::expected<platform::ServiceHandle, SysError> create_service(const platform::ManagerHandle&, std::string_view,
                                                                  std::uint32_t,
                                                                  const platform::ServiceRegistration&) override {
    fail();
  }
  std::expected<void, SysError> change_config(const platform::ServiceHandle&,
                                              const platform::ServiceRegistration&) override {
    fail();
  }
  std::expected<void, SysError> set_description(const platform::ServiceHandle&, std::string_view) override { fail(); }
  std::expected<void, SysError> set_failure_actions(const platform::ServiceHandle&,
                                                    const platform::FailureActions&) override {
    fail();
  }
  std::expected<void, SysError> set_failure_actions_flag(const platform::ServiceHandle&, bool) override { fail(); }
  std::expected<void, SysError> start_service(const platform::ServiceHandle&) override { fail(); }
  std::expected<platform::ServiceStatus, SysError> control_service(const platform::ServiceHandle&, std::uint32_t,
                                                                   std::uint32_t, std::uint32_t) override {
    fail();
  }
  std::expected<platform::ServiceStatus, SysError> query_status_ex(const platform::ServiceHandle&) override { fail(); }
  std::expected<void, SysError> delete_service(const platform::ServiceHandle&) override { fail(); }
  std::expected<platform::ServiceEnumBatch, SysError> enum_active_services(const platform::ManagerHandle&,
                                                                           std::uint32_t, std::size_t) override {
    fail();
  }
};

class SystemCheckCommand : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so `registered` already points to an object
  // although it is declared last.
  SystemCheckCommand() { env.handle->manage(registered); }

  // The scan's world as the machine stands now.
  json::Value check() {
    *registered = machine.env();
    const auto answer = env.call("system_check", json::Value::object());
    EXPECT_TRUE(answer) << answer.error();
    // When the command fails, its error text is parsed instead of dereferencing an empty result,
    // which would be undefined behaviour.
    return json::Value::parse(answer ? *answer : answer.error());
  }

  test_support::SystemMachine machine;
  tests::CommandEnv env;
  std::shared_ptr<system_check::SystemCheckEnv> registered = std::make_shared<system_check::SystemCheckEnv>();
};

TEST_F(SystemCheckCommand, TheInterfacesTwoMachines) {
  // Must come first: the changes below stay on the machine for the rest of the test.
  EXPECT_EQ(check(), ui_fixture("system_check-clean"));
  // The second fixture needs a running service, redirected hosts and a proxy variable together.
  machine.service("kavfs", platform::kServiceRunning);
  machine.hosts("127.0.0.1 localhost\n203.0.113.7 youtube.com\n203.0.113.7 www.youtube.com\n");
  machine.environment.emplace_back("https_proxy", "http://127.0.0.1:3128");
  EXPECT_EQ(check(), ui_fixture("system_check-findings"));
}

TEST_F(SystemCheckCommand, TheSubscriptionHostJoinsTheWatchList) {
  // The hosts entry is the same in each case and just the link varies, so a finding appears when
  // the link puts this host on the watch list.
  machine.hosts("10.0.0.1 sub.example.net\n");
  struct Case {
    std::string name;
    std::optional<std::string> url;
    std::size_t findings;
  };
  const Case cases[] = {
      {"no link", std::nullopt, 0},
      {"the link's host", "https://sub.example.net:8443/s/abc", 1},
      {"a link that does not parse", "not a url", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.app->settings.write()->subscriptionUrl = c.url;
    EXPECT_EQ(check()["findings"].size(), c.findings);
  }
  // Port and path are dropped, since a hosts file knows names alone.
  EXPECT_EQ(system_check_command::subscription_host("https://sub.example.net:8443/s"), "sub.example.net");
  // A link that parses but has no host gives no name to watch.
  EXPECT_EQ(system_check_command::subscription_host("https:///x"), std::nullopt);
}

TEST_F(SystemCheckCommand, AScanThatFailsAsAWholeAnswersTheEmptyReport) {
  *registered = machine.env();
  // Set after the environment was copied. check() can't be used here, as it would overwrite this
  // with the machine's own services.
  registered->services = std::make_shared<ThrowingServices>();
  const auto answer = env.call("system_check", json::Value::object());
  ASSERT_TRUE(answer);
  // The exception does not reach the caller as an error: the answer is a success with both lists
  // present and empty.
  EXPECT_EQ(*answer, R"({"findings":[],"repairs":[]})");
}

}  // namespace
