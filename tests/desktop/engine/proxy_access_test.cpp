/*
 * Checks the proxy access snapshot of the engine: which port a proxy text yields, which parts of a
 * session reach the snapshot, and that a reader waits its turn behind the holder of the engine
 * lock. The fixture puts a session into the engine slot under that lock and then asks for the
 * snapshot, running both as coroutines on the test's own loop. The last test keeps the lock held
 * in a suspended coroutine, so the order of its steps matters.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "desktop/engine/core_exit.hpp"
#include "desktop/engine/engine_session.hpp"
#include "desktop/runtime/watched_flag.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/engine_lock.hpp"
#include "support/disconnect_env.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(ProxyAccessPort, AcceptanceTexts) {
  struct Case {
    std::string_view text;
    std::uint16_t port;
  };
  // The number must fit 16 bits: 65535 is accepted and 70000 is not. A leading plus is accepted,
  // while a minus or letters give 0, so 0 doubles as "no usable port".
  const Case cases[] = {
      {"127.0.0.1:10809", 10809}, {"127.0.0.1:+8080", 8080},  {"127.0.0.1:70000", 0},
      {"127.0.0.1:x", 0},         {"127.0.0.1:65535", 65535}, {"127.0.0.1:-1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(engine::system_proxy_port(c.text), c.port);
  }
}

class ProxyAccessSnapshot : public test_support::DisconnectEnv {
 protected:
  // Replaces whatever session the slot held. The engine lock is released when the coroutine ends,
  // so a later access_now() can take it.
  void install(std::shared_ptr<engine::EngineSession> session) {
    // The lambda has no captures: its arguments are moved into the coroutine frame, which keeps
    // them alive across the suspension at the lock.
    run([](std::shared_ptr<state::AppState> app, std::shared_ptr<engine::EngineSession> s) -> asio::awaitable<void> {
      auto locking = state::lock_engine(*app->runtime);
      auto guard = co_await std::move(locking);
      guard->session = std::move(s);
    }(app, std::move(session)));
  }
  std::optional<engine::ProxyAccess> access_now() {
    return run([](std::shared_ptr<state::AppState> app) -> asio::awaitable<std::optional<engine::ProxyAccess>> {
      auto reading = engine::proxy_access(*app);
      co_return co_await std::move(reading);
    }(app));
  }
  // Builds a process record without starting anything. The exited flag is what tells a running
  // process from an ended one; the id may be missing independently of that.
  static engine::CoreProcess process(std::optional<std::uint32_t> pid, bool ended) {
    engine::CoreProcess p;
    p.pid = pid;
    p.exited = std::make_shared<runtime::WatchedFlag>();
    p.exited->set(ended);
    return p;
  }
};

TEST_F(ProxyAccessSnapshot, WhatTheSnapshotCopies) {
  struct Case {
    std::string_view name;
    std::function<void(engine::EngineSession&)> shape;
    std::vector<std::uint32_t> pids;
    std::uint16_t system_proxy_port;
    bool tun;
    bool tunnel_up;
  };
  // Rows that leave the mode alone expect tun to be true, so a new session counts as a tun
  // session. An ended front turns tunnelUp off, yet its id 22 is still listed; a front without an
  // id adds nothing to the list but still counts as up.
  const Case cases[] = {
      {"a tun session through the service",
       [](engine::EngineSession& s) {
         s.core = process(11, false);
         s.service_tunnel = true;
       },
       {11},
       0,
       true,
       true},
      {"a local tun front still running",
       [](engine::EngineSession& s) {
         s.core = process(11, false);
         s.tun_front = process(22, false);
       },
       {11, 22},
       0,
       true,
       true},
      {"a local tun front that has ended",
       [](engine::EngineSession& s) {
         s.core = process(11, false);
         s.tun_front = process(22, true);
       },
       {11, 22},
       0,
       true,
       false},
      {"a front without a recorded id",
       [](engine::EngineSession& s) { s.tun_front = process(std::nullopt, false); },
       {},
       0,
       true,
       true},
      {"a system-proxy session",
       [](engine::EngineSession& s) {
         s.mode = settings::ConnectionMode::system_proxy;
         s.core = process(11, false);
         s.system_proxy = engine::ProxyMarker{
             .server = "127.0.0.1:10809", .pid = 1, .started = std::nullopt, .previous = std::nullopt};
       },
       {11},
       10809,
       false,
       false},
      {"a system proxy text without a port",
       [](engine::EngineSession& s) {
         s.mode = settings::ConnectionMode::system_proxy;
         s.system_proxy =
             engine::ProxyMarker{.server = "127.0.0.1:x", .pid = 1, .started = std::nullopt, .previous = std::nullopt};
       },
       {},
       0,
       false,
       false},
  };
  // With no session installed there is no snapshot at all, rather than one with zero fields.
  EXPECT_EQ(access_now(), std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = std::make_shared<engine::EngineSession>();
    session->ports.socks = 10808;
    c.shape(*session);
    install(session);
    const auto access = access_now();
    ASSERT_TRUE(access);
    EXPECT_EQ(access->pids, c.pids);
    EXPECT_EQ(access->systemProxyPort, c.system_proxy_port);
    EXPECT_EQ(access->tun, c.tun);
    EXPECT_EQ(access->tunnelUp, c.tunnel_up);
    EXPECT_EQ(access->socksPort, 10808);
    EXPECT_EQ(access->auth, std::nullopt);
  }
  clear_engine_slot();
}

// A connect holds the engine lock: the snapshot waits for it and shows what the connect left.
TEST_F(ProxyAccessSnapshot, AnsweredAfterTheConnectHoldingTheLock) {
  bool release = false;
  bool holding = false;
  // This coroutine outlives the statement that starts it, so a capture would dangle once the
  // lambda object is gone. The two flags are passed by reference and must live until the coroutine
  // has finished, which the last spin_until waits for.
  auto connect = start([](std::shared_ptr<state::AppState> app, bool& holding, bool& release) -> asio::awaitable<void> {
    auto locking = state::lock_engine(*app->runtime);
    auto guard = co_await std::move(locking);
    holding = true;
    asio::steady_timer tick(co_await asio::this_coro::executor);
    // Awaiting a timer hands the thread back to the loop while the guard stays held. A plain busy
    // loop would block the thread that has to set release.
    while (!release) {
      tick.expires_after(1ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    auto session = std::make_shared<engine::EngineSession>();
    session->ports.socks = 20808;
    session->ports.inbound_auth = options::LocalAuth{.user = "u2", .pass = "p2"};
    guard->session = std::move(session);
  }(app, holding, release));
  // The reader must not start before the connect owns the lock, or it could answer from the empty
  // slot.
  spin_until([&] { return holding; });
  auto answer = start([](std::shared_ptr<state::AppState> app) -> asio::awaitable<std::optional<engine::ProxyAccess>> {
    auto reading = engine::proxy_access(*app);
    co_return co_await std::move(reading);
  }(app));
  // Gives the reader twenty chances to answer too early. poll() does not block, and restart() is
  // needed because a stopped io_context runs no handlers.
  for (int i = 0; i < 20; ++i) {
    io.restart();
    io.poll();
  }
  // The outer optional says whether the coroutine has finished, the inner one whether there was a
  // session.
  EXPECT_FALSE(answer->has_value());
  release = true;
  spin_until([&] { return *connect && answer->has_value(); });
  ASSERT_TRUE(answer->value());
  // Port 20808 is stored after release is set, so seeing it proves the read came after the
  // connect's write.
  EXPECT_EQ((*answer)->value().socksPort, 20808);
  EXPECT_EQ((*answer)->value().auth, std::make_pair(std::string("u2"), std::string("p2")));
  clear_engine_slot();
}

}  // namespace
