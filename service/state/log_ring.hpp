#pragma once
// The service's two in-memory logs. It writes no log file: the desktop program fetches both rings
// with the `logs` request. `lines` takes every line, engine output included; `events` only the
// service's own.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/guarded.hpp"

namespace svc_state {

inline constexpr std::size_t kLogRingLines = 300;
inline constexpr std::size_t kLogLineChars = 2000;

// Oldest line first. The lock is held only for one append or one copy and is taken inside every
// other lock of the service, so it is always the innermost.
struct LogRing {
  guarded::Guarded<std::deque<std::string>> lines;
  std::atomic<std::uint64_t> pushed{0};  // lines ever added; read without the lock
};

// Trailing Unicode white space goes, a line left empty is dropped, the rest is cut to its first
// 2000 characters; at 300 lines the oldest leaves. A ring whose lock is poisoned drops the line.
void push_log_ring(LogRing& ring, std::string_view line);

// Copies of the held lines, oldest first; empty when the lock is poisoned.
std::vector<std::string> snapshot_log_ring(LogRing& ring);

// The held lines with the count of lines ever added, both under the one lock: the last
// `pushed - p` of them (or all) are exactly the lines added since the count was `p`.
struct CountedLines {
  std::vector<std::string> lines;
  std::uint64_t pushed = 0;
};
CountedLines counted_snapshot_log_ring(LogRing& ring);

// "[service] " and the text, into `lines` and then into `events`.
void log_to_rings(LogRing& lines, LogRing& events, std::string_view text);

// The same logging for a thread that does not hold the state: it keeps references to both rings,
// which must outlive it.
using LogFn = std::function<void(std::string_view)>;
LogFn ring_logger(LogRing& lines, LogRing& events);

}  // namespace svc_state
