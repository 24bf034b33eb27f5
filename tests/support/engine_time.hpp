#pragma once
// Engine time for the waits of code that meets a real process: a manual clock that moves by what
// each pause asks only once the test's gate says the real event it waits for has happened (the
// engine listens, the process has ended, its line came). A busy machine may slow the process down
// but can never let the clock run past it. A gate still shut after the real-time limit is the
// test's failure; the gate then stays open, so the code under test ends and the test with it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "desktop/engine/port_wait.hpp"
#include "platform/base/clock.hpp"
#include "platform/system/process.hpp"
#include "support/real_limit.hpp"

namespace test_support {

class EngineTime {
 public:
  using Gate = std::function<bool()>;
  using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

  explicit EngineTime(std::int64_t start_ms = 1'700'000'000'000)
      : shared_(std::make_shared<Shared>(std::make_shared<platform::ManualClock>(start_ms))) {}

  // What must hold before engine time moves, named for the failure when it never does. Without
  // one, every pause moves the clock at once: for what the test expects never to happen.
  void gate(std::string what, Gate holds) {
    std::lock_guard lock(shared_->mutex);
    shared_->what = std::move(what);
    shared_->gate = std::move(holds);
  }
  void open() { gate({}, {}); }

  const std::shared_ptr<platform::ManualClock>& clock() const { return shared_->clock; }
  std::int64_t monotonic_ms() const { return shared_->clock->monotonic_ms(); }

  // The pauses, callable from any thread; each outlives this object.
  Sleep sleep() const {
    return [shared = shared_](std::chrono::milliseconds by) -> boost::asio::awaitable<void> {
      Gate holds;
      std::string what;
      {
        std::lock_guard lock(shared->mutex);
        shared->asked.push_back(by);
        holds = shared->gate;
        what = shared->what;
      }
      const auto end = std::chrono::steady_clock::now() + kRealLimit;
      while (holds && !holds()) {
        if (std::chrono::steady_clock::now() >= end) {
          ADD_FAILURE() << "engine time waited " << kRealLimit.count() << " ms of real time for " << what;
          // From here on the clock runs freely, so the code under test ends soon.
          std::lock_guard lock(shared->mutex);
          shared->gate = {};
          break;
        }
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(5));
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
      shared->clock->advance_ms(by.count());
    };
  }

  // The pauses asked so far, in order.
  std::vector<std::chrono::milliseconds> asked() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->asked;
  }

 private:
  struct Shared {
    explicit Shared(std::shared_ptr<platform::ManualClock> c) : clock(std::move(c)) {}
    std::shared_ptr<platform::ManualClock> clock;
    mutable std::mutex mutex;
    Gate gate;
    std::string what;
    std::vector<std::chrono::milliseconds> asked;
  };
  std::shared_ptr<Shared> shared_;
};

// Gates for an engine's start.

// The process has ended: gone, or ended and waiting to be reaped.
inline bool process_ended(std::uint32_t pid) { return !platform::process_alive(pid); }

// The engine `pid` listens on every port by the machine's tables, or another program holds one:
// either way a port wait decides at its next look.
inline bool ports_settled(std::uint32_t pid, std::span<const std::uint16_t> ports) {
  return engine::port_held_by_other(ports, pid, engine::system_listener_table).owner != engine::PortOwner::undecided;
}

}  // namespace test_support
