#include "desktop/engine/engine_start.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/engines/mihomo/mihomo.hpp"
#include "core/import/links.hpp"
#include "desktop/engine/disconnect.hpp"
#include "desktop/engine/engine_session.hpp"
#include "desktop/runtime/rendezvous.hpp"
#include "desktop/runtime/timer_sleep.hpp"
#include "desktop/service_client/service_pipe.hpp"
#include "desktop/service_client/service_requests.hpp"
#include "fakes/fake_service.hpp"
#include "platform/base/windows_paths.hpp"
#include "platform/ipc/pipe.hpp"
#include "platform/ipc/service_manager.hpp"
#include "platform/system/process.hpp"
#include "support/engine_env.hpp"
#include "support/engine_time.hpp"
#include "support/env_var.hpp"
#include "support/start_fakes.hpp"
#include "support/temp_dir.hpp"
#include "support/used_port.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using command_error::CommandError;
using test_support::FakeService;

// Makes a real loopback connection and drops it at once, so the answer is true while something
// listens on the port.
bool accepts(std::uint16_t port) {
  // Close-on-exec keeps this short-lived socket out of an engine that is spawned at the same
  // moment.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Address and port are stored in network byte order, hence the conversions.
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Distinct free ports for one start, where parallel tests cannot take them.
std::vector<std::uint16_t> free_ports(std::size_t count) { return test_support::reserve_quiet_ports(count).value(); }

// Fixture whose defaults describe a start that succeeds: three engines installed, system-proxy
// mode and three reserved ports. Tests take something away, or change the request or the knobs, to
// reach the case they want.
class EngineStart : public ::testing::Test {
 protected:
  void SetUp() override {
    env.cores.install("xray");
    env.cores.install("sing-box");
    env.cores.install("mihomo");
    // The pipe's own waits and the stop waits run in real time.
    env.state->service_session->env.manager = std::make_shared<platform::FileServiceManager>(root.path());
    // The socket path is built under the same root that tests hand to FakeService, which is how
    // client and fake find each other without touching a real service.
    env.state->service_session->env.socket = platform::pipe_socket_path(platform::kServicePipeName, root.path());
    env.state->service_session->env.own_executable = "/opt/q58/tarvel_vpn";
    // Reserved together so that the three inbounds get distinct ports.
    const auto ports = free_ports(3);
    local.socks = ports[0];
    local.http = ports[1];
    local.probe = ports[2];
    // The node's address comes from a range reserved for documentation, so no real server stands
    // behind it.
    request.node = *links::parse_link("vless://u@203.0.113.7:443?security=tls&sni=vpn.example#one");
    request.cores_dir = env.cores.path();
    request.run_dir = root.path() / "run";
    request.remote_dns = *dns::parse_dns_server("https://1.1.1.1/dns-query");
    request.direct_dns = *dns::parse_dns_server("77.88.8.8");
    // This mode runs without a sing-box front; the TUN tests change it before they start.
    request.settings.mode = settings::ConnectionMode::system_proxy;
    // Engine time stands still until the port really accepts. Without this, the scripted polls
    // could use up the whole timeout before a slow machine has launched the process.
    time.gate("the socks port to open", [this] { return accepts(local.socks); });
  }

  // The pipe's socket belongs to the runtime's context, which goes before the state.
  void TearDown() override { env.state->service_session->session.reset(); }

  // Builds the wait and the options anew for each start, so a test may replace either in its copy
  // without affecting another start.
  engine::StartEnv start_env() {
    return {.wait = test_support::scripted_wait(time.clock(), time.sleep()), .options = options()};
  }

  // Fixes the client's own path, which the service tests expect to find in Windows form in the
  // request.
  static std::shared_ptr<test_support::ScriptedStartOptions> options() {
    auto options = std::make_shared<test_support::ScriptedStartOptions>();
    options->own_exe = [] { return std::optional<std::string>("/opt/q58/tarvel_vpn"); };
    return options;
  }

  // Reads the fixture's request and ports at the time of the call, so changes made before it take
  // effect. It returns when the start has succeeded, failed or been cancelled.
  std::expected<engine::XrayStart, CommandError> start_xray(bool service_open, engine::StartEnv start,
                                                            std::string listen = "127.0.0.1") {
    return env.run(engine::start_xray(env.state, request, local, std::move(listen), request.settings.route,
                                      service_open, 1, std::move(start)));
  }

  // The record the stand-in wrote of its last start.
  nlohmann::json record(const std::string& name) {
    std::ifstream in(root.path() / (name + ".record.json"));
    // As the parse does not throw, an unfinished record shows up as a discarded value that can be
    // polled.
    return nlohmann::json::parse(in, nullptr, false);
  }
  std::string record_path(const std::string& name) { return (root.path() / (name + ".record.json")).string(); }

  // Looks for a whole line, not a part of one, among the lines logged under "app".
  bool logged(std::string_view text) {
    const auto lines = env.lines_of("app");
    return std::ranges::find(lines, std::string(text)) != lines.end();
  }

  // Ids come in the order of the starts, so the first entry is the first process and a restart
  // adds a second.
  std::vector<std::uint32_t> engine_pids() { return env.state->kill_job->assigned(); }

  void end(const std::shared_ptr<engine::EngineSession>& session) {
    // A null session is accepted and means there is nothing to undo.
    if (session) env.run(engine::restore_after_stop(session, *env.state));
  }

  // Declared first and therefore destroyed last: the variable below, the socket path and the run
  // folder all point into this directory.
  test_support::TempDir root;
  // The stand-in sing-box puts its adapter there.
  test_support::EnvVar platform_root{"Q58_PLATFORM_ROOT", root.path().string()};
  // Comes after the root and the variable, so both are in place before the environment is built
  // and outlast it.
  test_support::EngineEnv env;
  test_support::EngineTime time;
  engine_types::LocalPorts local;
  engine_types::ConnectRequest request;
};

}  // namespace

TEST_F(EngineStart, XrayRunsFromStdinInTheCoresFolderWithoutTheParentsEngineVariables) {
  // One name in upper and one in lower case check the removal against a real environment; the
  // third variable shows that unrelated ones are passed on.
  test_support::EnvVar xray_var("XRAY_FOO", "1");
  test_support::EnvVar v2ray_var("v2ray_bar", "1");
  test_support::EnvVar other("Q58_TEST_KEEP", "1");
  env.cores.knobs("xray", {{"record", record_path("xray")}});
  auto started = start_xray(false, start_env());
  ASSERT_TRUE(started) << command_error::code_text(started.error()) << " " << started.error().message;
  ASSERT_TRUE(started->session);
  EXPECT_TRUE(started->session->core);
  EXPECT_FALSE(started->session->service_tunnel);
  // The port is picked during the start and reported to the caller, and the document below must
  // name the same one.
  EXPECT_NE(started->metrics_port, 0);
  EXPECT_FALSE(started->proxy_tags.empty());

  const auto seen = record("xray");
  EXPECT_EQ(seen["args"], (nlohmann::json{"run", "-c", "stdin:"}));
  EXPECT_EQ(std::filesystem::path(seen["cwd"].get<std::string>()), env.cores.path());
  std::set<std::string> names;
  for (const auto& n : seen["env"]) names.insert(n.get<std::string>());
  EXPECT_TRUE(names.contains("XRAY_LOCATION_ASSET"));
  EXPECT_TRUE(names.contains("Q58_TEST_KEEP"));
  EXPECT_FALSE(names.contains("XRAY_FOO"));
  EXPECT_FALSE(names.contains("v2ray_bar"));
  // The compact document on standard input.
  const std::string config = seen["config"].get<std::string>();
  const auto doc = nlohmann::json::parse(config);
  // Parsing and dumping again gives the same text only if the document had no spare whitespace and
  // its keys were in the sorted order this library writes.
  EXPECT_EQ(doc.dump(), config);
  EXPECT_EQ(doc["metrics"]["listen"], "127.0.0.1:" + std::to_string(started->metrics_port));
  end(started->session);
}

TEST_F(EngineStart, XrayCarriesThePinsOfTheState) {
  // The outbound is edited as a copy and then assigned back, so the node is replaced in one step.
  json::Value outbound = request.node.outbound.tree();
  outbound["streamSettings"]["tlsSettings"]["allowInsecure"] = true;
  request.node.outbound = outbound;
  // Sixty-four hex digits, the length of a SHA-256 digest. The pin is filed under the server name,
  // address and port of the fixture's node, which is how the start can match it.
  const std::string digest(64, 'd');
  *env.state->cert_pins.write() = options::PinMap{{"vpn.example@203.0.113.7:443", digest}};
  env.cores.knobs("xray", {{"record", record_path("xray")}});
  auto started = start_xray(false, start_env());
  ASSERT_TRUE(started) << command_error::code_text(started.error()) << " " << started.error().message;
  const std::string config = record("xray")["config"].get<std::string>();
  // The quotes on both sides make sure that the digest is the entire value and not part of a
  // longer one.
  EXPECT_NE(config.find(R"("pinnedPeerCertSha256":")" + digest + "\""), std::string::npos) << config;
  end(started->session);
}

TEST_F(EngineStart, XrayOpeningAfter10sIsStartedOnceMoreAndThe12sWaitHolds) {
  // The stand-in opens at once for real; its ports count as open only 10 s of engine time after
  // its start.
  auto first_seen = std::make_shared<std::map<std::uint32_t, std::int64_t>>();
  auto seen_mutex = std::make_shared<std::mutex>();
  auto start = start_env();
  start.wait =
      test_support::scripted_wait(time.clock(), time.sleep(),
                                  [clock = time.clock(), first_seen, seen_mutex](
                                      std::uint32_t pid, bool v6) -> std::optional<std::vector<engine::ListenerEntry>> {
                                    {
                                      std::lock_guard lock(*seen_mutex);
                                      // try_emplace keeps the first time seen for a process id and
                                      // ignores later ones, so the restarted process gets a 10 s
                                      // delay of its own.
                                      const auto [at, fresh] = first_seen->try_emplace(pid, clock->monotonic_ms());
                                      // An empty table means that no port is open yet. The first
                                      // process is given up at 8 s, short of its 10 s; the second
                                      // reaches 10 s inside its 12 s wait and is accepted.
                                      if (clock->monotonic_ms() - at->second < 10'000)
                                        return std::vector<engine::ListenerEntry>{};
                                    }
                                    return engine::system_listener_table(pid, v6);
                                  });
  auto started = start_xray(false, start);
  ASSERT_TRUE(started) << command_error::code_text(started.error()) << " " << started.error().message;
  EXPECT_EQ(env.state->core_seq.load(), 2u);
  EXPECT_TRUE(logged("Xray не открыл порт за 8 секунд — запускаю ещё раз"));
  const auto pids = engine_pids();
  ASSERT_EQ(pids.size(), 2u);
  // The slow process must be gone when the start returns, since both were told to listen on the
  // same ports.
  EXPECT_FALSE(platform::process_alive(pids[0]));
  EXPECT_TRUE(platform::process_alive(pids[1]));
  end(started->session);
}

TEST_F(EngineStart, XrayNeverOpeningIsStartedTwiceThenTimesOutWithItsLines) {
  env.cores.knobs("xray", {{"never_open", true}, {"lines", {{{"after_ms", 0}, {"text", "xray stand-in waiting"}}}}});
  // Engine time passes once the engine's line has been read.
  time.gate("the engine's line", [this] {
    const auto lines = env.lines_of("xray");
    return std::ranges::count(lines, std::string("xray stand-in waiting")) >= 1;
  });
  const auto started = start_xray(false, start_env());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, command_error::Code::core_timeout);
  EXPECT_NE(started.error().message.find("xray stand-in waiting"), std::string::npos) << started.error().message;
  EXPECT_EQ(env.state->core_seq.load(), 2u);
  for (const auto pid : engine_pids()) EXPECT_TRUE(env.eventually([&] { return !platform::process_alive(pid); }));
  // 8 s, then 12 s of polls.
  const auto polls = std::ranges::count(time.asked(), 100ms);
  EXPECT_GE(polls, 200);
  EXPECT_LE(polls, 202);
}

TEST_F(EngineStart, AStopDuringTheWaitCancelsWithoutARestart) {
  env.cores.knobs("xray", {{"never_open", true}});
  // The gate raises the stop itself and then lets time run, which puts the stop inside the wait
  // for the port.
  time.gate("the stop", [this] {
    env.state->stop_signal.set(true);
    return true;
  });
  const auto started = start_xray(false, start_env());
  EXPECT_EQ(started, (std::unexpected(CommandError{command_error::Code::cancelled, "", std::nullopt})));
  // One start counted: the stop ended the wait before the restart could happen.
  EXPECT_EQ(env.state->core_seq.load(), 1u);
  EXPECT_FALSE(logged("Xray не открыл порт за 8 секунд — запускаю ещё раз"));
  const auto pids = engine_pids();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(env.eventually([&] { return !platform::process_alive(pids[0]); }));
}

TEST_F(EngineStart, AStopAfterTheEnginePrintedStillCancelsWithAnEmptyMessage) {
  env.cores.knobs("xray", {{"never_open", true}, {"lines", {{{"after_ms", 0}, {"text", "xray stand-in waiting"}}}}});
  // The stop comes once the engine's line is in the log: it must not become the message.
  time.gate("the engine's line", [this] {
    // Holds time back until the line is in the log. Without that, an empty message would prove
    // nothing, as there would have been no text to pick up.
    if (std::ranges::count(env.lines_of("xray"), std::string("xray stand-in waiting")) == 0) return false;
    env.state->stop_signal.set(true);
    return true;
  });
  const auto started = start_xray(false, start_env());
  EXPECT_EQ(started, (std::unexpected(CommandError{command_error::Code::cancelled, "", std::nullopt})));
  for (const auto pid : engine_pids()) EXPECT_TRUE(env.eventually([&] { return !platform::process_alive(pid); }));
}

TEST_F(EngineStart, AnXrayThatEndsIsNotRestarted) {
  env.cores.knobs("xray",
                  {{"never_open", true},
                   {"lines", {{{"after_ms", 0}, {"text", "listen tcp 127.0.0.1: bind: address already in use"}}}},
                   {"exit_after_ms", 200},
                   {"exit_code", 1}});
  // Time moves once the exit has been handed on, so the wait meets an engine that has already
  // ended and not one that is merely slow.
  time.gate("the engine's end", [this] { return !env.exits_seen().empty(); });
  const auto started = start_xray(false, start_env());
  ASSERT_FALSE(started);
  // An early end has its own code, apart from the timeout, and brings the engine's last words with
  // it.
  EXPECT_EQ(started.error().code, command_error::Code::core_failed);
  EXPECT_NE(started.error().message.find("address already in use"), std::string::npos) << started.error().message;
  // A second attempt would raise the count to 2.
  EXPECT_EQ(env.state->core_seq.load(), 1u);
}

TEST_F(EngineStart, MissingCores) {
  // System-proxy mode does without sing-box.
  std::filesystem::remove(env.cores.exe("sing-box"));
  auto started = start_xray(false, start_env());
  ASSERT_TRUE(started) << command_error::code_text(started.error());
  end(started->session);

  // A TUN front run here needs it.
  request.settings.mode = settings::ConnectionMode::tun;
  const auto tun = start_xray(false, start_env());
  EXPECT_EQ(tun, (std::unexpected(engine::missing_core_error(env.cores.exe("sing-box")))));
  // The comparison above calls the same function on both sides, so the code is pinned separately
  // here.
  EXPECT_EQ(tun.error().code, command_error::Code::cores_missing);

  std::filesystem::remove(env.cores.exe("xray"));
  // Both programs are gone by now and the mode is still TUN, yet the error names xray: its absence
  // is reported ahead of that of sing-box.
  EXPECT_EQ(start_xray(false, start_env()), (std::unexpected(engine::missing_core_error(env.cores.exe("xray")))));
}

TEST_F(EngineStart, TunWithoutServiceRunsALocalFront) {
  request.settings.mode = settings::ConnectionMode::tun;
  env.cores.knobs("sing-box", {{"record", record_path("sing-box")}});
  auto started = start_xray(false, start_env());
  ASSERT_TRUE(started) << command_error::code_text(started.error()) << " " << started.error().message;
  ASSERT_TRUE(started->session->tun_front);
  EXPECT_FALSE(started->session->service_tunnel);
  ASSERT_TRUE(started->session->controller_port);
  // The front's record is written by another process and may be unfinished when the start returns,
  // hence the poll.
  ASSERT_TRUE(env.eventually([&] { return record("sing-box").is_object(); }));
  const auto seen = record("sing-box");
  EXPECT_EQ(seen["args"], (nlohmann::json{"run", "-c", "stdin", "--disable-color"}));
  EXPECT_EQ(std::filesystem::path(seen["cwd"].get<std::string>()), env.cores.path());
  const auto doc = nlohmann::json::parse(seen["config"].get<std::string>());
  // The port kept in the session has to be the one the front was told to open, or the client would
  // call a controller that is not there.
  EXPECT_EQ(doc["experimental"]["clash_api"]["external_controller"],
            "127.0.0.1:" + std::to_string(*started->session->controller_port));
  end(started->session);
}

TEST_F(EngineStart, TunThroughTheServiceSendsStartTun) {
  FakeService service(root.path());
  service.register_running();
  request.settings.mode = settings::ConnectionMode::tun;
  std::filesystem::remove(env.cores.exe("sing-box"));  // the service's front needs none here
  // The session is opened first because start_xray is merely told that the service is open.
  auto session = env.run(service_client::open_service_session(*env.state));
  ASSERT_NE(session, nullptr);
  auto started = start_xray(true, start_env());
  ASSERT_TRUE(started) << command_error::code_text(started.error()) << " " << started.error().message;
  EXPECT_TRUE(started->session->service_tunnel);
  EXPECT_TRUE(env.state->service_tunnel_owned.load());
  const auto requests = service.all_requests();
  // Opening the session accounts for the first request, so start_tun is the second.
  ASSERT_EQ(requests.size(), 2u);
  const json::Value& start = requests[1];
  EXPECT_EQ(start["cmd"], "start_tun");
  EXPECT_EQ(start["options"]["socksPort"], local.socks);
  EXPECT_EQ(start["options"]["interfaceName"], "Q58");
  // The service is given the same controller port that the session keeps for its own calls.
  EXPECT_EQ(start["options"]["clashApi"]["port"], *started->session->controller_port);
  // The service takes only a Windows path (the drive root is "/" here).
  EXPECT_EQ(start["clientExe"], R"(C:\opt\q58\tarvel_vpn)");
  EXPECT_EQ(start["options"]["corePaths"].back(), R"(C:\opt\q58\tarvel_vpn)");
  end(started->session);
  // Ending a session with a service tunnel has to tell the service, otherwise the tunnel would
  // outlive the client's session.
  EXPECT_EQ(service.all_requests().back()["cmd"], "stop");
}

TEST_F(EngineStart, ARefusedStartTunEndsTheSessionAndStopsTheService) {
  FakeService service(root.path());
  service.register_running();
  // The scripted code and message must reach the caller unchanged, as the comparison below shows.
  service.script("start_tun", FakeService::answer({{"ok", false}, {"code", "tun_failed"}, {"message", "no adapter"}}));
  request.settings.mode = settings::ConnectionMode::tun;
  ASSERT_NE(env.run(service_client::open_service_session(*env.state)), nullptr);
  auto start = start_env();
  auto options = this->options();
  // With no own path to report, clientExe is sent as an empty string and the request still goes
  // out.
  options->own_exe = [] { return std::optional<std::string>(); };
  start.options = options;
  const auto started = start_xray(true, start);
  EXPECT_EQ(started, (std::unexpected(CommandError{command_error::Code::tun_failed, "no adapter", std::nullopt})));
  const auto requests = service.all_requests();
  // The opening request, the refused start_tun and a stop. The stop is sent even though the start
  // was refused.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1]["clientExe"], "");
  EXPECT_EQ(requests[2]["cmd"], "stop");
  EXPECT_FALSE(env.state->service_tunnel_owned.load());
  const auto pids = engine_pids();
  // Xray was already running when the service refused, so the failed start has to take it down
  // again.
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(env.eventually([&] { return !platform::process_alive(pids[0]); }));
}

TEST_F(EngineStart, LanPasswordWithoutLocalAuthKeepsTheInboundsOnLoopback) {
  struct Case {
    std::string_view name;
    settings::ConnectionMode mode;
    std::optional<std::string> password;
    bool inbound_auth;
    std::string listen;
    bool line;
  };
  // Falling back to loopback takes three things at once: TUN mode, a LAN password and no local
  // authentication. Each further row lifts one of them and keeps the wider address it asked for.
  const Case cases[] = {
      {"tun, old service", settings::ConnectionMode::tun, "secret", false, "127.0.0.1", true},
      {"tun, no password", settings::ConnectionMode::tun, std::nullopt, false, "0.0.0.0", false},
      {"tun with local auth", settings::ConnectionMode::tun, "secret", true, "0.0.0.0", false},
      {"system proxy", settings::ConnectionMode::system_proxy, "secret", false, "0.0.0.0", false},
  };
  env.cores.knobs("xray", {{"record", record_path("xray")}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, or the warning from the first one would still be found in the others.
    env.state->runtime->log_ring.lock()->clear();
    request.settings.mode = c.mode;
    request.settings.allowLan = true;
    request.settings.lanPassword = c.password;
    local.inbound_auth = c.inbound_auth ? std::optional(options::LocalAuth{"u", "p"}) : std::nullopt;
    // The wide address is passed in every case, so a loopback listener in the result is the
    // start's own decision.
    auto started = start_xray(false, start_env(), "0.0.0.0");
    ASSERT_TRUE(started) << command_error::code_text(started.error()) << " " << started.error().message;
    const auto doc = nlohmann::json::parse(record("xray")["config"].get<std::string>());
    for (const auto& inbound : doc["inbounds"])
      if (inbound["tag"] == "socks-in") EXPECT_EQ(inbound["listen"], c.listen);
    // The warning goes together with the fallback, so the user learns why other devices cannot
    // connect.
    EXPECT_EQ(logged("Служба старой версии: пароль для устройств в сети не применён — переустановите клиент"), c.line);
    end(started->session);
  }
}

TEST_F(EngineStart, SingboxEndingInItsFirstMomentsFailsWithTheCallersCode) {
  // A sleep that lasts until release is called, whatever duration was asked for. It keeps the
  // watch window open while the real process ends, or while a stop is handled.
  struct Gate {
    std::shared_ptr<std::vector<std::shared_ptr<runtime::Rendezvous<bool>>>> open =
        std::make_shared<std::vector<std::shared_ptr<runtime::Rendezvous<bool>>>>();
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    // A window that ends only when the test says.
    std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleep() const {
      // The lambda holds copies of the shared pointers, so the list and its mutex live on even if
      // the Gate object goes first.
      return [open = open, mutex = mutex](std::chrono::milliseconds) -> asio::awaitable<void> {
        // Each sleep gets a rendezvous of its own and is listed before it is awaited, so release
        // can reach all that are pending.
        auto r = std::make_shared<runtime::Rendezvous<bool>>();
        {
          std::lock_guard lock(*mutex);
          open->push_back(r);
        }
        co_await r->wait();
      };
    }
    void release() {
      std::lock_guard lock(*mutex);
      for (auto& r : *open) r->complete(true);
    }
    // Also covers a failed ASSERT that leaves the test early: no sleeper is left waiting for a
    // release that would not come.
    ~Gate() { release(); }
  } window;
  const engine::WaitEnvPtr wait = test_support::scripted_wait(time.clock(), window.sleep());
  const std::string config = R"({"inbounds":[]})";

  env.cores.knobs("sing-box",
                  {{"lines", {{{"after_ms", 0}, {"stream", "err"}, {"text", "FATAL decode config: unknown field"}}}},
                   {"exit_after_ms", 300},
                   {"exit_code", 1}});
  // The window cannot run out here, so the failure has to come from the process ending after its
  // 300 ms. The code passed in is the one that comes back.
  const auto failed = env.run(
      engine::start_singbox(env.state, env.cores.exe("sing-box"), config, command_error::Code::tun_failed, 1, wait));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, command_error::Code::tun_failed);
  EXPECT_NE(failed.error().message.find("FATAL decode config: unknown field"), std::string::npos);

  // One that lives past the window is not caught here.
  env.cores.knobs("sing-box", {{"exit_after_ms", 60'000}});
  const engine::WaitEnvPtr passing = test_support::scripted_wait(time.clock(), time.sleep());
  // Lets time run freely. The fixture's gate waits for the socks port, which this configuration
  // does not open.
  time.open();
  const auto running = env.run(engine::start_singbox(env.state, env.cores.exe("sing-box"), config,
                                                     command_error::Code::core_failed, 1, passing));
  ASSERT_TRUE(running) << command_error::code_text(running.error());
  // Shows that the start really slept through the watch window and did not return early.
  EXPECT_TRUE(std::ranges::count(time.asked(), engine::kSingboxWatch) >= 1);
  env.run(engine::stop_core_process(*running, runtime::timer_sleep));

  // A stop during the window.
  env.state->stop_signal.set(true);
  const auto cancelled = env.run(
      engine::start_singbox(env.state, env.cores.exe("sing-box"), config, command_error::Code::core_failed, 1, wait));
  EXPECT_EQ(cancelled, (std::unexpected(CommandError{command_error::Code::cancelled, "", std::nullopt})));
  window.release();
}

TEST_F(EngineStart, MihomoGetsItsTextOnStdinWithoutTheClashVariables) {
  // Each object sets one variable and the vector keeps them all alive, so the full list is present
  // in the parent when the engine is spawned.
  std::vector<std::unique_ptr<test_support::EnvVar>> vars;
  for (const auto name : engine::kMihomoEnvRemovals)
    vars.push_back(std::make_unique<test_support::EnvVar>(std::string(name), "x"));
  test_support::EnvVar other("Q58_TEST_KEEP", "1");
  env.cores.knobs("mihomo", {{"record", record_path("mihomo")}});
  // A fragment rule is set just to bring out the log line saying that mihomo does not support it.
  request.fragment = options::FragmentRule{{"example.org"}, "tlshello", "1-3", "1"};
  mihomo::MihomoOptions options;
  options.listen = "127.0.0.1";
  options.socksPort = local.socks;
  options.httpPort = local.http;
  options.probePort = local.probe;
  // Reserved separately, since the fixture's three ports are taken by the inbounds.
  options.clashApiPort = free_ports(1)[0];
  options.clashSecret = std::string(64, 'c');
  options.logLevel = "warning";
  options.remoteDns = request.remote_dns;
  options.directDns = request.direct_dns;

  auto core = env.run(engine::start_mihomo(env.state, request, options, 1));
  ASSERT_TRUE(core) << command_error::code_text(core.error()) << " " << core.error().message;
  EXPECT_TRUE(logged("Фрагментации TLS в Mihomo нет: домены из списка идут по обычным правилам"));
  ASSERT_TRUE(env.eventually([&] { return record("mihomo").is_object(); }));
  const auto seen = record("mihomo");
  EXPECT_EQ(seen["args"], (nlohmann::json{"-d", env.cores.path().string(), "-f", "-"}));
  EXPECT_EQ(std::filesystem::path(seen["cwd"].get<std::string>()), env.cores.path());
  std::set<std::string> names;
  for (const auto& n : seen["env"]) names.insert(n.get<std::string>());
  for (const auto name : engine::kMihomoEnvRemovals) EXPECT_FALSE(names.contains(std::string(name))) << name;
  EXPECT_TRUE(names.contains("Q58_TEST_KEEP"));
  // The document is built again from the same node and options and rendered to text. This works as
  // long as building is repeatable, so that equal input gives equal bytes.
  const auto built = mihomo::build_mihomo_config(request.node, options);
  ASSERT_TRUE(built);
  EXPECT_EQ(seen["config"], mihomo::render_mihomo_config_text(*built));
  // No session was made around this engine, so the test stops the process directly.
  env.run(engine::stop_core_process(*core, runtime::timer_sleep));
}

// Tests the fake itself: other tests can lean on its port behaviour only if the port follows the
// accepted and stopped tunnel.
TEST_F(EngineStart, TheFakeServiceOpensTheSocksPortOfAnAcceptedStartFull) {
  FakeService service(root.path());
  service.register_running();
  options::SingboxOptions options;
  options.socksPort = local.socks;
  // One request is reused for all three calls, so the differing outcomes come from the fake's
  // settings.
  const auto start_full = service_client::start_full_request(request.node, options, "");

  // Left closed without the knob.
  ASSERT_TRUE(env.run(service_client::call_service(*env.state, start_full)));
  EXPECT_FALSE(accepts(local.socks));

  service.open_socks_after_start_full(true);
  ASSERT_TRUE(env.run(service_client::call_service(*env.state, start_full)));
  EXPECT_TRUE(accepts(local.socks));
  // The stop closes the port again, which also gives the refused start below a closed port to
  // begin with.
  ASSERT_TRUE(env.run(service_client::call_service(*env.state, service_client::stop_request())));
  EXPECT_FALSE(accepts(local.socks));

  // A refused start opens nothing.
  service.script("start_full", FakeService::answer({{"ok", false}, {"code", "busy"}, {"message", ""}}));
  EXPECT_FALSE(env.run(service_client::call_service(*env.state, start_full)));
  EXPECT_FALSE(accepts(local.socks));
}
