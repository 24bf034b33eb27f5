/*
 * fn hands out a callable that appends to a shared list, and calls reads that list back as a copy
 * under the same mutex.
 */
#pragma once
// A system-proxy reclaim that records each call (run folder, force).
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "desktop/engine/proxy_reclaim.hpp"

namespace fakes {

class RecordingReclaim {
 public:
  using Call = std::pair<std::filesystem::path, bool>;

  engine::ReclaimSystemProxy fn() {
    // Captures the shared_ptr by value, so the callable may outlive this object and all callables
    // from it fill one list.
    return [calls = calls_](const std::filesystem::path& run, bool force) {
      std::lock_guard lock(calls->mutex);
      calls->list.emplace_back(run, force);
    };
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(calls_->mutex);
    return calls_->list;
  }

 private:
  struct Calls {
    std::mutex mutex;
    std::vector<Call> list;
  };
  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
};

}  // namespace fakes
