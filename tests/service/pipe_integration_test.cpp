// The service's pipe end to end: the real accept loop and dispatcher over the socket, the engine's
// stand-in as sing-box.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/ipc/pipe.hpp"
#include "platform/system/devices.hpp"
#include "platform/system/event_trace.hpp"
#include "service/base/service_info.hpp"
#include "service/control/engine.hpp"
#include "service/control/wintun.hpp"
#include "service/kill_switch_fixture.hpp"
#include "service/pipe_system_stand_in.hpp"
#include "service/server/dispatcher.hpp"
#include "service/server/pipe_service.hpp"
#include "service/service_state_fixture.hpp"
#include "service/tun_options.hpp"
#include "support/bounded_read.hpp"
#include "support/env_var.hpp"
#include "support/eventually.hpp"
#include "support/loopback_server.hpp"
#include "support/paths.hpp"
#include "support/used_port.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Strings = std::vector<std::string>;

using test_support::eventually;

// The accept loop runs on a detached thread against state_, and the bodies it hands over run on
// threads kept in threads_. A test talks to it through plain socket descriptors from connect(),
// which clients_ keeps for the destructor, and can look into the same state_ the served requests
// change.
class PipeIntegration : public test_support::KillSwitchService {
 protected:
  // The base class is built before this initializer, so root() can be used here, and the variable
  // is set before anything in the constructor's body runs.
  PipeIntegration() : platform_root_("Q58_PLATFORM_ROOT", root().string()) {
    state_.devices = std::make_shared<platform::FileDeviceManager>(root());
    state_.registry = std::make_shared<platform::Registry>(platform::Registry::for_platform_root());
    state_.tracing = std::make_shared<platform::EventTraceStandIn>(root());
    // Waits of the adapter step cost no real time; the others really sleep, which gives the engine
    // process time to come up. Both move the test's clock by the same amount, so a limit counted
    // on that clock still runs out.
    state_.sleep = std::make_shared<test_support::StepSleeper>([this](std::chrono::milliseconds ms) {
      if (ms != svc_control::kAdapterStep) std::this_thread::sleep_for(ms);
      clock_->advance_ms(ms.count());
      return true;
    });
    // Set before the loop starts. connect() works its socket path out from the same root, so the
    // two sides meet.
    state_.pipe.root = root();
    // Connection threads are joined at the end, so none outlives the state.
    state_.pipe.system = std::make_shared<test_support::PipeSystemStandIn>(
        [this](std::function<void()> body) -> std::expected<void, platform::SysError> {
          // Bodies are handed over while the loop runs beside the test's own thread, so the vector
          // is touched only under this lock.
          std::lock_guard lock(threads_mutex_);
          threads_.emplace_back(std::move(body));
          return {};
        });
    std::filesystem::create_directories(cores());
    // In place before the loop starts, so that the first client's start already finds an engine
    // under the expected file name.
    std::filesystem::copy_file(test_support::fake_engine_path(), cores() / std::string(svc_control::kEngineFile));
    // The loop serves for ever; it touches the state only when a client connects, and none does
    // after the test.
    std::thread([state = std::shared_ptr<svc_state::ServiceState>(std::shared_ptr<void>(), &state_)] {
      // The captured pointer shares an empty owner and merely points at the fixture's member:
      // dropping it deletes nothing, and it does not keep state_ alive either.
      svc_server::accept_loop(state, "S-1-5-21-1-2-3-1001");
    }).detach();
    // The loop is on another thread, so a connect() straight after the constructor could come too
    // early; its own log line says it has got going.
    EXPECT_TRUE(eventually([&] { return contains("[service] pipe server started"); }));
  }
  ~PipeIntegration() override {
    // Closed before the joins: a connection thread that waits for its client's next line would
    // otherwise never end.
    for (int fd : clients_) ::close(fd);
    // A closed client that owned the engine leaves a watcher waiting out the grace on the state's
    // clock, which only the test moves: keep it moving until every thread is joined.
    std::atomic<bool> joined = false;
    std::thread ticker([this, &joined] {
      while (!joined) {
        // A second of the test's clock passes in about 5 ms, so ten seconds of grace would be over
        // after some 50 ms of real time.
        clock_->advance_ms(1'000);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    {
      // Held over all the joins, so the vector cannot grow while it is walked.
      std::lock_guard lock(threads_mutex_);
      for (auto& t : threads_) t.join();
    }
    joined = true;
    ticker.join();
    // The engine is stopped after the joins, when no connection thread is left that could start
    // another one behind it.
    auto engine = state_.engine.lock();
    svc_server::stop_running_engine(state_, *engine, "");
  }

  std::filesystem::path cores() const { return dir_ / "drive/Program Files/Q58 VPN/cores"; }
  bool contains(std::string_view line) {
    const Strings all = svc_state::snapshot_log_ring(state_.lines);
    return std::find(all.begin(), all.end(), line) != all.end();
  }

  int connect() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto path = platform::pipe_socket_path(service_info::kPipeName, root());
    // The structure starts zeroed and the copy leaves its last byte alone, so the path stays
    // terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    clients_.push_back(fd);
    return fd;
  }

  static Json ask(int fd, const protocol::Request& request,
                  std::source_location where = std::source_location::current()) {
    // The default location is taken where the test calls ask(), and it is passed on so that a
    // failed read is reported at that line and not here.
    return ask_line(fd, protocol::request_json(request), where);
  }
  static Json ask_line(int fd, const std::string& line, std::source_location where = std::source_location::current()) {
    // One request is one line and gets one line back, so a descriptor can carry any number of
    // these exchanges, one after another.
    const std::string sent = line + "\n";
    // MSG_NOSIGNAL turns a connection the service has closed into a failed expectation; without it
    // SIGPIPE would end the whole test program.
    EXPECT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
    return Json::parse(test_support::read_line(fd, where));
  }

  test_support::EnvVar platform_root_;
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
  std::vector<int> clients_;
};

using test_support::tun_options;

TEST_F(PipeIntegration, ATunnelSessionOverThePipe) {
  const int fd = connect();
  // The parsed answer keeps its keys sorted, so the dump is the same whatever order the service
  // writes the fields in, and a field too many shows up as well.
  EXPECT_EQ(ask(fd, protocol::Hello{}).dump(),
            R"({"features":["local_auth","mihomo","strict_kill_switch","games","tcp_tuning","repair","lan_vpn"],)"
            R"("ok":true,"version":")" Q58_VERSION R"("})");

  const Json started = ask(fd, protocol::StartTun{tun_options(), std::nullopt});
  // A missing "ok" counts as false, so an odd answer is printed instead of throwing.
  ASSERT_TRUE(started.value("ok", false)) << started.dump();
  const auto pid = started["pid"].get<std::uint32_t>();
  EXPECT_EQ(started.dump(), fmt::format(R"({{"ok":true,"pid":{}}})", pid));

  protocol::KillSwitch on;
  on.enabled = true;
  on.allowLan = true;
  on.allowDns = {"8.8.8.8"};
  on.lanVpns = {"radmin"};
  EXPECT_EQ(ask(fd, on).dump(), R"({"killSwitch":true,"ok":true})");

  const Json status = ask(fd, protocol::Status{});
  EXPECT_EQ(
      status.dump(),
      fmt::format(
          R"({{"adapterRefused":false,"exitCode":null,"killSwitch":true,"ok":true,"pid":{},"running":true,"strict":false}})",
          pid));

  const Json logs = ask(fd, protocol::Logs{});
  EXPECT_TRUE(logs["ok"].get<bool>());
  const auto lines = logs["lines"].get<Strings>();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[service] pipe server started"), lines.end());

  EXPECT_EQ(ask(fd, protocol::Stop{}).dump(), R"({"ok":true})");
  const Json stopped = ask(fd, protocol::Status{});
  EXPECT_FALSE(stopped["running"].get<bool>());
  EXPECT_TRUE(stopped["pid"].is_null());
  // A stop that was asked for leaves no exit code behind.
  EXPECT_TRUE(stopped["exitCode"].is_null());

  // A default request has enabled unset, so it is the one that switches off.
  EXPECT_EQ(ask(fd, protocol::KillSwitch{}).dump(), R"({"killSwitch":false,"ok":true})");
  EXPECT_TRUE(contains("[service] kill switch off"));
  // A line the reader refuses is answered and the connection stays.
  EXPECT_EQ(ask_line(fd, R"({"cmd":"hello"} {"cmd":"hello"})")["code"], "bad_request");
  EXPECT_TRUE(ask(fd, protocol::Hello{})["ok"].get<bool>());
}

TEST_F(PipeIntegration, AFullStartProxiesALoopbackRequest) {
  // The target writes as soon as somebody connects, so the bytes can only arrive if the engine
  // really opened the onward connection.
  test_support::LoopbackListener target([](int fd) { test_support::write_all(fd, "pong", 4); });
  options::SingboxOptions o;
  o.listen = "127.0.0.1";
  o.socksPort = test_support::quiet_port();
  o.httpPort = test_support::quiet_port();
  o.probePort = test_support::quiet_port();
  o.tun = options::TunPart{.interfaceName = "mine", .mtu = 1500};
  o.remoteDns = "https://1.1.1.1/dns-query";
  o.directDns = "77.88.8.8";
  o.clashApiPort = test_support::quiet_port();
  o.clashSecret = std::string(32, 'c');
  o.logLevel = "debug";
  Node node;
  node.id = "n1";
  node.name = "n1";
  node.protocol = "vless";
  node.outbound = json::Value::parse(
      R"({"protocol":"vless","settings":{"vnext":[{"address":"vpn.example","port":443,"users":[{"id":"u"}]}]}})");

  const int fd = connect();
  const Json started = ask(fd, protocol::StartFull{node, o, std::nullopt});
  ASSERT_TRUE(started.value("ok", false)) << started.dump();

  // SOCKS5 without authentication to the loopback target.
  int proxy = -1;
  // Each try takes a fresh socket and closes it on failure, which tolerates an inbound that opens
  // a little late. The connected descriptor leaves the loop through proxy.
  ASSERT_TRUE(eventually([&] {
    proxy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(o.socksPort);
    if (::connect(proxy, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
    ::close(proxy);
    return false;
  }));
  test_support::limit_receives(proxy);
  // Version 5, one method offered, method 0. The second byte of the reply is the chosen method and
  // has to be that 0.
  const unsigned char greeting[] = {5, 1, 0};
  ASSERT_TRUE(test_support::write_all(proxy, greeting, sizeof greeting));
  unsigned char chosen[2];
  ASSERT_TRUE(test_support::read_exact(proxy, chosen, sizeof chosen));
  EXPECT_EQ(chosen[1], 0);
  const std::uint16_t port = target.port();
  // Version 5, command 1 (connect), a reserved 0, address type 1 (IPv4), the address, then the
  // port with its high byte first: 8080 would go out as 31, 144.
  const unsigned char request[] = {
      5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port & 0xFF)};
  ASSERT_TRUE(test_support::write_all(proxy, request, sizeof request));
  // Four bytes of header, four of address and two of port. Exactly these ten are read, because the
  // target's "pong" follows in the same stream.
  unsigned char reply[10];
  ASSERT_TRUE(test_support::read_exact(proxy, reply, sizeof reply));
  EXPECT_EQ(reply[1], 0);
  char answer[4];
  ASSERT_TRUE(test_support::read_exact(proxy, answer, sizeof answer));
  EXPECT_EQ(std::string(answer, 4), "pong");
  ::close(proxy);

  EXPECT_EQ(ask(fd, protocol::Stop{}).dump(), R"({"ok":true})");
}

}  // namespace

namespace {

TEST(PipeServerThread, AFailedServerStopsTheServiceWithCodeThree) {
  auto state = std::make_shared<svc_state::ServiceState>();
  test_support::give_program_facilities(*state);
  auto control = std::make_shared<svc_base::Channel<std::uint32_t>>();
  svc_server::pipe_server_thread(state, "S-1-5-18", control);
  // Closing makes the second receive() return nothing instead of waiting. The code sent earlier
  // can still be read, so 3 followed by nothing proves that exactly one code was sent.
  control->close();
  EXPECT_EQ(control->receive(), 3u);
  EXPECT_EQ(control->receive(), std::nullopt);
  EXPECT_EQ(svc_state::snapshot_log_ring(state->lines),
            (Strings{"[service] pipe server failed: AllowedSid is not a user SID: S-1-5-18"}));
}

}  // namespace
