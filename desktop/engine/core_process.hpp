#pragma once
// A running engine process as its starter and its session hold it, and the one-shot request that
// stops it; the spawner and the exit watcher are desktop/engine/engine_process.hpp.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "desktop/runtime/watched_flag.hpp"

namespace engine {

// A one-shot stop request: fired by `fire`, or by the destruction of the last CoreProcess that
// holds it (a dropped sender stops the engine too).
class StopRequest {
 public:
  ~StopRequest();
  void fire();
  // Calls `on_stop` once the request fires (at once when it has).
  void on_fire(std::function<void()> on_stop);

 private:
  std::mutex mutex_;
  bool fired_ = false;
  std::function<void()> on_stop_;
};

// A running engine as its starter holds it.
struct CoreProcess {
  std::optional<std::uint32_t> pid;
  std::shared_ptr<StopRequest> stop;
  std::shared_ptr<runtime::WatchedFlag> exited;  // true once the exit watcher saw the end
  std::uint64_t seq = 0;                       // the value of core_seq this spawn took
};

// Asks the exit watcher to end the engine; it reaps it and sets the exited flag.
void request_stop(const CoreProcess& core);

}  // namespace engine
