/*
 * Checks how coroutine tasks, blocking jobs, linked stop tokens and the engine lock behave
 * together. Tasks go to a Runtime through spawn when only their side effects count, or through
 * co_spawn with a future when the test needs their answer; the test then joins, waits on the
 * future or ends the runtime before it reads the results. The number of task threads is part of a
 * test: one makes the order predictable, several let tasks overlap. Lambdas given to spawn take
 * what they use as parameters, because a coroutine's frame keeps its parameters but not the
 * captures of a temporary lambda.
 */
#include "desktop/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "desktop/runtime/linked_stop.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/engine_lock.hpp"
#include "fakes/recording_engine_lock.hpp"
#include "support/gate.hpp"
#include "support/real_limit.hpp"
#include "support/stop_unless.hpp"
#include "tests/support/eventually.hpp"

namespace {

using runtime::Task;

// Moves the calling task to the back of its executor's queue, so other tasks get a turn.
Task<void> yield_turn() {
  // A post goes through the queue even when the caller is already on the executor, where a
  // dispatch could carry on at once.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

}  // namespace

TEST(Runtime, BlockingJobAnswersItsValueOrTheFailure) {
  runtime::Runtime rt(1, 1);
  // Turns a blocking job's result into a plain call: a coroutine awaits the job, and the test
  // thread waits on its future.
  auto run = [&rt](auto job) {
    return test_support::get_within(boost::asio::co_spawn(
        rt.executor(),
        [&rt, job]() -> Task<runtime::BlockingResult<int>> { co_return co_await runtime::run_blocking(rt, job); },
        boost::asio::use_future));
  };
  const auto blocking_thread = [] { return 7; };
  EXPECT_EQ(run(blocking_thread), 7);
  // A standard exception comes back as its what() text. The thrown int below has no text to give,
  // so a fixed message takes its place.
  EXPECT_EQ(run([]() -> int { throw std::runtime_error("disk gone"); }).error(), "disk gone");
  EXPECT_EQ(run([]() -> int { throw 5; }).error(), "blocking task failed");
}

TEST(Runtime, BlockingJobsRunOffTheTaskThreads) {
  runtime::Runtime rt(1, 1);
  auto threads = test_support::get_within(boost::asio::co_spawn(
      rt.executor(),
      [&rt]() -> Task<bool> {
        // The runtime has a single task thread, so this id is the only one the task may resume on.
        const auto task_thread = std::this_thread::get_id();
        auto job_thread = co_await runtime::run_blocking(rt, [] { return std::this_thread::get_id(); });
        // The task resumes on a task thread.
        co_return *job_thread != task_thread&& std::this_thread::get_id() == task_thread;
      },
      boost::asio::use_future));
  EXPECT_TRUE(threads);
}

TEST(Runtime, JoinWaitsForSpawnedTasksAndTheirBlockingWork) {
  runtime::Runtime rt(2, 2);
  std::atomic<int> finished{0};
  for (int i = 0; i < 20; ++i) {
    rt.spawn([](runtime::Runtime& rt, std::atomic<int>& finished) -> Task<void> {
      // Suspends first, so that join meets tasks that are under way but not finished, and not only
      // tasks that ended in their first turn.
      co_await yield_turn();
      (void)co_await runtime::run_blocking(rt, [] { return 1; });
      ++finished;
    }(rt, finished));
  }
  // A task that fails ends alone.
  rt.spawn([]() -> Task<void> {
    throw std::runtime_error("task failed");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // call itself, here in the test, and never reach the runtime.
    co_return;
  }());
  rt.join();
  EXPECT_EQ(finished.load(), 20);
}

TEST(Runtime, ItsEndStopsTheBlockingJobsThatWatchTheExitTokenAndResumesNoTask) {
  // Held by pointer so that the test can end the runtime midway and still look at the flags.
  auto rt = std::make_unique<runtime::Runtime>(1, 1);
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto saw_exit = std::make_shared<std::atomic<bool>>(false);
  auto resumed = std::make_shared<std::atomic<bool>>(false);
  rt->spawn([](runtime::Runtime& rt, auto started, auto saw_exit, auto resumed) -> Task<void> {
    // A download stands in here: it watches the token until it is stopped, or gives up.
    // Named first: g++ 12 destroys a capturing lambda built inside a co_await expression twice.
    auto job = [exit = rt.exit_token(), started, saw_exit] {
      started->store(true);
      // Stores true only if the stop was seen; a wait that gives up stores false, and the check
      // after the reset fails.
      saw_exit->store(test_support::eventually([&exit] { return exit.stop_requested(); }));
      return 0;
    };
    (void)co_await runtime::run_blocking(rt, std::move(job));
    resumed->store(true);
  }(*rt, started, saw_exit, resumed));
  // The job has to be running before the runtime ends. One that never started could not see the
  // exit, and saw_exit would stay false for the wrong reason.
  ASSERT_TRUE(test_support::eventually([&started] { return started->load(); }));
  // A stop token shares ownership of its stop state, so it can still be asked once the runtime is
  // gone.
  const std::stop_token exit = rt->exit_token();
  EXPECT_FALSE(exit.stop_requested());
  rt.reset();
  EXPECT_TRUE(exit.stop_requested());
  EXPECT_TRUE(saw_exit->load());
  // The task threads had stopped first: nothing acted on the cut job's answer.
  EXPECT_FALSE(resumed->load());
}

TEST(LinkedStop, StopsWhenEitherTokenDoes) {
  struct Case {
    bool first_before;   // stopped before the link is made
    bool second_before;
    bool first_after;    // stopped while the link lives
    bool second_after;
    bool stopped;
  };
  const Case cases[] = {
      {false, false, false, false, false}, {false, false, true, false, true}, {false, false, false, true, true},
      {true, false, false, false, true},   {false, true, false, false, true},
  };
  // A stop request cannot be taken back, so each case needs sources of its own.
  for (const Case& c : cases) {
    std::stop_source first;
    std::stop_source second;
    if (c.first_before) first.request_stop();
    if (c.second_before) second.request_stop();
    const runtime::LinkedStop link(first.get_token(), second.get_token());
    if (c.first_after) first.request_stop();
    if (c.second_after) second.request_stop();
    // On a mismatch the four flags are printed as digits: 0010 is the case where the first token
    // stops while the link lives.
    EXPECT_EQ(link.token().stop_requested(), c.stopped)
        << c.first_before << c.second_before << c.first_after << c.second_after;
  }
  // A token without a source (a call nobody cancels) leaves the other one in charge.
  std::stop_source exit;
  const runtime::LinkedStop link(std::stop_token{}, exit.get_token());
  EXPECT_FALSE(link.token().stop_requested());
  exit.request_stop();
  EXPECT_TRUE(link.token().stop_requested());
}

TEST(EngineLock, HoldersTakeTurnsAcrossAwaitsAndThreads) {
  runtime::Runtime rt(4, 1);
  auto engine = std::make_shared<fakes::RecordingEngineLock>();
  state::RuntimeState runtime_state(std::make_shared<platform::ManualClock>(), engine);
  std::atomic<int> inside{0}, overlaps{0}, done{0};
  for (int i = 0; i < 50; ++i) {
    rt.spawn([](state::RuntimeState& rs, std::atomic<int>& inside, std::atomic<int>& overlaps,
                std::atomic<int>& done) -> Task<void> {
      auto guard = co_await state::lock_engine(rs);
      // fetch_add returns the count before the addition: 0 for a lone holder, anything else when
      // another one is inside.
      if (inside.fetch_add(1) != 0) ++overlaps;
      // Held across awaits: other tasks run meanwhile, on any thread.
      co_await yield_turn();
      co_await yield_turn();
      // Runs before the guard is destroyed at the end of the coroutine, so the next holder finds 0
      // again.
      inside.fetch_sub(1);
      ++done;
    }(runtime_state, inside, overlaps, done));
  }
  rt.join();
  EXPECT_EQ(done.load(), 50);
  EXPECT_EQ(overlaps.load(), 0);
  // One taking per holder: 50 in all, with none added by the two awaits inside each hold.
  EXPECT_EQ(engine->taken.load(), 50);
}

TEST(EngineLock, WaitersAreServedInArrivalOrder) {
  runtime::Runtime rt(1, 1);
  // The lock is used on its own here, without a RuntimeState around it. The plain vector needs no
  // mutex: the one task thread does the writing, and the test reads after join.
  state::EngineLock lock;
  std::vector<int> order;
  std::promise<void> first_holds;
  auto held = first_holds.get_future();
  std::promise<void> release;
  auto released = release.get_future().share();
  // The first holder keeps the lock until the test releases it, from a blocking job.
  rt.spawn([](runtime::Runtime& rt, state::EngineLock& lock, std::vector<int>& order, std::promise<void>& holds,
              std::shared_future<void> released) -> Task<void> {
    auto guard = co_await lock.lock_engine();
    order.push_back(0);
    holds.set_value();
    // The wait sits on the blocking thread. Done in the task itself, it would hold the only task
    // thread, and the other three could not start and queue up.
    auto wait = runtime::run_blocking(rt, [released] {
      test_support::pass_gate(released);
      return 0;
    });
    (void)co_await std::move(wait);
  }(rt, lock, order, first_holds, released));
  test_support::stop_unless(held.wait_for(test_support::kRealLimit) == std::future_status::ready, "the first holder");
  // One task thread: these queue for the lock in the order they were spawned.
  for (int i = 1; i <= 3; ++i) {
    rt.spawn([](state::EngineLock& lock, std::vector<int>& order, int i) -> Task<void> {
      auto guard = co_await lock.lock_engine();
      order.push_back(i);
    }(lock, order, i));
  }
  release.set_value();
  rt.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(EngineLock, AHolderThatFailsPoisonsIt) {
  runtime::Runtime rt(1, 1);
  state::EngineLock lock;
  rt.spawn([](state::EngineLock& lock) -> Task<void> {
    auto guard = co_await lock.lock_engine();
    guard->session = nullptr;
    // The guard is destroyed while this exception unwinds the coroutine, and that is what poisons
    // the lock.
    throw std::runtime_error("connect failed");
  }(lock));
  auto poisoned = test_support::get_within(boost::asio::co_spawn(
      rt.executor(),
      [&lock]() -> Task<bool> {
        // Locking still succeeds after the failure: the lock is not stuck, and its next holder
        // learns of the poisoning from the guard.
        auto guard = co_await lock.lock_engine();
        co_return guard.poisoned();
      },
      boost::asio::use_future));
  EXPECT_TRUE(poisoned);
}
