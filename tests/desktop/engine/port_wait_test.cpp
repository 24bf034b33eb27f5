#include "desktop/engine/port_wait.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/engine_env.hpp"
#include "support/engine_time.hpp"
#include "support/eventually.hpp"
#include "support/manual_sleeper.hpp"
#include "support/poison.hpp"
#include "support/start_fakes.hpp"
#include "support/used_port.hpp"

namespace {

using namespace std::chrono_literals;
using command_error::CommandError;
using engine::ListenerEntry;
using engine::PortOwner;
using engine::PortOwnership;

constexpr std::uint32_t kEngine = 100;
constexpr std::uint32_t kOther = 200;
constexpr int kUnspecified = 0;
constexpr int kLoopback = 1;
constexpr int kElsewhere = 2;

// The rows are copied into the closure, so the table outlives the arguments. The process id it is
// asked with is ignored; only the flag for IPv6 selects which rows come back.
engine::ListenerTable table(std::vector<ListenerEntry> v4, std::vector<ListenerEntry> v6 = {}) {
  return [v4, v6](std::uint32_t, bool six) -> std::optional<std::vector<ListenerEntry>> { return six ? v6 : v4; };
}

// A socket listening on 127.0.0.1 at a port the system picks.
struct Listener {
  Listener() {
    // Close-on-exec matters because one test starts an engine while such a socket is open: a child
    // that inherited it would hold the port as well, and the port would no longer belong to
    // another program alone.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The address was zeroed, so it binds to port 0 and the system chooses a free one. The number
    // is known only after getsockname writes it back, in network byte order.
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 16);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  // The object owns the descriptor, and copying it would close the same one twice, so tests keep
  // each Listener as a plain local.
  ~Listener() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

}  // namespace

TEST(PortOwner, RowsDecideWhoHoldsThePort) {
  const std::uint16_t port = 10808;
  struct Case {
    std::string_view name;
    std::uint32_t engine;
    std::vector<ListenerEntry> v4;
    std::vector<ListenerEntry> v6;
    PortOwnership expected;
  };
  // The expected pair is the verdict and the port to blame, which is 0 unless the verdict is busy.
  // A foreign row outweighs the engine's own on the same port. Rows for other ports or for
  // addresses of the third kind say nothing, which leaves the verdict undecided. With an engine id
  // of 0, a foreign row still makes the port busy.
  const Case cases[] = {
      {"engine on loopback", kEngine, {{kEngine, port, kLoopback}}, {}, {PortOwner::ours, 0}},
      {"other on loopback", kEngine, {{kOther, port, kLoopback}}, {}, {PortOwner::busy, port}},
      // LAN sharing: the engine listens on every address.
      {"engine on all addresses", kEngine, {{kEngine, port, kUnspecified}}, {}, {PortOwner::ours, 0}},
      {"both on all addresses",
       kEngine,
       {{kEngine, port, kUnspecified}, {kOther, port, kUnspecified}},
       {},
       {PortOwner::busy, port}},
      {"no row on the port", kEngine, {{kEngine, 1080, kLoopback}}, {}, {PortOwner::undecided, 0}},
      {"no rows at all", kEngine, {}, {}, {PortOwner::undecided, 0}},
      // ::1 is neither loopback nor unspecified for this rule: dropped.
      {"engine on ::1", kEngine, {}, {{kEngine, port, kElsewhere}}, {PortOwner::undecided, 0}},
      {"engine in the IPv6 table", kEngine, {}, {{kEngine, port, kLoopback}}, {PortOwner::ours, 0}},
      {"engine without an id", 0, {{kOther, port, kLoopback}}, {}, {PortOwner::busy, port}},
  };
  const std::vector<std::uint16_t> ports{port};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(engine::port_held_by_other(ports, c.engine, table(c.v4, c.v6)), c.expected);
  }
}

TEST(PortOwner, EveryPortMustBeTheEnginesAndTheFirstBusyOneIsNamed) {
  const std::vector<std::uint16_t> ports{1, 2, 3};
  // The row for port 3 stands before the one for port 2, yet 2 must be named: the order of the
  // requested ports decides, not that of the table. Port 1 belonging to the engine does not make
  // up for the others.
  const auto rows = table({{kEngine, 1, kLoopback}, {kOther, 3, kLoopback}, {kOther, 2, kLoopback}});
  EXPECT_EQ(engine::port_held_by_other(ports, kEngine, rows), (PortOwnership{PortOwner::busy, 2}));
  EXPECT_EQ(engine::port_held_by_other({}, kEngine, rows), PortOwnership{});
  const auto no_table = [](std::uint32_t, bool) -> std::optional<std::vector<ListenerEntry>> { return std::nullopt; };
  // A table that cannot be read gives the same default result as having no ports to ask about, and
  // so does not count as busy.
  EXPECT_EQ(engine::port_held_by_other(ports, kEngine, no_table), PortOwnership{});
}

TEST(ListenerRows, ProcRowsReadAsEntries) {
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:2A30 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 111 1\n"
      "   1: 00000000:2A31 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 222 1\n"
      "   2: 0100007F:2A32 0100007F:9999 01 00000000:00000000 00:00000000 00000000     0        0 333 1\n"
      "   3: 0200007F:2A33 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 444 1\n";
  const auto ours = [](std::uint64_t inode) { return inode == 111; };
  // The predicate stands for the sockets the engine holds, told apart by inode. Only 111 is among
  // them, so the other rows are kept but carry UINT32_MAX as the id of an unknown owner.
  EXPECT_EQ(engine::parse_listener_rows(v4, false, kEngine, ours),
            (std::vector<ListenerEntry>{{kEngine, 10800, kLoopback},
                                        {UINT32_MAX, 10801, kUnspecified},
                                        // 127.0.0.2 is loopback to the system, not to this rule.
                                        {UINT32_MAX, 10803, kElsewhere}}));
  const std::string v6 =
      "  sl  local_address                         remote_address                        st\n"
      "   0: 0000000000000000FFFF00000100007F:2A30 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 555 1\n"
      "   1: 00000000000000000000000001000000:2A31 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 666 1\n";
  EXPECT_EQ(engine::parse_listener_rows(v6, true, kEngine, [](std::uint64_t) { return true; }),
            (std::vector<ListenerEntry>{{kEngine, 10800, kLoopback}, {kEngine, 10801, kElsewhere}}));
}

TEST(ListenerRows, TheSystemTableFindsOurOwnListener) {
  Listener ours;
  const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
  const std::vector<std::uint16_t> ports{ours.port};
  EXPECT_EQ(engine::port_held_by_other(ports, self, engine::system_listener_table),
            (PortOwnership{PortOwner::ours, 0}));
  // Asked on behalf of a different process id, the same socket turns into a foreign listener, and
  // its port is the one named.
  EXPECT_EQ(engine::port_held_by_other(ports, self + 1, engine::system_listener_table),
            (PortOwnership{PortOwner::busy, ours.port}));
}

// The waits below run on engine time (test_support::EngineTime): the clock moves only once the
// real event the test names has happened, so the stand-in's start on a busy machine never counts
// against a limit.

TEST(PortWait, TheEngineOpeningItsPortsInTime) {
  test_support::EngineEnv env;
  test_support::EngineTime time;
  env.cores.install("xray");
  env.cores.knobs("xray", {{"open_delay_ms", 300}});
  const std::uint16_t socks = test_support::quiet_port();
  const std::uint16_t http = test_support::quiet_port();
  const std::string config = nlohmann::json{{"inbounds",
                                             {{{"tag", "socks-in"}, {"port", socks}, {"protocol", "socks"}},
                                              {{"tag", "http-in"}, {"port", http}, {"protocol", "http"}}}}}
                                 .dump();
  auto core = env.run(engine::spawn_core_process(env.command("xray"), config, env.state, "xray", 1));
  ASSERT_TRUE(core);
  const std::vector<std::uint16_t> ports{socks, http};
  time.gate("the engine to listen", [&] { return test_support::ports_settled(*core->pid, ports); });
  const auto waited = env.run(engine::wait_core_port(test_support::scripted_wait(time.clock(), time.sleep()), 2000ms,
                                                     ports, *core));
  // The error is read only when the expectation fails; on success there is none to stream.
  EXPECT_TRUE(waited) << command_error::code_text(waited.error());
  engine::request_stop(*core);
}

TEST(PortWait, NeverOpenTimesOutAndAnEndedEngineFails) {
  test_support::EngineEnv env;
  test_support::EngineTime time;
  const auto wait = test_support::scripted_wait(time.clock(), time.sleep());
  env.cores.install("xray");
  env.cores.knobs("xray", {{"never_open", true}});
  auto core = env.run(engine::spawn_core_process(env.command("xray"), "{}", env.state, "xray", 1));
  ASSERT_TRUE(core);
  const std::uint16_t port = test_support::quiet_port();
  // Nothing to wait for: the limit passes at once.
  auto waited = env.run(engine::wait_core_port(wait, 300ms, {port}, *core));
  EXPECT_EQ(waited, (std::unexpected(CommandError{command_error::Code::core_timeout, "", std::nullopt})));

  // Set before the second spawn, so it shapes that engine: it never opens its port and ends with
  // code 1 after 200 ms.
  env.cores.knobs("xray", {{"never_open", true}, {"exit_after_ms", 200}, {"exit_code", 1}});
  auto ending = env.run(engine::spawn_core_process(env.command("xray"), "{}", env.state, "xray", 1));
  ASSERT_TRUE(ending);
  // Engine time stands still until the exit watcher has seen the end: the next poll notices it.
  time.gate("the exit watcher to see the end", [&] { return ending->exited->get(); });
  // The first wait has already moved this clock, so the time spent is measured from here. At most
  // 100 ms of a 5000 ms limit may pass, which is one polling interval.
  const std::int64_t before = time.monotonic_ms();
  waited = env.run(engine::wait_core_port(wait, 5000ms, {port}, *ending));
  EXPECT_EQ(waited, (std::unexpected(CommandError{command_error::Code::core_failed, "", std::nullopt})));
  EXPECT_LE(time.monotonic_ms() - before, 100);
  engine::request_stop(*core);
}

TEST(PortWait, APortHeldByAnotherProgramIsBusyBeforeTheLimit) {
  test_support::EngineEnv env;
  test_support::EngineTime time;
  env.cores.install("xray");
  env.cores.knobs("xray", {{"never_open", true}});
  // This socket belongs to the test process and not to the engine started below, which makes it
  // the other program. The engine never opens a port itself, so a wait that missed the owner would
  // end in a timeout.
  Listener squatter;
  auto core = env.run(engine::spawn_core_process(env.command("xray"), "{}", env.state, "xray", 1));
  ASSERT_TRUE(core);
  const std::int64_t before = time.monotonic_ms();
  const auto waited = env.run(
      engine::wait_core_port(test_support::scripted_wait(time.clock(), time.sleep()), 5000ms, {squatter.port}, *core));
  EXPECT_EQ(
      waited,
      (std::unexpected(CommandError{command_error::Code::port_busy, std::to_string(squatter.port), std::nullopt})));
  // Decided at the first look, with no engine time spent.
  EXPECT_EQ(time.monotonic_ms(), before);
  engine::request_stop(*core);
}

TEST(PortWait, TheStopSignalCancelsAtOnce) {
  test_support::EngineEnv env;
  test_support::EngineTime time;
  // Engine time never moves here: whatever ends these waits, it is not their limits.
  time.gate("a stop that ends the wait", [] { return false; });
  const auto wait = test_support::scripted_wait(time.clock(), time.sleep());
  const std::uint16_t port = test_support::quiet_port();
  // A hand-made engine with no process started for it. Its exit flag stays down throughout, so the
  // waits cannot end with core_failed.
  engine::CoreProcess core{1, std::make_shared<engine::StopRequest>(), std::make_shared<runtime::WatchedFlag>(), 1};
  const auto cancelled = std::unexpected(CommandError{command_error::Code::cancelled, "", std::nullopt});

  // Raised before the wait begins.
  env.state->stop_signal.set(true);
  EXPECT_EQ(env.run(engine::wait_core_port_cancellable(*env.state, wait, 2000ms, {port}, core)), cancelled);
  EXPECT_EQ(env.run(engine::wait_local_port_cancellable(*env.state, wait, port, 2000ms)), cancelled);

  // Raised during the wait, once it sleeps between two polls. The wait is cancelled with the
  // race: it stops polling rather than run on to its own limit.
  env.state->stop_signal.set(false);
  // The signal has to be lowered first, or this wait would be cancelled before its first poll.
  // Counting the pauses asked for so far lets the test see when the new wait has gone to sleep, so
  // the signal arrives in the middle of it.
  const std::size_t pauses = time.asked().size();
  auto waiting = boost::asio::co_spawn(env.rt.executor(),
                                       engine::wait_core_port_cancellable(*env.state, wait, 3000ms, {port}, core),
                                       boost::asio::use_future);
  ASSERT_TRUE(test_support::eventually([&] { return time.asked().size() > pauses; }));
  env.state->stop_signal.set(true);
  // The limit here is in real time, since engine time stands still. Asserting readiness first
  // keeps get() from blocking for good if the wait were never cancelled.
  ASSERT_EQ(waiting.wait_for(test_support::kRealLimit), std::future_status::ready);
  EXPECT_EQ(waiting.get(), cancelled);
  EXPECT_EQ(time.monotonic_ms(), 0);
}

TEST(PortWait, APoisonedStopSignalLeavesTheWaitAlone) {
  test_support::EngineEnv env;
  test_support::EngineTime time;
  const auto wait = test_support::scripted_wait(time.clock(), time.sleep());
  // Nothing ever accepts on this socket; that it is listening is enough for the port to count as
  // open.
  Listener open;
  // Leaves the signal's lock in its failed state. The waits must read this neither as a stop nor
  // as an error, so the open port still succeeds and the closed one still runs into its own limit,
  // with core_timeout and not cancelled.
  test_support::fail_while_holding(env.state->stop_signal.holder());
  EXPECT_TRUE(env.run(engine::wait_local_port_cancellable(*env.state, wait, open.port, 1000ms)));
  const std::uint16_t closed = test_support::quiet_port();
  EXPECT_EQ(env.run(engine::wait_local_port_cancellable(*env.state, wait, closed, 200ms)),
            (std::unexpected(CommandError{command_error::Code::core_timeout, "", std::nullopt})));
}

TEST(PortWait, TheDeadlineFollowsTheInjectedClockAndPollsEvery100Ms) {
  auto clock = std::make_shared<platform::ManualClock>();
  boost::asio::io_context io;
  test_support::ManualSleeper sleeper{clock};
  const std::uint16_t port = test_support::quiet_port();
  // The empty table names no owner and the port is a quiet one, so only the exit flag or the
  // deadline can end this wait.
  const engine::WaitEnvPtr env = test_support::scripted_wait(clock, sleeper.sleep(), table({}));
  engine::CoreProcess core{1, std::make_shared<engine::StopRequest>(), std::make_shared<runtime::WatchedFlag>(), 1};
  std::optional<engine::WaitResult> result;
  // The lambda itself is passed, not the result of calling it: co_spawn keeps the closure alive
  // until the coroutine ends, which its captured references depend on.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto wait = engine::wait_core_port(env, 2000ms, {port}, core);
        result = co_await std::move(wait);
      },
      boost::asio::detached);
  const auto poll = [&] {
    io.restart();  // a finished wait leaves the context stopped
    io.poll();
  };
  // Just short of the 2000 ms limit, after many polls, the wait must still be pending.
  sleeper.advance(1900ms, poll);
  EXPECT_FALSE(result);
  // An engine that ends is noticed at the next poll.
  core.exited->set(true);
  // The clock now stands at the full 2000 ms, so core_failed also shows that the engine's end is
  // reported in preference to the limit.
  sleeper.advance(100ms, poll);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (std::unexpected(CommandError{command_error::Code::core_failed, "", std::nullopt})));
  for (const auto asked : sleeper.asked()) EXPECT_EQ(asked, 100ms);

  // The second wait starts with the clock already at 2000 ms. Its deadline must count from its own
  // start: measured from zero it would have passed at once, and the check after another 1900 ms
  // would find a result.
  result.reset();
  core.exited->set(false);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto wait = engine::wait_core_port(env, 2000ms, {port}, core);
        result = co_await std::move(wait);
      },
      boost::asio::detached);
  sleeper.advance(1900ms, poll);
  EXPECT_FALSE(result);
  // Takes the second wait to 2100 ms, one interval past its limit, so the check does not depend on
  // whether the poll at exactly 2000 ms already gives up.
  sleeper.advance(200ms, poll);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (std::unexpected(CommandError{command_error::Code::core_timeout, "", std::nullopt})));
}
