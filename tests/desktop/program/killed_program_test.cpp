// The real tarvel_vpn, connected in system-proxy mode with the engines' stand-in and killed with
// SIGKILL, leaves no stale proxy: its guard gives the user's settings back, the marker goes and
// the engine ends with it. Each round starts the program again on the same data folder and
// platform root, so a leftover of one round spoils the next.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/exe_names.hpp"
#include "core/import/links.hpp"
#include "core/model/profile_json.hpp"
#include "core/model/proxy_marker.hpp"
#include "desktop/engine/system_proxy.hpp"
#include "desktop/model/settings.hpp"
#include "desktop/storage/run_markers.hpp"
#include "platform/system/registry.hpp"
#include "platform/system/wininet.hpp"
#include "support/child_process.hpp"
#include "support/env_var.hpp"
#include "support/eventually.hpp"
#include "support/loopback_server.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"
#include "support/used_port.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::EnvVar;
using test_support::eventually;

constexpr int kRounds = 5;
constexpr std::string_view kNodeId = "loc-killed";

// Empty when unreadable: a /proc file of a process that ends while it is read fails the read
// (ESRCH), which the stream's buffer throws.
std::string read_file(const std::filesystem::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

std::vector<std::string> command_line(const std::filesystem::path& proc) {
  std::vector<std::string> args;
  std::istringstream text(read_file(proc / "cmdline"));
  for (std::string arg; std::getline(text, arg, '\0');) args.push_back(arg);
  return args;
}

// A process that has ended is gone even while nobody has reaped it (a guard or an engine whose
// parent died belongs to the container's first process, which may never reap).
bool ended(const std::filesystem::path& proc) {
  const std::string stat = read_file(proc / "stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

// The ids of the live processes whose command line `match` accepts.
template <class Match>
std::vector<std::uint32_t> live_processes(Match match) {
  std::vector<std::uint32_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto args = command_line(entry.path());
    if (args.empty() || !match(args) || ended(entry.path())) continue;
    found.push_back(static_cast<std::uint32_t>(std::stoul(name)));
  }
  return found;
}

bool process_alive(std::uint32_t pid) {
  const std::filesystem::path proc = fmt::format("/proc/{}", pid);
  return std::filesystem::exists(proc) && !ended(proc);
}

// Answers the supervisor's probe the way the shared no-content address does.
void answer_no_content(int fd) {
  std::string head;
  char c = 0;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
  const std::string_view reply = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

void accept_and_hold(int) {}

std::string describe(const std::optional<model::ProxySnapshot>& proxy) {
  if (!proxy) return "unreadable";
  return fmt::format("flags {} server {} bypass {} script {}", proxy->flags, proxy->server.value_or("-"),
                     proxy->bypass.value_or("-"), proxy->autoconfigUrl.value_or("-"));
}

std::uint16_t unused_port() {
  test_support::LoopbackListener probe(accept_and_hold);
  return probe.port();
}

class KilledProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto runtime_dir = dir / "runtime";
    std::filesystem::create_directories(runtime_dir);
    ASSERT_EQ(::chmod(runtime_dir.c_str(), 0700), 0);
    runtime.emplace("XDG_RUNTIME_DIR", runtime_dir.string());

    // The program looks for its engines in "cores" beside its own file: a link of the built
    // program into the test's folder gets a cores folder of the test's own.
    std::filesystem::create_directories(cores);
    std::error_code linked;
    std::filesystem::create_hard_link(test_support::desktop_program_path(), program, linked);
    if (linked) std::filesystem::copy_file(test_support::desktop_program_path(), program);
    // The guard is installed beside the program.
    std::filesystem::create_hard_link(test_support::proxy_guard_program_path(), guard, linked);
    if (linked) std::filesystem::copy_file(test_support::proxy_guard_program_path(), guard);
    std::filesystem::copy_file(test_support::fake_engine_path(), engine);
    // The supervisor's probe reaches a loopback server instead of leaving the machine.
    std::ofstream(cores / "xray.knobs.json")
        << fmt::format(R"({{"targets":{{"www.gstatic.com:80":"127.0.0.1:{}"}}}})", probe_target.port());

    auto node = links::parse_link(fmt::format("ss://aes-128-gcm:secret@127.0.0.1:{}#Loopback", server.port()));
    ASSERT_TRUE(node.has_value());
    node->id = std::string(kNodeId);
    Profile profile;
    profile.nodes.push_back(std::move(*node));
    std::string profile_text;
    model::write_profile_compact(profile, profile_text);
    std::filesystem::create_directories(data_dir);
    std::ofstream(data_dir / "profile.json", std::ios::binary) << profile_text;

    // A start connects by itself only with a subscription; nothing may fetch it.
    settings::Settings s;
    s.subscriptionUrl = fmt::format("http://127.0.0.1:{}/sub", unused_port());
    s.subscription.autoUpdate = false;
    s.subscription.updateOnStart = false;
    s.subscription.pingOnStart = false;
    s.selected = std::string(kNodeId);
    s.mode = settings::ConnectionMode::system_proxy;
    s.route.mode = options::RoutingMode::global;
    s.dns.autoSwitch = false;
    s.autoConnect = true;
    s.startMinimized = true;
    s.socksPort = test_support::quiet_port();
    s.httpPort = test_support::quiet_port();
    std::string settings_text;
    settings::write_settings_json(s, settings_text);
    std::ofstream(data_dir / "settings.json", std::ios::binary) << settings_text;
    http_port = s.httpPort;

    // The user's own settings: an automatic configuration script and a bypass list.
    host = engine::system_proxy_host();
    const platform::PerConnOption before[] = {
        {platform::kPerConnFlags, std::uint32_t{platform::kProxyTypeDirect | platform::kProxyTypeAutoProxyUrl}},
        {platform::kPerConnAutoconfigUrl, std::string("http://wpad.home.arpa/wpad.dat")},
        {platform::kPerConnProxyBypass, std::string("<local>")}};
    ASSERT_TRUE(platform::apply_wininet_proxy_options(*host->wininet, before).has_value());
    auto read = engine::read_wininet_proxy(*host, platform::kPerConnFlags);
    ASSERT_TRUE(read.has_value());
    users = *read;
  }

  // Whatever of this test's program still runs after a failure is ended here: the engines and
  // guards run from the test's folder, so none of them belongs to anyone else.
  void TearDown() override {
    const auto ours = [&](const std::vector<std::string>& args) {
      return args.front() == engine.string() || args.front() == program.string() || args.front() == guard.string();
    };
    for (const auto pid : live_processes(ours)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }

  std::optional<engine::ProxySnapshot> proxy() const {
    auto read = engine::read_wininet_proxy(*host, platform::kPerConnFlags);
    if (!read) return std::nullopt;
    return *read;
  }
  bool proxy_is_ours() const {
    const auto now = proxy();
    return now && (now->flags & platform::kProxyTypeProxy) != 0 &&
           now->server == fmt::format("127.0.0.1:{}", http_port);
  }
  bool runonce_present() const {
    auto key = platform::open_registry_key(*host->registry, platform::RootKey::CurrentUser, engine::kRunOnceKey,
                                           platform::kKeyRead);
    return key && platform::read_registry_value(*key, engine::kProxyCleanupValue).has_value();
  }
  std::vector<std::uint32_t> engines() const {
    return live_processes([&](const std::vector<std::string>& args) { return args.front() == engine.string(); });
  }
  std::vector<std::uint32_t> guards_of(std::uint32_t owner) const {
    const std::string arg = fmt::format("--proxy-watchdog={}", owner);
    return live_processes([&](const std::vector<std::string>& args) {
      return args.size() == 2 && args.front() == guard.string() && args[1] == arg;
    });
  }
  std::string logs() const {
    std::string out;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(data_dir / "logs", error))
      out += entry.path().filename().string() + ":\n" + read_file(entry.path());
    return out;
  }

  test_support::TempDir dir;
  EnvVar root{"Q58_PLATFORM_ROOT", (dir / "platform").string()};
  EnvVar appdata{"APPDATA", (dir / "appdata").string()};
  EnvVar display{"DISPLAY", std::nullopt};
  EnvVar wayland{"WAYLAND_DISPLAY", std::nullopt};
  std::optional<EnvVar> runtime;
  const std::filesystem::path program = dir / "bin" / "tarvel_vpn";
  const std::filesystem::path guard = dir / "bin" / "q58-proxy-guard";
  const std::filesystem::path cores = dir / "bin" / "cores";
  const std::filesystem::path engine = cores / exe_names::exe_file("xray");
  const std::filesystem::path data_dir = dir / "appdata" / "com.q58game.vpn";
  const std::filesystem::path run_dir = data_dir / std::string(storage::kRunFolder);
  const std::filesystem::path marker = run_dir / "sysproxy.owner";
  test_support::LoopbackListener server{accept_and_hold};
  test_support::LoopbackListener probe_target{answer_no_content};
  std::shared_ptr<engine::SystemProxyHost> host;
  engine::ProxySnapshot users;
  std::uint16_t http_port = 0;
};

TEST_F(KilledProgram, ASigkillWhileConnectedLeavesTheUsersProxyInPlace) {
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    ASSERT_EQ(proxy(), users) << describe(proxy());
    ASSERT_FALSE(std::filesystem::exists(marker));
    ASSERT_TRUE(engines().empty());
    // A kill inside the start's early-crash window makes the next start skip its connection;
    // that window is not what this test is about.
    std::filesystem::remove(run_dir / std::string(storage::kBootPending));

    ChildProcess tarvel(program.string(), {});
    ASSERT_NE(tarvel.pid(), 0u);
    ASSERT_TRUE(eventually(
        [&] {
          return (proxy_is_ours() && std::filesystem::exists(marker) && !guards_of(tarvel.pid()).empty()) ||
                 !tarvel.running();
        },
        120s))
        << logs();
    ASSERT_TRUE(tarvel.running()) << logs();
    const auto running = engines();
    ASSERT_EQ(running.size(), 1u) << logs();
    const auto guards = guards_of(tarvel.pid());
    ASSERT_EQ(guards.size(), 1u);
    // The marker names this start and keeps what the user had, not a proxy of an earlier round.
    const auto owner = model::read_proxy_marker(read_file(marker));
    ASSERT_TRUE(owner.has_value());
    EXPECT_EQ(owner->pid, tarvel.pid());
    EXPECT_EQ(owner->previous, users) << describe(owner->previous);

    ASSERT_EQ(::kill(static_cast<pid_t>(tarvel.pid()), SIGKILL), 0);
    const int status = tarvel.reap();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;

    EXPECT_TRUE(eventually([&] { return !process_alive(guards.front()); }, 60s));
    EXPECT_TRUE(eventually([&] { return !process_alive(running.front()); }, 60s));
    EXPECT_EQ(proxy(), users) << describe(proxy()) << "\n" << logs();
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_FALSE(runonce_present());
    EXPECT_TRUE(engines().empty());
    if (HasFatalFailure() || HasNonfatalFailure()) return;
  }
}

}  // namespace
