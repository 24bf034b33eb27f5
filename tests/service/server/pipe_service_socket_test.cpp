// The pipe server over its real socket, with a dispatcher that records what it was asked.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <source_location>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/base/clock.hpp"
#include "platform/ipc/pipe.hpp"
#include "platform/ipc/pipe_server.hpp"
#include "service/base/server_security.hpp"
#include "service/base/service_info.hpp"
#include "service/control/engine.hpp"
#include "service/pipe_system_stand_in.hpp"
#include "service/server/pipe_service.hpp"
#include "service/server/service_wiring.hpp"
#include "service/service_state_fixture.hpp"
#include "service/state/log_ring.hpp"
#include "service/step_sleeper.hpp"
#include "support/bounded_read.hpp"
#include "support/env_var.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

constexpr std::string_view kSid = "S-1-5-21-1-2-3-1001";

using test_support::eventually;

sockaddr_un address_of(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// What the accept loop's threads share with the test; it outlives them (the loop never ends).
struct Recorder {
  std::mutex mutex;
  std::vector<std::uint64_t> ids;
  std::atomic<int> thread_starts{0};
  std::atomic<int> failing_starts{0};
};

class PipeServer : public ::testing::Test {
 protected:
  PipeServer() {
    test_support::give_program_facilities(*state_);
    state_->pipe.root = dir_ / "platform";
    // The busy and replacement retries wait a moment instead of their seconds.
    state_->sleep = std::make_shared<test_support::StepSleeper>([](std::chrono::milliseconds) {
      std::this_thread::sleep_for(2ms);
      return true;
    });
    state_->pipe.system = pipe_system_;
  }

  std::filesystem::path socket() const { return platform::pipe_socket_path(service_info::kPipeName, dir_ / "platform"); }

  void start() {
    std::thread([state = state_, recorder = recorder_] {
      svc_server::accept_loop(state, kSid,
                              [recorder](svc_state::ServiceState&, std::uint64_t id, const protocol::Request&) {
                                std::lock_guard lock(recorder->mutex);
                                recorder->ids.push_back(id);
                                return json::Value::parse(fmt::format(R"({{"id":{},"ok":true}})", id));
                              });
    }).detach();
    ASSERT_TRUE(eventually([&] { return !lines().empty() && lines().back() == "[service] pipe server started"; }));
  }

  int connect() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto address = address_of(socket());
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    return fd;
  }

  // Sends a line and reads one answer line; "" at the end of the stream.
  static std::string exchange(int fd, std::string_view line,
                              std::source_location where = std::source_location::current()) {
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    return test_support::read_line(fd, where);
  }

  Strings lines() { return svc_state::snapshot_log_ring(state_->lines); }
  std::size_t dispatched() {
    std::lock_guard lock(recorder_->mutex);
    return recorder_->ids.size();
  }

  test_support::TempDir dir_;
  std::shared_ptr<svc_state::ServiceState> state_ = std::make_shared<svc_state::ServiceState>();
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<test_support::PipeSystemStandIn> pipe_system_ = std::make_shared<test_support::PipeSystemStandIn>(
      [recorder = recorder_](std::function<void()> body) -> std::expected<void, platform::SysError> {
        ++recorder->thread_starts;
        if (recorder->failing_starts > 0) {
          --recorder->failing_starts;
          return std::unexpected(platform::errno_error(EAGAIN));
        }
        std::thread(std::move(body)).detach();
        return {};
      });
};

TEST_F(PipeServer, EachConnectionHasItsOwnId) {
  start();
  const int a = connect();
  EXPECT_EQ(exchange(a, "{\"cmd\":\"hello\"}\n"), R"({"id":1,"ok":true})");
  EXPECT_EQ(exchange(a, "\n{\"cmd\":\"status\"}\r\n"), R"({"id":1,"ok":true})");
  const int b = connect();
  EXPECT_EQ(exchange(b, "{\"cmd\":\"hello\"}\n"), R"({"id":2,"ok":true})");
  ::close(a);
  ::close(b);
  EXPECT_EQ(lines(), (Strings{"[service] pipe server started"}));
}

TEST_F(PipeServer, TheSocketIsTheUsersAlone) {
  start();
  struct stat facts{};
  ASSERT_EQ(::lstat(socket().c_str(), &facts), 0);
  EXPECT_TRUE(S_ISSOCK(facts.st_mode));
  EXPECT_EQ(facts.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat(socket().parent_path().c_str(), &facts), 0);
  EXPECT_EQ(facts.st_mode & 0777, 0755u);
}

TEST_F(PipeServer, APeerOfAnotherUserIsClosedUnanswered) {
  pipe_system_->peer_of = [](int fd) {
    auto peer = platform::socket_peer_credentials(fd);
    if (peer) peer->uid = 4242;
    return peer;
  };
  start();
  const int fd = connect();
  EXPECT_EQ(exchange(fd, "{\"cmd\":\"hello\"}\n"), "");
  ::close(fd);
  EXPECT_EQ(dispatched(), 0u);
  EXPECT_EQ(recorder_->thread_starts.load(), 0);
}

TEST_F(PipeServer, ALiveSocketHoldsTheNameUntilItGoes) {
  std::filesystem::create_directories(socket().parent_path());
  const int holder = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto address = address_of(socket());
  ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  std::thread([state = state_] {
    svc_server::accept_loop(state, kSid, [](auto&, auto, auto&) { return json::Value(); });
  }).detach();
  ASSERT_TRUE(eventually([&] { return !lines().empty(); }));
  std::this_thread::sleep_for(50ms);  // many retries meanwhile
  const std::string busy = "[service] pipe name is busy (" +
                           platform::error_text(platform::windows_error(platform::kErrorAccessDenied)) +
                           "), retrying; kill switch stays as is";
  EXPECT_EQ(lines(), (Strings{busy}));
  // Closed, the holder leaves a dead socket file behind: it is replaced.
  ::close(holder);
  ASSERT_TRUE(eventually([&] { return lines().size() == 2; }));
  EXPECT_EQ(lines(), (Strings{busy, "[service] pipe server started"}));
}

TEST_F(PipeServer, AStaleSocketIsReplacedAtOnce) {
  std::filesystem::create_directories(socket().parent_path());
  const int old = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto address = address_of(socket());
  ASSERT_EQ(::bind(old, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(old);
  start();
  EXPECT_EQ(lines(), (Strings{"[service] pipe server started"}));
  const int fd = connect();
  EXPECT_EQ(exchange(fd, "{\"cmd\":\"hello\"}\n"), R"({"id":1,"ok":true})");
  ::close(fd);
}

// Out of descriptors, the accept fails at once: the loop waits between tries instead of
// spinning, and logs each spell once, until a peer is accepted again.
TEST_F(PipeServer, DescriptorExhaustionBacksOffAndLogsOncePerSpell) {
  struct Waits {
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> all;
  };
  auto waits = std::make_shared<Waits>();
  state_->sleep = std::make_shared<test_support::StepSleeper>([waits](std::chrono::milliseconds ms) {
    std::lock_guard lock(waits->mutex);
    waits->all.push_back(ms);
    return true;
  });
  // 0 is a real accept; any other entry fails with that errno.
  auto script = std::make_shared<std::vector<int>>(std::vector<int>{0, EMFILE, EMFILE, EMFILE, 0, ENFILE, ENFILE});
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  pipe_system_->accept_on = [script, next](int listener) {
    const std::size_t at = (*next)++;
    if (at < script->size() && (*script)[at] != 0) {
      errno = (*script)[at];
      return -1;
    }
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  };
  start();
  const int a = connect();
  EXPECT_EQ(exchange(a, "{\"cmd\":\"hello\"}\n"), R"({"id":1,"ok":true})");
  const int b = connect();
  EXPECT_EQ(exchange(b, "{\"cmd\":\"hello\"}\n"), R"({"id":2,"ok":true})");
  const int c = connect();
  EXPECT_EQ(exchange(c, "{\"cmd\":\"hello\"}\n"), R"({"id":3,"ok":true})");
  ::close(a);
  ::close(b);
  ::close(c);
  const auto failed = [](int error) {
    return "[service] pipe accept failed: " + platform::error_text(platform::errno_error(error)) + "; retrying";
  };
  EXPECT_EQ(lines(), (Strings{"[service] pipe server started", failed(EMFILE), failed(ENFILE)}));
  std::lock_guard lock(waits->mutex);
  EXPECT_EQ(waits->all, std::vector<std::chrono::milliseconds>(5, svc_server::kAcceptBackoff));
}

TEST_F(PipeServer, AConnectionWithoutThreadIsClosedAndTheServerGoesOn) {
  recorder_->failing_starts = 1;
  start();
  const int first = connect();
  EXPECT_EQ(exchange(first, "{\"cmd\":\"hello\"}\n"), "");
  ::close(first);
  EXPECT_EQ(lines(), (Strings{"[service] pipe server started",
                              "[service] connection thread not started: Resource temporarily unavailable (os error 11)"}));
  const int second = connect();
  EXPECT_EQ(exchange(second, "{\"cmd\":\"hello\"}\n"), R"({"id":1,"ok":true})");
  ::close(second);
}

TEST_F(PipeServer, EightConnectionsAtATime) {
  start();
  std::vector<int> open;
  for (int i = 0; i < 8; ++i) {
    open.push_back(connect());
    EXPECT_EQ(exchange(open.back(), "{\"cmd\":\"hello\"}\n"), fmt::format(R"({{"id":{},"ok":true}})", i + 1));
  }
  // The ninth waits in the backlog; nothing of it is read.
  const int ninth = connect();
  (void)::send(ninth, "{\"cmd\":\"hello\"}\n", 16, MSG_NOSIGNAL);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(dispatched(), 8u);
  EXPECT_EQ(recorder_->thread_starts.load(), 8);
  ::close(open.front());
  EXPECT_EQ(test_support::read_line(ninth), R"({"id":9,"ok":true})");
  for (std::size_t i = 1; i < open.size(); ++i) ::close(open[i]);
  ::close(ninth);
}

// Eight clients that send a byte a second and never a line feed hold every place under the
// limit; the line deadline closes them on the server's clock, so a ninth is let in and answered.
// One of the eight was answered once before it began to stall: a later line has its deadline
// too. A client quiet between its lines is not cut off.
TEST_F(PipeServer, TheLineDeadlineClosesStalledClientsSoANinthIsAnswered) {
  const auto clock = std::make_shared<platform::ManualClock>();
  state_->clock = clock;
  start();
  std::vector<int> stalled;
  stalled.push_back(connect());
  EXPECT_EQ(exchange(stalled.back(), "{\"cmd\":\"hello\"}\n"), R"({"id":1,"ok":true})");
  while (stalled.size() < 8) stalled.push_back(connect());
  ASSERT_TRUE(eventually([&] { return recorder_->thread_starts.load() == 8; }));
  const int ninth = connect();
  (void)::send(ninth, "{\"cmd\":\"hello\"}\n", 16, MSG_NOSIGNAL);
  // A byte a second from each of the eight, until the ninth has its answer; bounded, so a server
  // without the deadline fails here instead of hanging.
  std::string answer;
  for (int second = 0; second < 600 && answer.find('\n') == std::string::npos; ++second) {
    for (const int fd : stalled) (void)::send(fd, "{", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    clock->advance_ms(1'000);
    char buffer[64];
    std::this_thread::sleep_for(5ms);
    const ssize_t n = ::recv(ninth, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) answer.append(buffer, static_cast<std::size_t>(n));
  }
  // Connections number themselves as their threads run, so the ninth's number is not fixed.
  ASSERT_TRUE(answer.starts_with("{\"id\":") && answer.ends_with(",\"ok\":true}\n")) << answer;
  // Every one of the eight is closed unanswered.
  for (const int fd : stalled) {
    EXPECT_TRUE(eventually([&] {
      clock->advance_ms(1'000);
      char c;
      return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
    }));
    ::close(fd);
  }
  // The ninth stays open while it says nothing, however long.
  clock->advance_ms(60'000);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(exchange(ninth, "{\"cmd\":\"status\"}\n") + "\n", answer);
  ::close(ninth);
}

TEST_F(PipeServer, SessionAndProcessOfTheClientAreRecorded) {
  pipe_system_->session = [](std::uint32_t pid) -> std::optional<std::uint32_t> {
    return pid == static_cast<std::uint32_t>(::getpid()) ? std::optional<std::uint32_t>(7) : std::nullopt;
  };
  std::thread([state = state_] {
    svc_server::accept_loop(state, kSid, [](svc_state::ServiceState& s, std::uint64_t id, const protocol::Request&) {
      bool session = false;
      {
        auto sessions = s.sessions.lock();
        session = sessions->contains(id) && sessions->at(id) == 7;
      }
      const bool handle = s.client_handles.lock()->contains(id);
      return json::Value::parse(fmt::format(R"({{"handle":{},"session":{}}})", handle, session));
    });
  }).detach();
  ASSERT_TRUE(eventually([&] { return !lines().empty(); }));
  const int fd = connect();
  EXPECT_EQ(exchange(fd, "{\"cmd\":\"status\"}\n"), R"({"handle":true,"session":true})");
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return state_->sessions.lock()->empty() && state_->client_handles.lock()->empty(); }));
}

TEST_F(PipeServer, AnInvalidSidEndsTheLoop) {
  EXPECT_EQ(svc_server::accept_loop(state_, "bad", [](auto&, auto, auto&) { return json::Value(); }),
            "AllowedSid is not a user SID: bad");
  EXPECT_EQ(svc_server::accept_loop(state_, "S-1-5-18", [](auto&, auto, auto&) { return json::Value(); }),
            "AllowedSid is not a user SID: S-1-5-18");
}

TEST(PipeInstances, ReplacementsNeedTheBoundName) {
  test_support::TempDir dir;
  auto name = platform::make_pipe_name(
      service_info::kPipeName, {.root = dir / "platform", .system = std::make_shared<platform::SystemPipeServer>()});
  auto descriptor = svc_base::pipe_security(svc_server::pipe_sddl(kSid));
  ASSERT_TRUE(descriptor);
  auto early = svc_server::create_pipe_instance(*name, *descriptor, false);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().code, platform::kErrorFileNotFound);
  auto first = svc_server::create_pipe_instance(*name, *descriptor, true);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->connected());
  EXPECT_TRUE(svc_server::create_pipe_instance(*name, *descriptor, false));
  // The name is held: a second first instance is refused, as Windows refuses it.
  auto again = svc_server::create_pipe_instance(*name, *descriptor, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, platform::kErrorAccessDenied);
}

// The console verb runs from the test executable, which lies outside Program Files.
class ConsoleListen : public ::testing::Test {
 protected:
  test_support::TempDir dir_;
  test_support::EnvVar root_{"Q58_PLATFORM_ROOT", (dir_ / "platform").string()};
  // The machine itself: the test executable has a Windows name under "/".
  const platform::MachineOptions machine_{};

  // Once the console server's socket appears: a hello over it, and the answer line.
  std::string hello_once_listening() {
    const auto socket = platform::pipe_socket_path(service_info::kPipeName, dir_ / "platform");
    if (!eventually([&] { return std::filesystem::exists(socket); })) return "no socket";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto address = address_of(socket);
    if (!eventually([&] { return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0; })) {
      ::close(fd);
      return "no connection";
    }
    (void)::send(fd, "{\"cmd\":\"hello\"}\n", 16, MSG_NOSIGNAL);
    const std::string answer = test_support::read_line(fd);
    ::close(fd);
    return answer;
  }
};

bool warned_outside_program_files(const std::string& err) {
  return err.starts_with("warning: ") &&
         err.ends_with(" is not under Program Files; the service must be installed per-machine\n");
}

TEST_F(ConsoleListen, AnInvalidSidEndsItAfterTheGreeting) {
  std::ostringstream out;
  std::ostringstream err;
  const auto registry = platform::Registry::for_platform_root();
  EXPECT_EQ(svc_server::console_listen(
                "bad", machine_, registry, [](auto&, auto, auto&) { return json::Value(); }, out, err,
                svc_server::program_service_state),
            "pipe: AllowedSid is not a user SID: bad");
  EXPECT_EQ(out.str(), "listening on \\\\.\\pipe\\q58-vpn-service for bad\n");
  EXPECT_TRUE(warned_outside_program_files(err.str())) << err.str();
}

TEST_F(ConsoleListen, AValidSidIsServed) {
  // The loop serves for ever: what it prints lives as long as it does.
  auto out = std::make_shared<std::ostringstream>();
  auto err = std::make_shared<std::ostringstream>();
  std::thread([out, err, machine = machine_, registry = platform::Registry::for_platform_root()] {
    svc_server::console_listen(
        std::string(kSid), machine, registry, [](auto&, auto, auto&) { return json::Value::parse(R"({"ok":true})"); },
        *out, *err, svc_server::program_service_state);
  }).detach();
  EXPECT_EQ(hello_once_listening(), R"({"ok":true})");
  EXPECT_EQ(out->str(), "listening on \\\\.\\pipe\\q58-vpn-service for S-1-5-21-1-2-3-1001\n");
  EXPECT_TRUE(warned_outside_program_files(err->str())) << err->str();
}

}  // namespace

namespace {

// The record the program gives the console server is the service's own: the engine digest the
// build pins, the Hyper-V worker the kill switch asks to block virtual machines, and its clock.
TEST_F(ConsoleListen, ServesTheServicesOwnRecord) {
  std::thread([machine = machine_, registry = platform::Registry::for_platform_root()] {
    auto out = std::make_shared<std::ostringstream>();
    auto err = std::make_shared<std::ostringstream>();
    svc_server::console_listen(
        std::string(kSid), machine, registry,
        [](svc_state::ServiceState& state, auto, auto&) {
          return json::Value{{"clock", state.clock != nullptr},
                             {"hyperv", state.hyperv != nullptr},
                             {"digest", state.engine_digest == svc_control::pinned_engine_digest()},
                             {"devices", state.devices != nullptr}};
        },
        *out, *err, svc_server::program_service_state);
  }).detach();
  EXPECT_EQ(hello_once_listening(), R"({"clock":true,"devices":true,"digest":true,"hyperv":true})");
}

}  // namespace
