#pragma once
// When this process started: set once at entry, read by whatever reports the program's uptime.
#include <cstdint>
#include <optional>

namespace lib {

// The process start time in Unix milliseconds (0 for times before 1970), set once at entry; none
// before that.
std::optional<std::int64_t> started_at();
// Sets it; false when it was set already (the first time stays).
bool set_started_at(std::int64_t unix_ms);

}  // namespace lib
