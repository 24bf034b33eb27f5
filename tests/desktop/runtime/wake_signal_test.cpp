#include "desktop/runtime/wake_signal.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>

namespace {

// A task parked on the signal, owning `held` as a supervisor owns the state it watches; the
// signal is raised or released, and the task hears which and lets go of what it owned.
TEST(WakeSignal, AReleasedWaiterHearsItsWaitEndedAndLetsGoOfWhatItOwns) {
  struct Case {
    const char* name;
    bool release;
    bool heard;
  };
  const Case cases[] = {
      {"raised", false, true},
      {"released", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    runtime::WakeSignal signal;
    std::optional<bool> heard;
    auto held = std::make_shared<int>(1);
    const std::weak_ptr<int> watched = held;
    boost::asio::co_spawn(
        io,
        [&signal, &heard, held = std::move(held)]() -> boost::asio::awaitable<void> {
          auto [id, waiter] = signal.listen();
          auto waiting = waiter->wait();
          heard = co_await std::move(waiting);
          signal.forget(id);
        },
        boost::asio::detached);
    io.poll();
    ASSERT_EQ(signal.waiting(), 1u);
    if (c.release)
      signal.release_waiters();
    else
      signal.notify_waiters();
    EXPECT_EQ(signal.waiting(), 0u);
    io.run();
    EXPECT_EQ(heard, c.heard);
    EXPECT_TRUE(watched.expired());
  }
}

}  // namespace
