#pragma once
// An engine lock that counts how often it was asked for.
#include <atomic>

#include "desktop/state/engine_lock.hpp"

namespace fakes {

class RecordingEngineLock : public state::EngineLock {
 public:
  std::atomic<int> taken{0};
  boost::asio::awaitable<Guard> lock_engine() override {
    ++taken;
    // Made apart from the co_await: g++ 12 mishandles temporaries with destructors inside one.
    auto locking = EngineLock::lock_engine();
    co_return co_await std::move(locking);
  }
};

}  // namespace fakes
