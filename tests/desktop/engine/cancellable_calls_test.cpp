#include "desktop/engine/cancellable_calls.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "desktop/state/app_state.hpp"
#include "support/engine_env.hpp"
#include "support/eventually.hpp"
#include "support/silent_peer.hpp"

namespace {

namespace asio = boost::asio;
using command_error::CommandError;

// A service call that sends nothing and waits for an answer that never comes.
engine::ServiceCall call_waiting_on(std::uint16_t port) {
  return [port](json::Value) -> asio::awaitable<std::expected<json::Value, CommandError>> {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    const asio::ip::tcp::endpoint to(asio::ip::address_v4::loopback(), port);
    co_await socket.async_connect(to, asio::use_awaitable);
    char byte = 0;
    co_await socket.async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);
    co_return json::Value{};
  };
}

// The stop ends the call itself, not only the wait for it: its connection closes.
TEST(CancellableCalls, AStoppedServiceCallClosesItsConnection) {
  test_support::EngineEnv env;
  test_support::SilentPeer service;  // goes before the runtime joins, so no call can outwait it
  std::thread raiser([&] {
    if (test_support::eventually([&] { return service.accepted() == 1; })) env.state->stop_signal.set(true);
  });
  const auto answer = env.run(engine::call_service_cancellable(*env.state, call_waiting_on(service.port()), {}));
  raiser.join();
  EXPECT_EQ(answer, (std::unexpected(CommandError{command_error::Code::cancelled, "", std::nullopt})));
  EXPECT_TRUE(test_support::eventually([&] { return service.ended() == 1; }));
}

}  // namespace
