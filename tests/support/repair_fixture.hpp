#pragma once
// One program's repairs for a test: its system tools on a test drive (fake tools as ipconfig.exe,
// netsh.exe and PowerShell), the elevation prompt's stand-in on that drive, the service executable
// (the fake tool) beside the program under Program Files, the commands' state and dispatcher, and
// no service unless the test starts its fake.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/exe_names.hpp"
#include "desktop/commands/system_repair.hpp"
#include "fakes/fake_service.hpp"
#include "fakes/table_path_owners.hpp"
#include "platform/base/windows_paths.hpp"
#include "platform/ipc/service_manager.hpp"
#include "platform/shell/shell.hpp"
#include "support/command_env.hpp"
#include "support/paths.hpp"
#include "support/tool_drive.hpp"

namespace test_support {

using namespace std::chrono_literals;

inline constexpr std::string_view kProgram = R"(C:\Program Files\Q58 VPN\tarvel_vpn.exe)";
// The service beside the program, by the build's name for it.
inline constexpr std::string_view kServiceExe =
    exe_names::kWindows ? R"(C:\Program Files\Q58 VPN\q58-service.exe)" : R"(C:\Program Files\Q58 VPN\q58-service)";
inline constexpr std::string_view kNetsh = R"(C:\Windows\System32\netsh.exe)";
inline constexpr std::string_view kPowerShell = R"(WindowsPowerShell\v1.0\powershell.exe)";

inline json::Value parsed(std::string_view text) { return json::Value::parse(text); }

inline json::Value error_value(std::string_view code, std::string_view message) {
  return json::Value{{"code", code}, {"message", message}};
}

// The answer as JSON: the value, or the error record.
inline json::Value answer_value(const invoke::Answer& answer) { return parsed(answer ? *answer : answer.error()); }

inline json::Value ui_fixture(std::string_view name) {
  const auto file = std::filesystem::path(test_support::fixtures_dir()).parent_path().parent_path() / "ui" / "tests" /
                    "fixtures" / (std::string(name) + ".json");
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return parsed(text.str());
}

// A program of one test: its system tools on a test drive, the elevation prompt's stand-in on
// that drive, the service executable beside the program under Program Files, and no service
// unless the test starts its fake.
class Repairs : public ::testing::Test {
 protected:
  Repairs() {
    drive.install("ipconfig.exe");
    drive.install("netsh.exe");
    drive.install(kPowerShell);
    install_service_exe(kServiceExe);
    repair->tools = drive.tools();
    // The runtime joins its own blocking pool before it goes: no tool run outlives the context
    // its answer is posted to.
    repair->tools.blocking = env.rt.blocking_executor();
    repair->shell = &shell;
    repair->executable = drive.native(kProgram);
    repair->install_places = {.program_files_roots = platform::program_files_roots(drive.drive_root()),
                              .owners = fakes::users_paths()};
    env.handle->manage(repair);
    pipe_to(no_service.path());
  }
  // A session's socket belongs to the runtime, which goes first.
  ~Repairs() override { env.app->service_session->session.reset(); }

  void install_service_exe(std::string_view windows) const {
    const auto target = drive.native(windows);
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(test_support::fake_tool_path(), target,
                               std::filesystem::copy_options::overwrite_existing);
  }

  // The pipe client looks for the service under `root`; a silent service's 20 s answer deadline
  // passes at once when `quick_deadline`.
  void pipe_to(const std::filesystem::path& root, bool quick_deadline = false) {
    env.app->service_session->env = {
        .manager = std::make_shared<platform::FileServiceManager>(root),
        .socket = root / "pipe" / "service.sock",
        .sleep = [quick_deadline](std::chrono::milliseconds ms) -> boost::asio::awaitable<void> {
          boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                          quick_deadline && ms >= 20s ? 0ms : ms);
          co_await timer.async_wait(boost::asio::use_awaitable);
        },
        .own_executable = std::nullopt};
  }
  void pipe_to(const FakeService& fake, bool quick_deadline = false) {
    pipe_to(fake.root(), quick_deadline);
    env.app->service_session->env.socket = fake.socket();
  }

  invoke::Answer repair_system(const json::Value& fix) { return env.call("repair_system", {{"fix", fix}}); }

  // The lines the program logged with the source "app".
  std::vector<std::string> app_log() const {
    std::vector<std::string> out;
    for (const auto& e : *env.app->runtime->log_ring.lock())
      if (e.source == "app") out.push_back(e.text);
    return out;
  }
  std::vector<nlohmann::json> records_of(std::string_view tool) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : drive.records())
      if (r["tool"] == tool) out.push_back(r);
    return out;
  }
  std::vector<std::string> args_after_machine(const nlohmann::json& record) const {
    std::vector<std::string> args = record["args"].get<std::vector<std::string>>();
    const auto machine = platform::inherited_machine_arguments(repair->tools.machine);
    EXPECT_TRUE(std::equal(machine.begin(), machine.end(), args.begin()));
    args.erase(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(machine.size()));
    return args;
  }

  test_support::ToolDrive drive;
  test_support::TempDir no_service;
  test_support::TempDir service_root;  // a fake service's platform root
  platform::Shell shell{nullptr, platform::MachineOptions{.drive_root = drive.drive_root()}};
  std::shared_ptr<system_repair::RepairEnv> repair = std::make_shared<system_repair::RepairEnv>();
  tests::CommandEnv env;
};

}  // namespace test_support
