/*
 * Checks how the lock wrappers record a failure: an exception that leaves a scope with write
 * access poisons the value, and later access still works but can see the mark. The tests tell
 * apart exceptions that leave the scope, those handled inside it and those already under way when
 * the lock was taken.
 */
#include "core/base/guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

using guarded::Guarded;
using guarded::SharedGuarded;

namespace {

struct Failure : std::runtime_error {
  Failure() : std::runtime_error("failed") {}
};

// `take` returns the holder of the lock. The throw destroys `held` by unwinding, and the failure
// is swallowed here, so the caller can look at the mark afterwards.
template <class Lockable, class Take>
void fail_while_holding(Lockable& l, Take take) {
  try {
    auto held = take(l);
    throw Failure();
  } catch (const Failure&) {}
}

}  // namespace

TEST(Guarded, FailureWhileHeldPoisonsAndAccessGoesOn) {
  Guarded<int> g(1);
  EXPECT_FALSE(g.lock().poisoned());
  try {
    auto held = g.lock();
    *held = 2;
    throw Failure();
  } catch (const Failure&) {}
  EXPECT_TRUE(g.is_poisoned());
  auto again = g.lock();
  EXPECT_TRUE(again.poisoned());
  EXPECT_EQ(*again, 2);  // the half-done change is visible; the holder decides what it is worth
}

TEST(Guarded, ExceptionHandledInsideTheScopeDoesNotPoison) {
  Guarded<int> g;
  {
    auto held = g.lock();
    // Caught while `held` is still alive, so the holder goes away by a normal exit.
    try {
      throw Failure();
    } catch (const Failure&) {}
  }
  EXPECT_FALSE(g.is_poisoned());
}

TEST(Guarded, LockTakenAndReleasedDuringUnwindingDoesNotPoison) {
  // A clean-up that runs while another failure unwinds has not failed itself.
  Guarded<int> g;
  // Its lock is both taken and released while Failure is in flight, so merely asking whether an
  // exception is under way would poison wrongly.
  struct Cleanup {
    Guarded<int>& g;
    ~Cleanup() { *g.lock() = 7; }
  };
  try {
    Cleanup c{g};
    throw Failure();
  } catch (const Failure&) {}
  EXPECT_FALSE(g.is_poisoned());
  EXPECT_EQ(*g.lock(), 7);
}

TEST(Guarded, TryLockGivesAccessOnlyWhileNobodyHoldsIt) {
  Guarded<int> g(1);
  {
    auto held = g.lock();
    bool other_got_it = true;
    // Another thread tries, as a std::mutex must not be tried by the thread that holds it; the
    // join orders its write before the check.
    std::thread([&] { other_got_it = g.try_lock().has_value(); }).join();
    EXPECT_FALSE(other_got_it);
  }
  {
    auto taken = g.try_lock();
    ASSERT_TRUE(taken);
    **taken = 2;
  }
  EXPECT_EQ(*g.lock(), 2);
  fail_while_holding(g, [](auto& x) { return *x.try_lock(); });
  EXPECT_TRUE(g.try_lock()->poisoned());
}

TEST(SharedGuarded, OnlyAFailingWriterPoisons) {
  SharedGuarded<std::string> g("a");
  fail_while_holding(g, [](auto& x) { return x.read(); });
  EXPECT_FALSE(g.is_poisoned());
  fail_while_holding(g, [](auto& x) { return x.write(); });
  EXPECT_TRUE(g.is_poisoned());
  EXPECT_TRUE(g.read().poisoned());
  EXPECT_TRUE(g.write().poisoned());
}

TEST(SharedGuarded, ReadersShareTheLock) {
  SharedGuarded<int> g(5);
  auto first = g.read();
  auto second = g.read();  // would deadlock with an exclusive lock
  EXPECT_EQ(*first + *second, 10);
}
