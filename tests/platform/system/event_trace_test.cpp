#include "platform/system/event_trace.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <unistd.h>

#include "support/real_limit.hpp"
#include "support/temp_dir.hpp"

namespace {

using platform::EventTraceStandIn;

platform::TraceProperties block() {
  platform::TraceProperties p;
  p.bytes.assign(142, 0);
  return p;
}

// Each call gets a fresh property block that is dropped afterwards, so the tests see only the
// result and the handle.
std::uint32_t start(EventTraceStandIn& etw, std::string_view name, std::uint64_t& handle) {
  platform::TraceProperties p = block();
  return etw.start_trace(handle, name, p);
}

// The session is named in one of two ways: by its handle with an empty name, or by its name with a
// handle of zero.
std::uint32_t stop(EventTraceStandIn& etw, std::uint64_t handle, std::string_view name) {
  platform::TraceProperties p = block();
  return etw.control_trace(handle, name, p, platform::kEventTraceControlStop);
}

TEST(EventTraceStandIn, SessionNamesOutliveTheRunThatStartedThem) {
  test_support::TempDir dir;
  std::uint64_t handle = 0;
  {
    // Leaving this scope destroys the object without stopping its session, as a crash would, so
    // only the folder carries the name over.
    EventTraceStandIn crashed(dir.path());
    ASSERT_EQ(start(crashed, "S", handle), 0u);
    EXPECT_NE(handle, 0u);
  }
  EventTraceStandIn next(dir.path());
  std::uint64_t again = 0;
  EXPECT_EQ(start(next, "S", again), platform::kErrorAlreadyExists);
  EXPECT_EQ(again, 0u);
  // The handle belonged to the other run; only the name reaches its session.
  EXPECT_EQ(stop(next, handle, {}), platform::kErrorInvalidHandle);
  EXPECT_EQ(stop(next, 0, "S"), 0u);
  EXPECT_FALSE(next.session_exists("S"));
  // The result depends on how the session was named: an unknown name gives this code, an unknown
  // handle gives kErrorInvalidHandle.
  EXPECT_EQ(stop(next, 0, "S"), platform::kErrorWmiInstanceNotFound);
  EXPECT_EQ(start(next, "S", again), 0u);
  EXPECT_EQ(stop(next, again, {}), 0u);
  EXPECT_FALSE(next.session_exists("S"));
  EXPECT_EQ(stop(next, again, {}), platform::kErrorInvalidHandle);
}

TEST(EventTraceStandIn, RefusesNamesThatAreNoFileOfItsFolder) {
  test_support::TempDir dir;
  EventTraceStandIn etw(dir.path());
  // The empty name and "." would mean the folder itself, ".." its parent, and "a/b" something one
  // level deeper. Stopping refuses them with the same code as starting, not as sessions that were
  // not found.
  for (std::string_view name : {"", ".", "..", "a/b"}) {
    SCOPED_TRACE(name);
    std::uint64_t handle = 0;
    EXPECT_EQ(start(etw, name, handle), platform::kErrorInvalidParameter);
    EXPECT_EQ(stop(etw, 0, name), platform::kErrorInvalidParameter);
  }
}

TEST(EventTraceStandIn, FaultsAndRecordedCalls) {
  test_support::TempDir dir;
  EventTraceStandIn etw(dir.path());
  std::uint64_t handle = 0;
  etw.set_faults({.start_fails_with = 5});
  EXPECT_EQ(start(etw, "S", handle), 5u);
  EXPECT_FALSE(etw.session_exists("S"));
  // The new set replaces the old one, so the start works again and only enabling fails.
  etw.set_faults({.enable_fails_with = 5});
  ASSERT_EQ(start(etw, "S", handle), 0u);
  const platform::EnableParameters enable{.provider = {1, 2, 3, {}}, .control_code = 1, .level = 4};
  EXPECT_EQ(etw.enable_trace(handle, enable), 5u);
  etw.set_faults({});
  EXPECT_EQ(etw.enable_trace(handle, enable), 0u);
  EXPECT_EQ(etw.enable_trace(handle + 100, enable), platform::kErrorInvalidHandle);
  etw.set_faults({.open_fails = true});
  EXPECT_EQ(etw.open_trace({.logger_name = "S", .callback = [](const platform::EventRecord&) {}}),
            platform::kInvalidProcessTraceHandle);

  const auto calls = etw.calls();
  // Two starts, three enables and one open make six entries; the session_exists query adds none.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].call, "StartTrace");
  EXPECT_EQ(calls[0].result, 5u);
  EXPECT_EQ(calls[1].properties.bytes.size(), 142u);
  EXPECT_EQ(calls[2].call, "EnableTraceEx2");
  EXPECT_EQ(calls[2].enable, enable);
  EXPECT_EQ(calls[5].call, "OpenTrace");
}

TEST(EventTraceStandIn, ProcessingDeliversFedEventsUntilTheSessionStops) {
  test_support::TempDir dir;
  EventTraceStandIn etw(dir.path());
  std::uint64_t handle = 0;
  ASSERT_EQ(start(etw, "S", handle), 0u);
  // Nobody processes the session yet.
  EXPECT_FALSE(etw.feed("S", {.id = 1, .process_id = 0, .user_data = {}}, std::chrono::milliseconds(20)));

  // The main thread reads these lists only after joining the processing thread, so they need no
  // lock.
  struct Seen {
    std::vector<std::uint16_t> ids;
    std::vector<std::uint32_t> pids;
    std::vector<std::size_t> sizes;
  } seen;
  const platform::TraceLogFile log_file{
      .logger_name = "S",
      .process_trace_mode = platform::kProcessTraceModeRealTime | platform::kProcessTraceModeEventRecord,
      .callback =
          [](const platform::EventRecord& r) {
            // The lambda captures nothing, so that it can reach the lists only through the context
            // pointer set in log_file.
            auto* s = static_cast<Seen*>(r.user_context);
            s->ids.push_back(r.id);
            s->pids.push_back(r.process_id);
            s->sizes.push_back(r.user_data.size());
          },
      .context = &seen};
  EXPECT_EQ(etw.open_trace({.logger_name = "other", .callback = log_file.callback}),
            platform::kInvalidProcessTraceHandle);
  const std::uint64_t consumer = etw.open_trace(log_file);
  ASSERT_NE(consumer, platform::kInvalidProcessTraceHandle);
  std::atomic<bool> returned{false};
  // process_trace does not return while the session runs, so it needs a thread of its own.
  std::thread processing([&] {
    EXPECT_EQ(etw.process_trace(consumer), 0u);
    returned = true;
  });
  // The new thread may not have reached process_trace yet; the time limit gives it room to get
  // there.
  EXPECT_TRUE(etw.feed("S", {.id = 3006, .process_id = 42, .user_data = {1, 2, 3}}, test_support::kRealLimit));
  EXPECT_TRUE(etw.feed("S", {.id = 7, .process_id = 43, .user_data = {}}, test_support::kRealLimit));
  EXPECT_FALSE(returned);
  // Stopping the session is what lets process_trace return, so it has to come before the join,
  // which would otherwise wait forever.
  EXPECT_EQ(stop(etw, handle, {}), 0u);
  processing.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(etw.close_trace(consumer), 0u);
  EXPECT_EQ(etw.close_trace(consumer), platform::kErrorInvalidHandle);
  EXPECT_EQ(seen.ids, (std::vector<std::uint16_t>{3006, 7}));
  EXPECT_EQ(seen.pids, (std::vector<std::uint32_t>{42, 43}));
  EXPECT_EQ(seen.sizes, (std::vector<std::size_t>{3, 0}));
}

TEST(EventTraceStandIn, ImagePathsOfFakeProcessesAndCountedLookups) {
  test_support::TempDir dir;
  EventTraceStandIn etw(dir.path());
  etw.set_image_path(900001, R"(C:\G\GAME.EXE)");
  // An id set to nullopt acts as a process whose path cannot be read, unlike an id that was not
  // set, which is looked up among the real processes.
  etw.set_image_path(900002, std::nullopt);
  EXPECT_EQ(etw.image_path(900001), R"(C:\G\GAME.EXE)");
  EXPECT_EQ(etw.image_path(900001), R"(C:\G\GAME.EXE)");
  EXPECT_EQ(etw.image_path(900002), std::nullopt);
  // Other ids are real processes.
  EXPECT_TRUE(etw.image_path(static_cast<std::uint32_t>(::getpid())).has_value());
  EXPECT_EQ(etw.image_lookups(900001), 2);
  // A lookup that found no path counts as well.
  EXPECT_EQ(etw.image_lookups(900002), 1);
  EXPECT_EQ(etw.image_lookups(900003), 0);
}

TEST(TraceProperties, FieldsAreLittleEndian) {
  platform::TraceProperties p;
  // Writing four bytes at offset 4 of an empty block grows it to eight, with the gap filled by
  // zeros.
  p.set_field(4, 0x01020304);
  EXPECT_EQ(p.bytes, (std::vector<std::uint8_t>{0, 0, 0, 0, 4, 3, 2, 1}));
  EXPECT_EQ(p.field(4), 0x01020304u);
  // A read at 6 needs bytes 6 to 9 and the block ends at 7, so a field that only partly fits reads
  // as zero, not as the two bytes that are there.
  EXPECT_EQ(p.field(6), 0u);  // past the end
}

}  // namespace
