#pragma once
// An engine lock that counts how often it was asked for.
#include <atomic>

#include "desktop/engine_lock.hpp"

namespace fakes {

class RecordingEngineLock : public lib::EngineLock {
 public:
  std::atomic<int> taken{0};
  boost::asio::awaitable<Guard> lock_engine() override {
    ++taken;
    co_return co_await EngineLock::lock_engine();
  }
};

}  // namespace fakes
