#pragma once
// When this process started: noted once at entry, read by whatever reports the program's uptime.
// The program keeps one for its whole run; tests make their own.
#include <atomic>
#include <cstdint>
#include <optional>

namespace runtime {

class StartTime {
 public:
  // The process start time in Unix milliseconds (0 for times before 1970); none before entry
  // noted it.
  std::optional<std::int64_t> started_at() const;
  // Notes it; false when it was noted already (the first time stays).
  bool set_started_at(std::int64_t unix_ms);

 private:
  // -1 while unset.
  std::atomic<std::int64_t> value_{-1};
};

}  // namespace runtime
