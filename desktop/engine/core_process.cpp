/*
 * Runs the registered stop callback at most once, whichever of registration and firing comes
 * first.
 */
#include "desktop/engine/core_process.hpp"

#include <utility>

namespace engine {

StopRequest::~StopRequest() { fire(); }

void StopRequest::fire() {
  std::function<void()> call;
  {
    std::lock_guard lock(mutex_);
    if (fired_) return;
    fired_ = true;
    call = std::move(on_stop_);
  }
  // Called outside the lock, so the callback may call fire again without deadlock.
  if (call) call();
}

void StopRequest::on_fire(std::function<void()> on_stop) {
  {
    std::lock_guard lock(mutex_);
    if (!fired_) {
      on_stop_ = std::move(on_stop);
      return;
    }
  }
  on_stop();
}

void request_stop(const CoreProcess& core) {
  if (core.stop) core.stop->fire();
}

}  // namespace engine
