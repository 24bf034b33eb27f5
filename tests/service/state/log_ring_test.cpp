/*
 * Checks the log rings, which keep the newest 300 lines in memory beside a count of the lines ever
 * stored. A line is trimmed at its end and cut to 2000 characters, and a blank one is dropped
 * without being counted. Service lines get a prefix and go to both rings of the state, while
 * engine lines are pushed to one. The later tests poison a ring, write to one from several
 * threads, and compare the count with the lines when both are read in one call.
 */
#include "service/state/log_ring.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/state/service_state.hpp"

namespace {

using Lines = std::vector<std::string>;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// White space is judged by Unicode, not ASCII alone, and is removed only at the end. The limit
// counts characters, not bytes: ж takes two bytes in UTF-8, so 5000 bytes go in and 4000 are kept,
// with no letter split.
TEST(LogRing, LinesAreTrimmedAtTheEndAndCut) {
  struct Case {
    std::string_view name;
    std::string line;
    std::optional<std::string> stored;  // none: nothing added
  };
  const Case cases[] = {
      {"blanks only", "   ", std::nullopt},
      {"empty", "", std::nullopt},
      {"white space beyond ASCII only", "\u3000\u00a0\t", std::nullopt},
      {"carriage return left from CR LF", "x\r", "x"},
      {"leading blanks stay", "  x  ", "  x"},
      {"ideographic space at the end", "x\u3000", "x"},
      {"next line at the end", "x\u0085", "x"},
      {"inner white space stays", "a \r\n b", "a \r\n b"},
      {"2500 Cyrillic letters keep 2000 characters", repeat("ж", 2500), repeat("ж", 2000)},
      {"exactly 2000 characters", repeat("a", 2000), repeat("a", 2000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc_state::LogRing ring;
    svc_state::push_log_ring(ring, c.line);
    // A dropped line must not move the count, because readers use it to number the lines that are
    // held.
    EXPECT_EQ(ring.pushed.load(), c.stored ? 1u : 0u);
    EXPECT_EQ(svc_state::snapshot_log_ring(ring), c.stored ? Lines{*c.stored} : Lines{});
  }
}

TEST(LogRing, HoldsTheNewest300OldestFirst) {
  svc_state::LogRing ring;
  for (int i = 1; i <= 301; ++i) svc_state::push_log_ring(ring, "line " + std::to_string(i));
  const Lines held = svc_state::snapshot_log_ring(ring);
  ASSERT_EQ(held.size(), 300u);
  EXPECT_EQ(held.front(), "line 2");
  EXPECT_EQ(held.back(), "line 301");
  EXPECT_EQ(ring.pushed.load(), 301u);
  // A blank line changes nothing, not even the count.
  svc_state::push_log_ring(ring, " ");
  EXPECT_EQ(ring.pushed.load(), 301u);
  EXPECT_EQ(svc_state::snapshot_log_ring(ring).front(), "line 2");
}

TEST(LogRing, ServiceLinesGoToBothRingsEngineLinesToOne) {
  svc_state::ServiceState state;
  svc_state::log_line(state, "kill switch off");
  svc_state::push_log_ring(state.lines, "+0300 2026-12-15 INFO inbound/tun[tun-in]: started");
  EXPECT_EQ(svc_state::snapshot_log_ring(state.lines),
            (Lines{"[service] kill switch off", "+0300 2026-12-15 INFO inbound/tun[tun-in]: started"}));
  EXPECT_EQ(svc_state::snapshot_log_ring(state.events), Lines{"[service] kill switch off"});
  EXPECT_EQ(state.lines.pushed.load(), 2u);
  EXPECT_EQ(state.events.pushed.load(), 1u);

  // A thread without the state logs the same way through the rings' function.
  const svc_state::LogFn log = svc_state::ring_logger(state.lines, state.events);
  log("hyper-v rules added  ");
  EXPECT_EQ(svc_state::snapshot_log_ring(state.events).back(), "[service] hyper-v rules added");
  EXPECT_EQ(svc_state::snapshot_log_ring(state.lines).back(), "[service] hyper-v rules added");
  // The prefix alone is never blank, so an empty service line is still recorded.
  svc_state::log_line(state, "");
  // The blank after the prefix is trimmed like any other at the end of a line.
  EXPECT_EQ(svc_state::snapshot_log_ring(state.events).back(), "[service]");
}

TEST(LogRing, PoisonedRingDropsLinesAndSnapshotsEmpty) {
  svc_state::LogRing ring;
  svc_state::push_log_ring(ring, "before");
  try {
    // The guard is destroyed while the exception unwinds, and that is what poisons the lock.
    auto held = ring.lines.lock();
    throw std::runtime_error("failed while holding the ring");
  } catch (const std::runtime_error&) {}
  ASSERT_TRUE(ring.lines.is_poisoned());
  // Once the ring is poisoned, a push neither stores nor counts and a snapshot is empty, although
  // "before" went in. Neither call throws, so logging cannot bring its caller down.
  svc_state::push_log_ring(ring, "after");
  EXPECT_EQ(ring.pushed.load(), 1u);
  EXPECT_TRUE(svc_state::snapshot_log_ring(ring).empty());
}

TEST(LogRing, ConcurrentPushesAreAllCounted) {
  svc_state::LogRing ring;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&ring, t] {
      for (int i = 0; i < 500; ++i) svc_state::push_log_ring(ring, "writer " + std::to_string(t));
    });
  for (auto& w : writers) w.join();
  // Four writers with 500 lines each. Joining them first makes the total final before it is read.
  EXPECT_EQ(ring.pushed.load(), 2000u);
  EXPECT_EQ(svc_state::snapshot_log_ring(ring).size(), 300u);
}

// Each line names its own number, so the newest held line must be the one the count names.
TEST(LogRing, CountedSnapshotAgreesWithItsLinesWhileLinesArrive) {
  svc_state::LogRing ring;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) svc_state::push_log_ring(ring, std::to_string(i));
    done.store(true);
  });
  int checked = 0;
  int disagreed = 0;
  // The second condition keeps the loop going until one snapshot with lines was compared, even if
  // the writer finishes first.
  while (!done.load() || checked == 0) {
    const svc_state::CountedLines seen = svc_state::counted_snapshot_log_ring(ring);
    // Before the first push there is no last line to read, and the count less one would wrap
    // around.
    if (seen.lines.empty()) continue;
    // Lines are numbered from 0, so after n pushes the newest is n - 1: a count of 5 goes with
    // line "4". A push landing between reading the count and reading the lines would break this.
    if (seen.lines.back() != std::to_string(seen.pushed - 1)) ++disagreed;
    ++checked;
  }
  writer.join();
  // Checked only after the join, because leaving the test with the thread still joinable would end
  // the whole program.
  EXPECT_EQ(disagreed, 0) << "of " << checked;
  const svc_state::CountedLines last = svc_state::counted_snapshot_log_ring(ring);
  EXPECT_EQ(last.pushed, 20000u);
  EXPECT_EQ(last.lines.size(), 300u);
}

TEST(ServiceState, Defaults) {
  svc_state::ServiceState state;
  EXPECT_EQ(state.client_grace, std::chrono::seconds(15));
  EXPECT_FALSE(state.stopping.load());
  // Starts at 1, while the other counters here start at 0.
  EXPECT_EQ(state.next_connection.load(), 1u);
  EXPECT_EQ(state.kill_switch_epoch.load(), 0u);
  EXPECT_FALSE(state.rules_lost_reported.load());
  EXPECT_FALSE(state.engine_digest.has_value());
  EXPECT_EQ(state.lines.pushed.load(), 0u);
  EXPECT_EQ(state.events.pushed.load(), 0u);
}

}  // namespace
