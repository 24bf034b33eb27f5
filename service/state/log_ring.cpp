/*
 * Keeps bounded in-memory logs: a line is trimmed, cut and appended under its ring's own lock, and
 * readers receive copies they can use without it.
 */
#include "service/state/log_ring.hpp"

#include "core/base/text.hpp"

namespace svc_state {

void push_log_ring(LogRing& ring, std::string_view line) {
  const std::string_view kept = text::take_chars(text::trim_end(line), kLogLineChars);
  if (kept.empty()) return;
  std::string copy(kept);  // the one allocation, made before the lock is taken
  auto held = ring.lines.lock();
  if (held.poisoned()) return;
  // With 300 lines held, one leaves before one joins, so the limit is never exceeded.
  if (held->size() >= kLogRingLines) held->pop_front();
  held->push_back(std::move(copy));
  // Raised under the lock, so a counted snapshot cannot see the line without its count.
  ring.pushed.fetch_add(1);
}

std::vector<std::string> snapshot_log_ring(LogRing& ring) {
  auto held = ring.lines.lock();
  if (held.poisoned()) return {};
  return {held->begin(), held->end()};
}

CountedLines counted_snapshot_log_ring(LogRing& ring) {
  auto held = ring.lines.lock();
  if (held.poisoned()) return {.lines = {}, .pushed = ring.pushed.load()};
  return {.lines = {held->begin(), held->end()}, .pushed = ring.pushed.load()};
}

void log_to_rings(LogRing& lines, LogRing& events, std::string_view text) {
  std::string line;
  // The prefix is 10 characters long, so both appends fit the one reservation.
  line.reserve(10 + text.size());
  line.append("[service] ").append(text);
  push_log_ring(lines, line);
  push_log_ring(events, line);
}

LogFn ring_logger(LogRing& lines, LogRing& events) {
  return [&lines, &events](std::string_view text) { log_to_rings(lines, events, text); };
}

}  // namespace svc_state
