/*
 * Holds a write-once timestamp in one atomic.
 */
#include "desktop/runtime/start_time.hpp"

namespace runtime {

std::optional<std::int64_t> StartTime::started_at() const {
  const auto value = value_.load();
  if (value < 0) return std::nullopt;
  return value;
}

bool StartTime::set_started_at(std::int64_t unix_ms) {
  std::int64_t unset = -1;
  // Clamped because -5 stored as is would read back as unset.
  return value_.compare_exchange_strong(unset, unix_ms < 0 ? 0 : unix_ms);
}

}  // namespace runtime
