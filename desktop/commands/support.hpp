#pragma once
// What the command layer reads of the support side: the log ring as a list, and the slot that
// keeps the path of the support report saved last in this run.
#include <optional>
#include <string>
#include <vector>

#include "core/base/guarded.hpp"
#include "desktop/state/app_state.hpp"

namespace support {

// The entries, oldest first, copied under the ring's lock; empty when the lock is poisoned.
std::vector<state::LogEntry> copy_log_entries(guarded::Guarded<state::LogRing>& ring);

// The path of the last saved report: empty at start, filled by the report's save.
struct ReportSlot {
  guarded::Guarded<std::optional<std::string>> path;
};

// The slot under its lock; the guard tells whether an earlier holder failed.
inline auto lock_last_report_path(ReportSlot& slot) { return slot.path.lock(); }

}  // namespace support
