/*
 * Runs the udp_check command through a test command environment, with a STUN responder and SOCKS5
 * relays on loopback standing at the far end. The fixture hands a shortened sleep and a
 * table-driven resolver to the UdpChecks object it registers on the handle, and keeps a pointer to
 * it so that tests can watch its busy flag. A test first writes the connection status and, where
 * needed, an engine session into the shared runtime state, then calls the command and reads the
 * JSON answer. The last test runs the resolver alone, without the fixture.
 */
#include "desktop/commands/udp_check_command.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "desktop/engine/engine_session.hpp"
#include "desktop/state/engine_lock.hpp"
#include "platform/base/clock.hpp"
#include "support/command_env.hpp"
#include "support/endless_sleep.hpp"
#include "support/paths.hpp"
#include "support/real_limit.hpp"
#include "support/socks5_server.hpp"
#include "support/stop_unless.hpp"
#include "support/stun_responder.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using connection_status::ConnectionState;
using Ordered = nlohmann::ordered_json;

const std::string kStunName = "stun.example";

// A tenth of every pause on a steady timer: a 5 s check takes half a second, answers on loopback
// still come back well inside the shortened wait for late ones. The limits of the lookup and of
// the inbound's connect never run out: a busy machine may take seconds over either.
runtime::Sleep tenth_sleep() {
  // The two limits are recognised by their exact length, so another pause that happened to be as
  // long as one of them would be endless too.
  return [](std::chrono::milliseconds delay) -> asio::awaitable<void> {
    if (delay == measurements::kResolveLimit || delay == measurements::kProxyConnectLimit) {
      co_await test_support::endless_sleep(delay);
      co_return;
    }
    // The division is on whole milliseconds: 5000 ms becomes 500 ms, while a pause under 10 ms
    // becomes zero and the timer fires at once.
    asio::steady_timer timer(co_await asio::this_coro::executor, delay / 10);
    co_await timer.async_wait(asio::use_awaitable);
  };
}

// The dispatcher's program with the STUN server's name on the test's responder, and the engine's
// inbound (when the world has one) relaying to it by that name.
class UdpCheckCommand : public ::testing::Test {
 protected:
  UdpCheckCommand() {
    // The members are built before this body runs, so the responder's port is already known when
    // the name table is filled in.
    checks->env = measurements::UdpCheckEnv{
        .clock = std::make_shared<platform::SystemClock>(),
        .sleep = tenth_sleep(),
        .resolve = measurements::destination_resolver(
            {}, net::Destinations{.map = {},
                                  .names = {{kStunName + ":3478",
                                             {.address = *ip::parse_address("127.0.0.1"), .port = stun.port()}}},
                                  .loopback_only = true}),
        .stun_host = kStunName,
        .stun_port = udpcheck::kStunPort};
    (void)env.handle->manage(checks);
  }

  // Writes a whole new status, so every field besides the state returns to its default and nothing
  // carries over from an earlier case.
  void set_status(ConnectionState state) {
    connection_status::ConnectionStatus status;
    status.status = state;
    *env.app->runtime->connection_status.write() = status;
  }

  // A running engine whose SOCKS inbound is `port`, with the inbound's login when given.
  void run_engine(std::uint16_t port, std::optional<options::LocalAuth> login = std::nullopt) {
    // The lock is held until the helper returns. The command is called after that, so it never
    // finds the engine locked by the test.
    auto guard = env.app->runtime->engine->try_lock_engine();
    ASSERT_TRUE(guard);
    auto session = std::make_shared<engine::EngineSession>();
    session->ports.socks = port;
    session->ports.inbound_auth = std::move(login);
    (*guard)->session = std::move(session);
  }

  // The key must equal the host and port the check asks the proxy for, so it has to follow
  // kStunPort just as the resolver's table does.
  test_support::Socks5Server relay(std::optional<test_support::Socks5Server::Credentials> login = std::nullopt) {
    return test_support::Socks5Server(std::move(login),
                                      {{kStunName + ":3478", "127.0.0.1:" + std::to_string(stun.port())}});
  }

  // A refused command is recorded as a failure and then read as JSON null, so the parser still
  // gets valid text. The ordered JSON type keeps the keys as the command wrote them, which the
  // shape comparison depends on.
  Ordered call(std::uint32_t seconds) {
    const invoke::Answer got = env.call("udp_check", json::Value{{"seconds", seconds}});
    EXPECT_TRUE(got.has_value()) << got.error();
    return Ordered::parse(got ? *got : std::string("null"));
  }

  // Members are destroyed in reverse order, so the environment goes first and the responder
  // outlives whatever could still send to it.
  test_support::StunResponder stun;
  std::shared_ptr<measurements::UdpChecks> checks = std::make_shared<measurements::UdpChecks>();
  tests::CommandEnv env;
};

// Climbs two levels from the fixtures folder: /r/tests/fixtures leads to /r/ui/tests/fixtures. A
// trailing slash would use up one of the two steps. A missing file gives empty text, on which the
// parser throws, so the test fails instead of comparing with nothing.
Ordered ui_fixture(std::string_view name) {
  const auto file = std::filesystem::path(test_support::fixtures_dir()).parent_path().parent_path() / "ui" / "tests" /
                    "fixtures" / (std::string(name) + ".json");
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return Ordered::parse(text.str());
}

// The same keys in the same order, each value of the same JSON type (whole numbers apart from
// fractions), all the way down.
void expect_same_shape(const Ordered& got, const Ordered& want, const std::string& path) {
  // The path grows with each level, as in answer.direct.sent, so a failure names the exact key.
  // Arrays are compared by type alone, since the recursion enters objects only.
  SCOPED_TRACE(path);
  // The library calls both sorts of number "number", so they are told apart here: 20 gives
  // "integer" and 0.5 gives "number fraction". Signed and unsigned whole numbers count as the same
  // kind.
  auto kind = [](const Ordered& v) {
    if (v.is_number_integer()) return std::string("integer");
    return std::string(v.type_name()) + (v.is_number_float() ? " fraction" : "");
  };
  ASSERT_EQ(kind(got), kind(want));
  if (want.is_object()) {
    std::vector<std::string> got_keys, want_keys;
    for (const auto& [key, value] : got.items()) got_keys.push_back(key);
    for (const auto& [key, value] : want.items()) want_keys.push_back(key);
    // This has to stop the function on a mismatch, because indexing a const object by a key it
    // lacks is not allowed.
    ASSERT_EQ(got_keys, want_keys);
    for (const auto& key : want_keys) expect_same_shape(got[key], want[key], path + "." + key);
  }
}

TEST_F(UdpCheckCommand, AnswersAreShapedAsTheInterfaceExpects) {
  auto inbound = relay();
  struct Case {
    std::string_view fixture;
    bool connected;
  } cases[] = {
      {"udp_check-not-connected", false},
      {"udp_check-location-unstable", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    set_status(c.connected ? ConnectionState::connected : ConnectionState::disconnected);
    // The engine runs in both cases, so the connection state alone makes the difference between
    // the two answers.
    run_engine(inbound.port());
    const Ordered got = call(20);
    expect_same_shape(got, ui_fixture(c.fixture), "answer");
    // The shape check ignores values, so the echoed duration is compared separately.
    EXPECT_EQ(got["seconds"], 20);
  }
}

TEST_F(UdpCheckCommand, TheTunnelLineRunsOnlyWhileConnectedToARunningEngine) {
  // One pair of credentials serves both the locked relay and the session that is given its login.
  // The last case leaves the login out, and the tunnel line then fails with "proxy" while the
  // direct line still runs.
  const test_support::Socks5Server::Credentials login{"q58", "secret"};
  auto open_inbound = relay();
  auto locked_inbound = relay(login);
  struct Case {
    std::string_view name;
    ConnectionState state;
    std::optional<std::uint16_t> socks;  // none: no engine runs
    std::optional<options::LocalAuth> inbound_login;
    bool vpn;
    Ordered vpn_error;
  } cases[] = {
      {"disconnected", ConnectionState::disconnected, open_inbound.port(), std::nullopt, false, "not_connected"},
      {"connecting", ConnectionState::connecting, open_inbound.port(), std::nullopt, false, "not_connected"},
      {"connected without an engine", ConnectionState::connected, std::nullopt, std::nullopt, false, "not_connected"},
      {"connected", ConnectionState::connected, open_inbound.port(), std::nullopt, true, nullptr},
      {"connected, the inbound's login", ConnectionState::connected, locked_inbound.port(),
       options::LocalAuth{login.first, login.second}, true, nullptr},
      {"connected, the inbound wants a login it is not given", ConnectionState::connected, locked_inbound.port(),
       std::nullopt, false, "proxy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_status(c.state);
    {
      // Clears the engine left by the previous case. The inner scope gives the lock back before
      // run_engine tries to take it again; that attempt does not wait and would fail.
      auto guard = env.app->runtime->engine->try_lock_engine();
      ASSERT_TRUE(guard);
      (*guard)->session.reset();
    }
    if (c.socks) run_engine(*c.socks, c.inbound_login);
    const Ordered got = call(5);
    ASSERT_TRUE(got["direct"].is_object()) << got.dump();
    // Twenty probes in 5 s is four per second. The count is the same in every case, as the direct
    // line does not depend on the tunnel.
    EXPECT_EQ(got["direct"]["sent"], 20);
    EXPECT_EQ(got["vpn"].is_object(), c.vpn) << got.dump();
    if (c.vpn) EXPECT_EQ(got["vpn"]["sent"], 20);
    EXPECT_EQ(got["vpnError"], c.vpn_error);
    EXPECT_EQ(got["seconds"], 5);
  }
}

TEST_F(UdpCheckCommand, ASecondCheckWhileOneRunsIsBusyAndTheNextOneRuns) {
  set_status(ConnectionState::disconnected);
  // The call blocks until the check is over, so it gets its own thread and leaves this one free to
  // make the second call.
  auto first = std::async(std::launch::async, [&] { return env.call("udp_check", json::Value{{"seconds", 5}}); });
  // A packet at the responder proves that the first check is under way. Without this wait the
  // second call could arrive first and be the one accepted.
  const auto limit = std::chrono::steady_clock::now() + test_support::kRealLimit;
  while (stun.received().empty() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(stun.received().empty());
  EXPECT_TRUE(checks->busy.load());
  EXPECT_EQ(env.call("udp_check", json::Value{{"seconds", 5}}),
            invoke::Answer(std::unexpected(std::string(R"({"code":"udp_check_busy","message":""})"))));
  // The running check is not disturbed.
  const invoke::Answer answered = test_support::get_within(std::move(first));
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(Ordered::parse(*answered)["direct"]["sent"], 20);
  EXPECT_FALSE(checks->busy.load());
  // The flag is down again, so a new check is accepted and sends its full count.
  EXPECT_EQ(call(5)["direct"]["sent"], 20);
}

TEST_F(UdpCheckCommand, ArgumentsTheDecoderRefusesSendNothing) {
  // One value below the range, one of the wrong type, and 4294967296, which is one more than an
  // unsigned 32-bit number can hold.
  for (const std::string_view args : {R"({"seconds":-1})", R"({"seconds":"5"})", R"({"seconds":4294967296})"}) {
    SCOPED_TRACE(args);
    const invoke::Answer got = env.call("udp_check", json::Value::parse(args));
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().find("invalid"), std::string::npos) << got.error();
  }
  EXPECT_TRUE(stun.received().empty());
  EXPECT_FALSE(checks->busy.load());
}

TEST(UdpCheckResolver, NamesGoWhereTheDestinationsSendThem) {
  // Both addresses are loopback and differ in port alone, so 4100 or 4200 in a result tells which
  // table supplied it.
  const ip::SocketAddress stand_in{.address = *ip::parse_address("127.0.0.1"), .port = 4100};
  const ip::SocketAddress mapped_address{.address = *ip::parse_address("127.0.0.1"), .port = 4200};
  net::Destinations destinations{
      .map = {{"192.0.2.7:3478", mapped_address}}, .names = {{"stun.example:3478", stand_in}}, .loopback_only = true};
  struct Case {
    std::string_view name;
    std::string host;
    std::uint16_t port;
    std::vector<ip::SocketAddress> expected;
  } cases[] = {
      {"a name with a stand-in", "stun.example", 3478, {stand_in}},
      {"the name on another port is not looked up", "stun.example", 19302, {}},
      {"another name is not looked up", "stun.other.example", 3478, {}},
      {"a mapped address", "192.0.2.7", 3478, {mapped_address}},
      {"an address off the machine", "192.0.2.8", 3478, {}},
      {"loopback as it is", "127.0.0.1", 3478, {{.address = *ip::parse_address("127.0.0.1"), .port = 3478}}},
  };
  const auto resolve = measurements::destination_resolver({}, destinations);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new context, because one that has run out of work stays stopped until it
    // is restarted.
    asio::io_context io;
    // Starts with one blank address, so the cases that expect an empty list pass only if the
    // handler really ran and replaced it.
    std::vector<ip::SocketAddress> got{{}};
    asio::co_spawn(io, resolve(c.host, c.port), [&](std::exception_ptr e, std::vector<ip::SocketAddress> found) {
      // An exception rethrown here leaves through io.run() and fails the test.
      if (e) std::rethrow_exception(e);
      got = std::move(found);
    });
    io.run();
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
