#include "desktop/commands/service_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

#include "core/base/exe_names.hpp"
#include "core/base/stable_sort.hpp"
#include "desktop/runtime/panic.hpp"
#include "desktop/runtime/timer_sleep.hpp"
#include "desktop/service_client/service_query.hpp"
#include "fakes/fake_service.hpp"
#include "fakes/scripted_service_calls.hpp"
#include "fakes/scripted_service_installer.hpp"
#include "platform/ipc/pipe.hpp"
#include "platform/ipc/service_manager.hpp"
#include "platform/shell/shell.hpp"
#include "platform/system/spawn.hpp"
#include "support/command_env.hpp"
#include "support/eventually.hpp"
#include "support/paths.hpp"
#include "support/windows_drive.hpp"

using command_error::CommandError;
using commands::ServiceCheckResult;
using namespace std::chrono_literals;

namespace {

// Sleeps that end at once and move a virtual clock, so polls and waits are counted, not waited.
class VirtualTime {
 public:
  std::chrono::milliseconds now() const { return now_; }
  const std::vector<std::chrono::milliseconds>& asked() const { return asked_; }

  runtime::Task<void> wait(std::chrono::milliseconds delay) {
    asked_.push_back(delay);
    now_ += delay;
    co_return;
  }

 private:
  std::chrono::milliseconds now_{0};
  std::vector<std::chrono::milliseconds> asked_;
};

template <class T>
std::optional<T> run_on(boost::asio::io_context& io, runtime::Task<T> task) {
  std::optional<T> out;
  boost::asio::co_spawn(
      io,
      [&out, task = std::move(task)]() mutable -> runtime::Task<void> {
        T value = co_await std::move(task);
        out.emplace(std::move(value));
      },
      boost::asio::detached);
  while (!out && io.run_one() > 0) {}
  return out;
}

// A session that never answers: its timer outlives the check and is dropped with the context.
runtime::Task<std::expected<std::string, CommandError>> silent_session() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1h);
  auto waiting = timer.async_wait(boost::asio::use_awaitable);
  co_await std::move(waiting);
  co_return std::unexpected(CommandError{command_error::Code::service_unavailable, "timeout", std::nullopt});
}

// service_check's world as each test scripts it; unset answers are no, and a session without a
// script fails.
class ScriptedCheck final : public commands::ServiceCheckEnv {
 public:
  explicit ScriptedCheck(VirtualTime& time) : time_(time) {}
  bool installed() override { return installed_when && installed_when(); }
  bool running() override { return running_when && running_when(); }
  bool connection_active() override { return connected_when && connected_when(); }
  runtime::Task<std::expected<std::string, CommandError>> open_session_version() override {
    if (session) return session();
    return failed_session();
  }
  runtime::Task<void> sleep(std::chrono::milliseconds delay) override { return time_.wait(delay); }

  std::function<bool()> installed_when;
  std::function<bool()> running_when;
  std::function<bool()> connected_when;
  std::function<runtime::Task<std::expected<std::string, CommandError>>()> session;

 private:
  static runtime::Task<std::expected<std::string, CommandError>> failed_session() {
    co_return std::unexpected(CommandError{command_error::Code::service_unavailable, "", std::nullopt});
  }
  VirtualTime& time_;
};

}  // namespace

TEST(ServiceCheck, Answers) {
  struct Case {
    std::string_view name;
    bool installed;
    std::optional<std::chrono::milliseconds> running_from;  // none: never
    bool connected;
    std::optional<std::expected<std::string, CommandError>> hello;  // none: no answer at all
    ServiceCheckResult result;
    std::size_t sessions;  // pipe sessions opened
  };
  const CommandError unreachable{command_error::Code::service_unavailable, "not running", std::nullopt};
  // Current is this build's version; any other text is outdated, a later one too.
  const Case cases[] = {
      {"not installed", false, 0ms, false, Q58_VERSION, ServiceCheckResult::missing, 0},
      {"never running", true, std::nullopt, false, Q58_VERSION, ServiceCheckResult::stopped, 0},
      {"running while connected", true, 0ms, true, Q58_VERSION, ServiceCheckResult::ok, 0},
      {"current version", true, 0ms, false, Q58_VERSION, ServiceCheckResult::ok, 1},
      {"older version", true, 0ms, false, "0.3.9", ServiceCheckResult::outdated, 1},
      {"newer version", true, 0ms, false, Q58_VERSION ".1", ServiceCheckResult::outdated, 1},
      {"empty version", true, 0ms, false, "", ServiceCheckResult::outdated, 1},
      {"session failed", true, 0ms, false, std::unexpected(unreachable), ServiceCheckResult::unreachable, 1},
      {"no hello answer", true, 0ms, false, std::nullopt, ServiceCheckResult::unreachable, 1},
      // Up after 3 s: found at the seventh check.
      {"starting late", true, 3000ms, false, Q58_VERSION, ServiceCheckResult::ok, 1},
      // The last check after the tenth wait still counts.
      {"running at the last check", true, 5000ms, false, Q58_VERSION, ServiceCheckResult::ok, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    VirtualTime time;
    std::size_t sessions = 0;
    auto env = std::make_shared<ScriptedCheck>(time);
    env->installed_when = [&] { return c.installed; };
    env->running_when = [&] { return c.running_from && time.now() >= *c.running_from; };
    env->connected_when = [&] { return c.connected; };
    env->session = [&]() -> runtime::Task<std::expected<std::string, CommandError>> {
      ++sessions;
      if (!c.hello) return silent_session();
      return [](std::expected<std::string, CommandError> answer)
                 -> runtime::Task<std::expected<std::string, CommandError>> { co_return answer; }(*c.hello);
    };
    EXPECT_EQ(run_on(io, commands::check_service(env)), c.result);
    EXPECT_EQ(sessions, c.sessions);
  }
}

TEST(ServiceCheck, WaitsTenTimesHalfASecondForAStoppedService) {
  boost::asio::io_context io;
  VirtualTime time;
  int checks = 0;
  auto env = std::make_shared<ScriptedCheck>(time);
  env->installed_when = [] { return true; };
  env->running_when = [&] {
    ++checks;
    return false;
  };
  EXPECT_EQ(run_on(io, commands::check_service(env)), ServiceCheckResult::stopped);
  EXPECT_EQ(time.asked(), std::vector<std::chrono::milliseconds>(10, 500ms));
  EXPECT_EQ(checks, 11);
}

TEST(ServiceCheck, GivesUpOnTheSessionAfterFiveSeconds) {
  boost::asio::io_context io;
  VirtualTime time;
  auto env = std::make_shared<ScriptedCheck>(time);
  env->installed_when = [] { return true; };
  env->running_when = [] { return true; };
  env->session = [] { return silent_session(); };
  EXPECT_EQ(run_on(io, commands::check_service(env)), ServiceCheckResult::unreachable);
  EXPECT_EQ(time.now(), 5000ms);
}

TEST(ServiceCheck, ResultNames) {
  const std::pair<ServiceCheckResult, std::string_view> names[] = {
      {ServiceCheckResult::ok, "ok"},           {ServiceCheckResult::outdated, "outdated"},
      {ServiceCheckResult::stopped, "stopped"}, {ServiceCheckResult::unreachable, "unreachable"},
      {ServiceCheckResult::missing, "missing"},
  };
  for (const auto& [result, name] : names) EXPECT_EQ(commands::check_result_name(result), name);
}

namespace {

// install_service's world over the scripted installer, with the test's service manager and time.
class ScriptedInstall final : public commands::InstallEnv {
 public:
  ScriptedInstall(VirtualTime& time, std::function<bool()> installed, std::function<bool()> running)
      : time_(time), installed_(std::move(installed)), running_(std::move(running)) {}
  service_client::ServiceCommandServices& installer() override { return services; }
  bool installed() override { return installed_(); }
  bool running() override { return running_(); }
  runtime::Task<void> sleep(std::chrono::milliseconds delay) override { return time_.wait(delay); }

  fakes::ScriptedServiceInstaller services;

 private:
  VirtualTime& time_;
  std::function<bool()> installed_;
  std::function<bool()> running_;
};

class InstallService : public ::testing::Test {
 protected:
  InstallService() {
    drive_.touch(service_in(kDir));
    env_->services.root = drive_.drive_root();
    env_->services.executable = [this] {
      return platform::native_path(drive_.drive_root(), std::string(kDir) + R"(\tarvel_vpn.exe)");
    };
    env_->services.roots = {R"(C:\Program Files)"};
    env_->services.install = [this](const std::string&) { return install_result_; };
  }

  std::vector<std::string> installs() const { return env_->services.installs(); }

  std::expected<service_client::ServiceStatus, CommandError> run() {
    boost::asio::io_context io;
    auto out = run_on(io, commands::install_service_flow(&rt_, env_));
    // The blocking job lets go of the context's work after handing its result over: wait for
    // that before the context goes.
    io.run();
    EXPECT_TRUE(out.has_value());
    return out ? *out : std::unexpected(CommandError{command_error::Code::internal, "no answer", std::nullopt});
  }

  static constexpr std::string_view kDir = R"(C:\Program Files\Q58 VPN)";
  // The service executable in a folder, by the build's name for it.
  static std::string service_in(std::string_view dir) {
    return std::string(dir) + "\\" + std::string(service_client::kServiceExeName);
  }
  // A Windows path of the test drive as the user reads it.
  std::string shown(std::string_view windows) const {
    return exe_names::kWindows ? std::string(windows) : drive_.native(windows).string();
  }
  test_support::WindowsDrive drive_;
  VirtualTime time_;
  std::expected<void, CommandError> install_result_;
  bool installed_ = true;
  std::optional<std::chrono::milliseconds> running_from_ = 0ms;
  std::shared_ptr<ScriptedInstall> env_ = std::make_shared<ScriptedInstall>(
      time_, [this] { return installed_; }, [this] { return running_from_ && time_.now() >= *running_from_; });
  // A slot of its own: the throwing installer job panics, and the process slot may hold another
  // test's hook.
  panic::Slot panics_;
  runtime::Runtime rt_{1, 1, panics_};
};

}  // namespace

TEST_F(InstallService, InstalledAndRunning) {
  EXPECT_EQ(run(), (service_client::ServiceStatus{.installed = true, .running = true}));
  EXPECT_EQ(installs(), std::vector<std::string>{service_in(kDir)});
  EXPECT_TRUE(time_.asked().empty());
}

TEST_F(InstallService, ServiceStartingLateIsReportedNotRunning) {
  struct Case {
    std::string_view name;
    std::optional<std::chrono::milliseconds> running_from;
    bool running;
    std::size_t polls;
  };
  const Case cases[] = {
      {"after a second", 1000ms, true, 4},
      {"at the twentieth wait", 5000ms, true, 20},
      {"after six seconds", 6000ms, false, 20},
      {"never", std::nullopt, false, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    time_ = VirtualTime{};
    running_from_ = c.running_from;
    EXPECT_EQ(run(), (service_client::ServiceStatus{.installed = true, .running = c.running}));
    EXPECT_EQ(time_.asked(), std::vector<std::chrono::milliseconds>(c.polls, 250ms));
  }
}

TEST_F(InstallService, RefusalsBeforeAnyPrompt) {
  struct Case {
    std::string_view name;
    std::string_view program;  // the running program, Windows form
    bool link;                  // the service executable beside it is a link
    CommandError error;
  };
  // Outside Program Files the scripted folders are all a user's.
  const std::string outside =
      exe_names::kWindows
          ? service_in(R"(C:\Users\me\Q58)") + " is not under Program Files; the service must be installed per-machine"
          : shown(service_in(R"(C:\Users\me\Q58)")) + " can be changed by users other than root (" +
                shown(service_in(R"(C:\Users\me\Q58)")) +
                " is not owned by root); a service that runs with root's rights is installed only from a folder only "
                "root can write. Install the program there as root (for example: sudo cmake --install build-release "
                "--prefix /opt/q58) and start it from there";
  const Case cases[] = {
      {"no service executable",
       R"(C:\Apps\Q58\tarvel_vpn.exe)",
       false,
       {command_error::Code::cores_missing, shown(service_in(R"(C:\Apps\Q58)")), std::nullopt}},
      {"outside Program Files",
       R"(C:\Users\me\Q58\tarvel_vpn.exe)",
       false,
       {command_error::Code::service_install_failed, outside, std::nullopt}},
      {"a link",
       R"(C:\Program Files\Linked\tarvel_vpn.exe)",
       true,
       {command_error::Code::service_install_failed, shown(service_in(R"(C:\Program Files\Linked)")) + " is a link",
        std::nullopt}},
  };
  drive_.touch(service_in(R"(C:\Users\me\Q58)"));
  std::filesystem::create_directories(*platform::native_path(drive_.drive_root(), R"(C:\Program Files\Linked)"));
  std::filesystem::create_symlink(
      *platform::native_path(drive_.drive_root(), service_in(R"(C:\Users\me\Q58)")),
      *platform::native_path(drive_.drive_root(), service_in(R"(C:\Program Files\Linked)")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_->services.executable = [this, program = std::string(c.program)] {
      return platform::native_path(drive_.drive_root(), program);
    };
    EXPECT_EQ(run(), std::unexpected(c.error));
  }
  EXPECT_TRUE(installs().empty());
}

TEST_F(InstallService, InstallerFailures) {
  const CommandError declined{command_error::Code::elevation_cancelled, "", std::nullopt};
  install_result_ = std::unexpected(declined);
  EXPECT_EQ(run(), std::unexpected(declined));
  const CommandError exit5{command_error::Code::service_install_failed, "exit code 5", std::nullopt};
  install_result_ = std::unexpected(exit5);
  EXPECT_EQ(run(), std::unexpected(exit5));
  // A job that throws ends with its text.
  env_->services.install = [](const std::string&) -> std::expected<void, CommandError> {
    throw std::runtime_error("installer job broke");
  };
  EXPECT_EQ(run(), std::unexpected(
                       CommandError{command_error::Code::service_install_failed, "installer job broke", std::nullopt}));
  EXPECT_TRUE(time_.asked().empty());
}

TEST(ServiceCommands, AnswerThroughTheDispatcher) {
  tests::CommandEnv env;
  EXPECT_EQ(env.call("service_check", json::Value::object()), invoke::Answer(R"("missing")"));
  auto calls = std::make_shared<fakes::ScriptedServiceCalls>();
  calls->installed = [] { return true; };
  calls->running = [] { return true; };
  env.handle->manage<service_client::ServiceCalls>(calls);
  // Connected: no session is opened, so none needs to be registered.
  {
    auto status = env.app->runtime->connection_status.write();
    status->status = connection_status::ConnectionState::connected;
  }
  EXPECT_EQ(env.call("service_check", json::Value::object()), invoke::Answer(R"("ok")"));
  // Before set-up registered the installer there is no session to ask and nothing to start.
  {
    auto status = env.app->runtime->connection_status.write();
    status->status = connection_status::ConnectionState::disconnected;
  }
  EXPECT_EQ(env.call("service_check", json::Value::object()), invoke::Answer(R"("unreachable")"));
  EXPECT_EQ(env.call("install_service", json::Value::object()),
            invoke::Answer(std::unexpected(R"({"code":"service_install_failed","message":"no installer"})")));

  auto services = std::make_shared<fakes::ScriptedServiceInstaller>();
  services->executable = [] { return std::optional<std::filesystem::path>(); };
  env.handle->manage<service_client::ServiceCommandServices>(services);
  EXPECT_EQ(env.call("install_service", json::Value::object()),
            invoke::Answer(std::unexpected(R"({"code":"cores_missing","message":")" +
                                           std::string(service_client::kServiceExeName) + R"("})")));
  // The registered services answer the session: their version decides.
  services->session_version = []() -> runtime::Task<std::expected<std::string, CommandError>> {
    co_return std::string("0.3.9");
  };
  EXPECT_EQ(env.call("service_check", json::Value::object()), invoke::Answer(R"("outdated")"));
}

// The program's services against the scripted service: the real pipe client, real time.
namespace {

// service_check through the dispatcher, the service manager of the test drive at `root` and the
// service's pipe at `socket` standing in for the machine's.
invoke::Answer check_service(tests::CommandEnv& env, const std::filesystem::path& root,
                             const std::filesystem::path& socket) {
  auto manager = std::make_shared<platform::FileServiceManager>(root);
  env.app->service_session->env = {
      .manager = manager, .socket = socket, .sleep = runtime::timer_sleep, .own_executable = std::nullopt};
  auto calls = std::make_shared<fakes::ScriptedServiceCalls>();
  calls->installed = [manager] { return service_client::query_service_installed(*manager); };
  calls->running = [manager] { return service_client::query_service_running(*manager).running; };
  env.handle->manage<service_client::ServiceCalls>(calls);
  platform::Shell shell;
  env.handle->manage(service_client::program_service_command_services(shell, std::nullopt, "/"));
  return env.call("service_check", json::Value::object());
}

}  // namespace

TEST(ServiceCommands, CheckTalksToTheService) {
  struct Case {
    std::string_view name;
    std::optional<std::string> version;  // none: the hello goes unanswered
    std::string_view answer;
  };
  const Case cases[] = {
      {"current", Q58_VERSION, R"("ok")"},
      {"older", "0.3.9", R"("outdated")"},
      {"no hello answer within 5 s", std::nullopt, R"("unreachable")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tests::CommandEnv env;
    test_support::FakeService fake(env.dir / "platform");
    fake.register_running();
    if (c.version) {
      fake.set_hello(*c.version, {});
    } else {
      fake.script("hello", test_support::FakeService::silence());
    }
    EXPECT_EQ(check_service(env, env.dir / "platform", fake.socket()), invoke::Answer(std::string(c.answer)));
    // One session of its own, a plain hello: the check never adopts a tunnel.
    ASSERT_GE(fake.connections(), 1u);
    EXPECT_EQ(json::write_compact(fake.requests(0).at(0)), R"({"cmd":"hello"})");
  }
}

// This build's own service, the real program serving its pipe on a test drive: the program's
// check talks to it as it would to the installed service and finds it current.
TEST(ServiceCommands, CheckFindsThisBuildsServiceCurrent) {
  tests::CommandEnv env;
  const std::filesystem::path root = env.dir / "platform";
  const std::filesystem::path drive = env.dir / "drive";
  const std::filesystem::path exe = drive / "Program Files/Q58 VPN/q58-service.exe";
  std::filesystem::create_directories(exe.parent_path());
  std::filesystem::copy_file(test_support::service_program_path(), exe);
  platform::SpawnCommand command;
  command.program = exe.string();
  // Its pipe lets in its own user, LocalSystem's stand-in, whatever the SID names; the SID only
  // has to be a user's.
  command.args = {"--drive-root=" + drive.string(), "console", "--sid", "S-1-5-21-1-2-3-1001"};
  command.env_remove = {"ProgramW6432", "ProgramFiles", "ProgramData", "Q58_SCM_CHANNEL"};
  command.env_add = {{"Q58_PLATFORM_ROOT", root.string()}};
  command.null_output = true;
  platform::Launcher launcher;
  auto service = launcher.spawn(command);
  ASSERT_TRUE(service) << service.error().message;
  // The service table names the console server's process, so the pipe's server is trusted.
  ASSERT_TRUE(platform::register_service_entry(root, "Q58VpnService",
                                               {R"("C:\Program Files\Q58 VPN\q58-service.exe" run)"}));
  ASSERT_TRUE(platform::set_service_state(root, "Q58VpnService", {platform::kServiceRunning, service->pid()}));
  const auto socket = platform::pipe_socket_path(platform::kServicePipeName, root);
  ASSERT_TRUE(test_support::eventually([&] { return std::filesystem::exists(socket); }, 60s));

  EXPECT_EQ(check_service(env, root, socket), invoke::Answer(R"("ok")"));
}
