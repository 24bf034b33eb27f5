/*
 * Copies the log ring under its lock, so callers can read entries without holding it.
 */
#include "desktop/commands/support.hpp"

namespace support {

std::vector<state::LogEntry> copy_log_entries(guarded::Guarded<state::LogRing>& ring) {
  auto entries = ring.lock();
  if (entries.poisoned()) return {};
  return {entries->begin(), entries->end()};
}

}  // namespace support
