#pragma once
// The log file's flush timer: a task that writes the buffered lines once they have waited the
// flush interval, so a crash loses at most that interval's lines even while nothing else is
// logged.
#include <memory>

#include "desktop/runtime/runtime.hpp"
#include "desktop/state/app_state.hpp"

namespace state {

// Runs until the runtime stops: every flush interval, flush_log_if_due.
runtime::Task<void> flush_log_periodically(std::shared_ptr<RuntimeState> runtime);

}  // namespace state
