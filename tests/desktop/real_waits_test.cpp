// The test support's real-time waits when they give up: what they waited for is cancelled and has
// ended before the test's frame goes, and the test stops with a message that names the wait. The
// tasks below hold references into the frame; were one left running, the sanitizer would catch
// its late write. And the process an engine start's gate waits for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "desktop/runtime/off_thread.hpp"
#include "support/child_process.hpp"
#include "support/engine_env.hpp"
#include "support/eventually.hpp"
#include "support/gave_up.hpp"
#include "support/manual_loop.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Sets its flag when the task that holds it unwinds.
struct Unwound {
  bool& flag;
  ~Unwound() { flag = true; }
};

class ManualLoop : public test_support::ManualLoopTest {
 protected:
  // Sleeps an hour of test time, which the test never gives.
  asio::awaitable<void> sleeps(bool& unwound) {
    Unwound mark{unwound};
    auto sleeping = sleeper.sleep()(1h);
    co_await std::move(sleeping);
  }
  // The same, in a task of its own that no cancellation of the caller reaches: only the sleeps'
  // release ends it.
  asio::awaitable<int> waits_on_a_strand(bool& unwound) {
    Unwound mark{unwound};
    auto inner = [this]() -> asio::awaitable<int> {
      auto sleeping = sleeper.sleep()(1h);
      co_await std::move(sleeping);
      co_return 1;
    };
    auto waiting = runtime::on_strand(inner());
    co_return co_await std::move(waiting);
  }
};

TEST_F(ManualLoop, AWaitThatGivesUpEndsEveryTaskBeforeTheTestGoesOn) {
  bool first = false;
  bool second = false;
  start(sleeps(first));
  auto value = start(waits_on_a_strand(second));
  spin_until([&] { return sleeper.sleeping() == 2; });
  try {
    spin_until([] { return false; }, 50ms);
    ADD_FAILURE() << "the wait did not give up";
  } catch (const test_support::GaveUp& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr("real_waits_test.cpp:"));
    EXPECT_THAT(e.what(), testing::HasSubstr("gave up waiting after 50 ms of real time; 2 task(s)"));
  }
  EXPECT_EQ(tasks_running(), 0u);
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_FALSE(value->has_value());
  EXPECT_EQ(sleeper.sleeping(), 0u);
}

TEST(EngineEnvRun, ATaskPastTheLimitIsCancelledAndEndedBeforeTheTestGoesOn) {
  test_support::EngineEnv env;
  bool unwound = false;
  auto task = [&]() -> asio::awaitable<int> {
    Unwound mark{unwound};
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    co_await timer.async_wait(asio::use_awaitable);
    co_return 1;
  };
  EXPECT_THROW(env.run(task(), 50ms), test_support::GaveUp);
  EXPECT_TRUE(unwound);
}

// A start's engine-time gate opens when the child that start made ends, not when another child of
// the test process has ended and waits to be reaped.
TEST(NextChild, EndsWithTheChildStartedAfterItNotWithAnEarlierOne) {
  test_support::ChildProcess earlier("/bin/true", {});
  ASSERT_TRUE(test_support::eventually([&] { return !earlier.running(); }));  // ended, unreaped
  test_support::NextChild next;
  EXPECT_FALSE(next.ended());
  test_support::ChildProcess started("/bin/sleep", {"30"});
  EXPECT_FALSE(next.ended());
  ASSERT_EQ(::kill(static_cast<pid_t>(started.pid()), SIGKILL), 0);
  EXPECT_TRUE(test_support::eventually([&] { return next.ended(); }));
  EXPECT_FALSE(started.running());  // it stays for its owner to reap
}

}  // namespace
