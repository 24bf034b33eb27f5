/*
 * Follows a log line from the call to each place it is kept: the buffered file, the ring in memory
 * and, while the window is visible, an event to the interface. The text is redacted before it
 * reaches them, and a failure in one place must not stop the others. The file part covers opening
 * and adopting files with the old name, rotation at one mebibyte, and when the buffer goes to
 * disk: when it is full or due, at rotation, on a flush, or when its owner goes away. Faults are
 * injected through FaultyFiles and time is moved by hand, so most tests are exact to the byte and
 * the millisecond.
 */
#include "desktop/state/log_sink.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/base/json/json.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/log_flush.hpp"
#include "fakes/faulty_files.hpp"
#include "platform/base/files.hpp"
#include "support/app_handle.hpp"
#include "support/eventually.hpp"
#include "support/poison.hpp"
#include "support/temp_dir.hpp"

namespace {

// Equals 2023-11-14 22:13:20.123 UTC, the stamp that the expected lines below spell out.
constexpr std::int64_t kNow = 1'700'000'000'123;

struct LogSinkFixture : ::testing::Test {
  test_support::TempDir dir;
  std::shared_ptr<fakes::FaultyFiles> files = std::make_shared<fakes::FaultyFiles>();
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(kNow);
  state::RuntimeState runtime{clock};
  fakes::RecordingAppHandle& handle = tests::shared_app_handle();

  // The handle is shared between tests, so events and a refusal left behind by an earlier one have
  // to be cleared here.
  LogSinkFixture() {
    handle.clear();
    handle.refuse_with.reset();
  }

  std::filesystem::path logs() const { return dir / "logs"; }
  std::filesystem::path log_path(unsigned n) const { return state::log_file_path(logs(), "q58", n); }

  // Takes the parent folder; open_log itself adds the "logs" part that logs() expects.
  void open() { state::open_log(runtime, dir.path(), files); }

  // Writes with a plain stream and not through files, so that preparing a test neither meets an
  // injected fault nor adds to the recorded steps.
  void put(const std::filesystem::path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // The file as the log leaves it once its buffer is written.
  std::string disk(const std::filesystem::path& p) {
    state::flush_log(runtime);
    // A file that can't be read gives "<missing>", which keeps it apart from one that exists but
    // is empty.
    return files->read_file(p).value_or("<missing>");
  }

  // The open file record; the test fails when the slot is empty.
  state::LogFile& log_file() {
    // The lock is released on return while the reference lives on, so use the result only when no
    // other thread is logging and nothing replaces the slot.
    auto slot = runtime.log_file.lock();
    if (!slot->has_value()) throw std::logic_error("no log file");
    return **slot;
  }
  bool slot_empty() { return !runtime.log_file.lock()->has_value(); }

  std::vector<std::string> ring_texts() {
    std::vector<std::string> out;
    for (const state::LogEntry& e : *runtime.log_ring.lock()) out.push_back(e.text);
    return out;
  }
  // Keeps only the "log" events, since the shared handle may record others too.
  std::vector<std::string> log_events() {
    std::vector<std::string> out;
    for (const auto& e : handle.events()) {
      if (e.name == "log") out.push_back(e.payload);
    }
    return out;
  }
};

std::string entry_json(const state::LogEntry& entry) {
  json::Writer out;
  state::serialize_log_entry(out, entry);
  return out.take();
}

}  // namespace

TEST_F(LogSinkFixture, OneLineReachesFileRingAndEvent) {
  open();
  runtime.window_visible = true;
  state::log_app_line(runtime, "hi");

  EXPECT_EQ(disk(log_path(0)), "2023-11-14 22:13:20.123Z [app] hi\n");
  const auto ring = runtime.log_ring.lock();
  ASSERT_EQ(ring->size(), 1u);
  EXPECT_EQ(entry_json(ring->front()), R"({"ts":1700000000123,"source":"app","text":"hi"})");
  // The event carries the same JSON text as the serialized ring entry.
  EXPECT_EQ(log_events(), std::vector<std::string>{R"({"ts":1700000000123,"source":"app","text":"hi"})"});
}

TEST_F(LogSinkFixture, FileLinesCarryTheSourceAndTheTextUnescaped) {
  open();
  state::append_log_line(runtime, "xray", "started");
  clock->advance_ms(1'000);
  // A text with a line break spans two lines of the file.
  state::append_log_line(runtime, "app", "first\nsecond");
  EXPECT_EQ(disk(log_path(0)),
            "2023-11-14 22:13:20.123Z [xray] started\n"
            "2023-11-14 22:13:21.123Z [app] first\nsecond\n");
  // The count covers stamp, source and line break as well as the text, so it equals the length of
  // the file.
  EXPECT_EQ(log_file().bytes, disk(log_path(0)).size());
}

// The three places must agree on the redacted text, so redaction has to come before the line is
// handed to them. Only the secret parts are replaced; the key, the scheme and the host stay
// readable.
TEST_F(LogSinkFixture, SecretsAreRedactedInEveryStore) {
  open();
  runtime.window_visible = true;
  state::log_app_line(runtime, "connect password=hunter2 to vless://0f1e2d3c@host");

  const std::string redacted = "connect password=<hidden> to vless://<hidden>@host";
  EXPECT_EQ(disk(log_path(0)), "2023-11-14 22:13:20.123Z [app] " + redacted + "\n");
  EXPECT_EQ(ring_texts(), std::vector<std::string>{redacted});
  const auto events = log_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(json::Value::parse(events[0])["text"], redacted);
}

TEST_F(LogSinkFixture, HiddenWindowSendsNoEventsButKeepsFileAndRing) {
  open();
  state::log_app_line(runtime, "one");
  state::log_app_line(runtime, "two");
  EXPECT_TRUE(log_events().empty());
  EXPECT_EQ(ring_texts(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(disk(log_path(0)), "2023-11-14 22:13:20.123Z [app] one\n2023-11-14 22:13:20.123Z [app] two\n");

  runtime.window_visible = true;
  state::log_app_line(runtime, "three");
  // Only "three" is sent: lines logged while the window was hidden are not sent later.
  EXPECT_EQ(log_events().size(), 1u);
}

// The event is refused, yet the same line must still be in the ring and in the file.
TEST_F(LogSinkFixture, RefusedEventDoesNotStopLogging) {
  open();
  runtime.window_visible = true;
  handle.refuse_with = "window gone";
  state::log_app_line(runtime, "hi");
  handle.refuse_with.reset();
  EXPECT_EQ(ring_texts(), std::vector<std::string>{"hi"});
  EXPECT_EQ(disk(log_path(0)), "2023-11-14 22:13:20.123Z [app] hi\n");
}

TEST_F(LogSinkFixture, RingKeepsTheLatestThousand) {
  for (int i = 1; i <= 1001; ++i) state::log_app_line(runtime, std::to_string(i));
  const auto texts = ring_texts();
  ASSERT_EQ(texts.size(), 1000u);
  EXPECT_EQ(texts.front(), "2");
  EXPECT_EQ(texts.back(), "1001");
  // The storage made at creation is all it ever uses.
  EXPECT_EQ(runtime.log_ring.lock()->capacity(), state::kLogRingCapacity);
}

// The limit is 1'048'576 bytes and may be reached but not passed: 1'048'000 + 576 fits, while
// 1'048'000 + 577 rotates and the new file starts with those 577 bytes. An empty line adds
// nothing, so even a full file takes it without rotating.
TEST_F(LogSinkFixture, RotatesOnlyWhenTheLineWouldPassOneMebibyte) {
  struct Case {
    std::string_view name;
    std::uint64_t bytes_before;
    std::size_t line_length;
    bool rotates;
    std::uint64_t bytes_after;
  } cases[] = {
      {"fills the file exactly", 1'048'000, 576, false, 1'048'576},
      {"one byte over", 1'048'000, 577, true, 577},
      // Written whole into a fresh file; the next line rotates again.
      {"a line larger than the limit", 0, 1'048'577, true, 1'048'577},
      {"an empty line into a full file", 1'048'576, 0, false, 1'048'576},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's record still has its file open; POSIX lets the folder be removed anyway,
    // and open() then puts a new record in the slot.
    std::filesystem::remove_all(logs());
    put(log_path(0), "old\n");
    open();
    // Set by hand so that no mebibyte has to be written. The file really holds the four bytes of
    // "old\n", which shows that rotation goes by this count and not by the length on disk.
    log_file().bytes = c.bytes_before;
    const std::string line(c.line_length, 'x');
    // This function takes a finished line and adds neither a stamp nor a line break, so the byte
    // counts are exact.
    state::append_to_log_file(log_file(), line);

    EXPECT_EQ(log_file().bytes, c.bytes_after);
    if (c.rotates) {
      EXPECT_EQ(disk(log_path(1)), "old\n");
      EXPECT_EQ(disk(log_path(0)), line);
    } else {
      EXPECT_FALSE(std::filesystem::exists(log_path(1)));
      EXPECT_EQ(disk(log_path(0)), "old\n" + line);
    }
  }
}

// The files have to be moved from the highest number down: moving 0 to 1 first would overwrite
// "one" before it got to 2. The former generation 2 is the one that is lost.
TEST_F(LogSinkFixture, RotationShiftsEveryGenerationAndDropsTheOldest) {
  put(log_path(0), "zero\n");
  put(log_path(1), "one\n");
  put(log_path(2), "two\n");
  open();
  // With the count at the limit, any line that isn't empty starts a rotation.
  log_file().bytes = state::kLogFileLimit;
  state::log_app_line(runtime, "next");

  EXPECT_EQ(disk(log_path(2)), "one\n");
  EXPECT_EQ(disk(log_path(1)), "zero\n");
  EXPECT_EQ(disk(log_path(0)), "2023-11-14 22:13:20.123Z [app] next\n");
  EXPECT_EQ(log_file().bytes, disk(log_path(0)).size());
}

TEST_F(LogSinkFixture, HeldFileThatCannotBeMovedGoesOnGrowing) {
  put(log_path(0), "zero\n");
  open();
  files->fail_rename = std::make_error_code(std::errc::permission_denied);
  // Limits the fault to the current file, so it is the move from generation 0 to 1 that fails.
  files->fail_rename_of = "q58.log";
  log_file().bytes = state::kLogFileLimit;

  state::append_to_log_file(log_file(), "a\n");
  // The count starts again from 0 although the file still holds "zero\n", so it is 2 after "a\n"
  // and 4 after "b\n". Rotation is thus not tried again at every line, and the file may grow by
  // another full limit before the next attempt.
  EXPECT_EQ(log_file().bytes, 2u);
  state::append_to_log_file(log_file(), "b\n");
  EXPECT_EQ(log_file().bytes, 4u);
  EXPECT_EQ(disk(log_path(0)), "zero\na\nb\n");
  EXPECT_FALSE(std::filesystem::exists(log_path(1)));
  // Reopened for appending, not emptied.
  const auto steps = files->steps();
  EXPECT_NE(std::find(steps.begin(), steps.end(), "append q58.log"), steps.end());
  EXPECT_EQ(std::find(steps.begin(), steps.end(), "append-new q58.log"), steps.end());
}

// Rotation moves the full file away and then can't open a new one. The record stays in its slot
// with its folder but without a descriptor, and later lines skip the file.
TEST_F(LogSinkFixture, FailedReopenClosesTheFileForGood) {
  open();
  log_file().bytes = state::kLogFileLimit;
  files->fail_open = std::make_error_code(std::errc::permission_denied);
  state::log_app_line(runtime, "lost");
  // The fault is lifted before the second line, so the file still missing afterwards shows that
  // logging doesn't try to open it again.
  files->fail_open.reset();
  state::log_app_line(runtime, "also not written");

  EXPECT_FALSE(log_file().fd.has_value());
  EXPECT_EQ(log_file().bytes, 0u);
  EXPECT_EQ(log_file().dir, logs());
  EXPECT_FALSE(std::filesystem::exists(log_path(0)));
  // The ring still carries both lines.
  EXPECT_EQ(ring_texts(), (std::vector<std::string>{"lost", "also not written"}));
}

TEST_F(LogSinkFixture, FailedWriteLosesTheLineAndKeepsTheCount) {
  open();
  state::log_app_line(runtime, "kept");
  // Writes "kept" out before the fault is set; otherwise both lines would share one buffer and be
  // lost together.
  state::flush_log(runtime);
  const std::uint64_t before = log_file().bytes;
  files->fail_write = std::make_error_code(std::errc::no_space_on_device);
  state::log_app_line(runtime, "lost");
  state::flush_log(runtime);
  files->fail_write.reset();

  // The failed line must not stay in the count, or rotation would come too early for what is on
  // disk.
  EXPECT_EQ(log_file().bytes, before);
  // disk() flushes once more, now without the fault, so a lost line that was still waiting in the
  // buffer would appear here.
  EXPECT_EQ(disk(log_path(0)), "2023-11-14 22:13:20.123Z [app] kept\n");
  EXPECT_EQ(ring_texts(), (std::vector<std::string>{"kept", "lost"}));
}

TEST_F(LogSinkFixture, PoisonedLockSkipsOnlyItsStore) {
  open();
  test_support::fail_while_holding(runtime.log_file);
  state::log_app_line(runtime, "ring only");
  // The file was created by open() but stays empty: neither the line nor the flush gets past the
  // poisoned lock.
  EXPECT_EQ(disk(log_path(0)), "");
  EXPECT_EQ(ring_texts(), std::vector<std::string>{"ring only"});

  // A second state has locks of its own, so its file lock works while its ring lock is the
  // poisoned one.
  state::RuntimeState other{clock};
  state::open_log(other, dir.path(), files);
  test_support::fail_while_holding(other.log_ring);
  state::log_app_line(other, "file only");
  state::flush_log(other);
  EXPECT_EQ(disk(log_path(0)), "2023-11-14 22:13:20.123Z [app] file only\n");
  EXPECT_TRUE(other.log_ring.lock()->empty());
}

// Each generation is moved on its own. The first can't move because its new name is taken, and
// that must neither overwrite the newer file nor keep the second from moving.
TEST_F(LogSinkFixture, OpenMovesTheOldGenerationsToFreeNames) {
  put(state::log_file_path(logs(), "tarvel", 0), "old current\n");
  put(state::log_file_path(logs(), "tarvel", 1), "old first\n");
  put(log_path(1), "new first\n");  // taken: the old file stays where it is
  put(state::log_file_path(logs(), "tarvel", 2), "old second\n");
  open();

  EXPECT_EQ(disk(log_path(0)), "old current\n");
  EXPECT_EQ(disk(log_path(1)), "new first\n");
  EXPECT_EQ(disk(log_path(2)), "old second\n");
  EXPECT_FALSE(std::filesystem::exists(state::log_file_path(logs(), "tarvel", 0)));
  EXPECT_EQ(disk(state::log_file_path(logs(), "tarvel", 1)), "old first\n");
  EXPECT_FALSE(std::filesystem::exists(state::log_file_path(logs(), "tarvel", 2)));
  // The count starts at the length of the moved file, and lines are appended to it.
  EXPECT_EQ(log_file().bytes, 12u);
  state::log_app_line(runtime, "hi");
  EXPECT_EQ(disk(log_path(0)), "old current\n2023-11-14 22:13:20.123Z [app] hi\n");
}

TEST_F(LogSinkFixture, OpenMakesTheFolderAndAnOwnerOnlyFile) {
  open();
  ASSERT_FALSE(slot_empty());
  EXPECT_EQ(log_file().bytes, 0u);
  // The word struct is needed because the function stat hides the type of the same name.
  struct stat info{};
  ASSERT_EQ(::stat(log_path(0).c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions, which must be read and write for
  // the owner and nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A failure to make the folder and a failure to open the file end alike: open_log returns normally
// and leaves the slot empty, and logging goes on without a file.
TEST_F(LogSinkFixture, WithoutAFileOnlyTheRingAndEventsCarryTheLog) {
  struct Case {
    std::string_view name;
    std::optional<std::error_code> fail_create_directories, fail_open;
  } cases[] = {
      {"folder cannot be made", std::make_error_code(std::errc::permission_denied), std::nullopt},
      {"file cannot be opened", std::nullopt, std::make_error_code(std::errc::permission_denied)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state::RuntimeState fresh{clock};
    files->fail_create_directories = c.fail_create_directories;
    files->fail_open = c.fail_open;
    state::open_log(fresh, dir.path(), files);
    files->fail_create_directories.reset();
    files->fail_open.reset();

    EXPECT_FALSE(fresh.log_file.lock()->has_value());
    fresh.window_visible = true;
    // The handle still holds the previous case's event, which would make the count 2.
    handle.clear();
    state::log_app_line(fresh, "hi");
    EXPECT_EQ(fresh.log_ring.lock()->size(), 1u);
    EXPECT_EQ(log_events().size(), 1u);
  }
}

// The clock stands still, so every line must begin with the same stamp; a line cut apart by
// another thread would break that or change the count. The 800 lines fit in the ring's 1000
// places, and at under 50 bytes each they stay far below the rotation limit.
TEST_F(LogSinkFixture, LinesFromManyThreadsStayWhole) {
  open();
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kLines; ++i) state::append_log_line(runtime, "app", fmt::format("thread {} line {}", t, i));
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(ring_texts().size(), std::size_t{kThreads * kLines});
  std::istringstream file(disk(log_path(0)));
  int count = 0;
  for (std::string line; std::getline(file, line); ++count) {
    EXPECT_TRUE(line.starts_with("2023-11-14 22:13:20.123Z [app] thread ")) << line;
  }
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_EQ(log_file().bytes, disk(log_path(0)).size());
}

// Each case ends the log in a different way, and both lines must then be on disk. The state is
// held by a unique_ptr so that a case can destroy it in the middle of the test.
TEST_F(LogSinkFixture, ALineWrittenJustBeforeExitIsInTheFile) {
  struct Case {
    std::string_view name;
    void (*exit)(std::unique_ptr<state::RuntimeState>& runtime);
  } cases[] = {
      {"the exit path flushes", [](auto& runtime) { state::flush_log(*runtime); }},
      {"the state is destroyed", [](auto& runtime) { runtime.reset(); }},
      {"the file record is replaced", [](auto& runtime) { runtime->log_file.lock()->reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(logs());
    auto app = std::make_unique<state::RuntimeState>(clock);
    state::open_log(*app, dir.path(), files);
    state::log_app_line(*app, "first");
    state::log_app_line(*app, "last words");
    c.exit(app);
    // Read directly, because disk() would flush the fixture's own state and has no part in this
    // one; the state may also be gone by now.
    EXPECT_EQ(files->read_file(log_path(0)).value_or("<missing>"),
              "2023-11-14 22:13:20.123Z [app] first\n2023-11-14 22:13:20.123Z [app] last words\n");
  }
}

// Two rules send the buffer to disk: no room for the next line, and an oldest line that has waited
// for the whole interval. The clock doesn't move in the first part, so only the size rule can act
// there.
TEST_F(LogSinkFixture, BufferIsWrittenWhenFullOrWhenItsOldestLineIsDue) {
  open();
  // Reads without flushing, unlike disk(), which would hide what is still waiting in the buffer.
  const auto on_disk = [this] { return files->read_file(log_path(0)).value_or("<missing>"); };
  const std::string line_text(99, 'x');
  // The stamp, the source, the spaces and the line break take 32 bytes, so with 99 letters each
  // line has 131.
  const std::size_t line_length = std::string_view("2023-11-14 22:13:20.123Z [app] \n").size() + line_text.size();

  // Full: the line that would overfill the buffer writes what came before it.
  const std::size_t fit = state::kLogBufferLimit / line_length;
  for (std::size_t i = 0; i < fit; ++i) state::log_app_line(runtime, line_text);
  EXPECT_EQ(on_disk(), "");
  state::log_app_line(runtime, line_text);
  // The line that caused the write isn't on disk yet; it waits in the emptied buffer until the
  // flush below.
  EXPECT_EQ(on_disk().size(), fit * line_length);
  state::flush_log(runtime);

  // Due: a later line, or the timer's check, writes once the oldest line has waited the interval.
  state::log_app_line(runtime, "a");
  clock->advance_ms(state::kLogFlushIntervalMs - 1);
  // The wait is counted from "a", the oldest line, so "b" doesn't start it anew.
  state::log_app_line(runtime, "b");
  state::flush_log_if_due(runtime);
  // One millisecond short of the interval, neither the new line nor the check may write, so the
  // file still has its fit + 1 lines.
  EXPECT_EQ(on_disk().size(), (fit + 1) * line_length);
  clock->advance_ms(1);
  state::flush_log_if_due(runtime);
  const std::string written = on_disk();
  // "a" is due at exactly the interval, and the whole buffer goes out with it. The stamp of "b" is
  // 999 ms after 20.123, which is 21.122.
  EXPECT_TRUE(written.ends_with("[app] a\n2023-11-14 22:13:21.122Z [app] b\n")) << written;

  state::log_app_line(runtime, "c");
  clock->advance_ms(state::kLogFlushIntervalMs);
  // No check is called this time: "d" arrives when "c" is due, and that alone writes both.
  state::log_app_line(runtime, "d");
  EXPECT_TRUE(on_disk().ends_with("[app] c\n2023-11-14 22:13:22.123Z [app] d\n"));
  EXPECT_EQ(log_file().bytes, on_disk().size());
}

// The buffer has to reach the old file before it is renamed; otherwise "before" would end up in
// the new file, after its rotation.
TEST_F(LogSinkFixture, RotationWritesTheBufferIntoTheOldFile) {
  open();
  state::log_app_line(runtime, "before");
  log_file().bytes = state::kLogFileLimit;
  state::log_app_line(runtime, "after");
  // Read without a flush, to show that the rotation itself wrote the line.
  EXPECT_EQ(files->read_file(log_path(1)).value_or("<missing>"), "2023-11-14 22:13:20.123Z [app] before\n");
  EXPECT_EQ(disk(log_path(0)), "2023-11-14 22:13:20.123Z [app] after\n");
}

// Compares each logged stamp with one formatted from scratch, so a shortcut that reuses the
// previous text must give the same result. From .123, adding 876 ms gives .999 of the same second
// and 877 gives .000 of the next; 999 followed by 0 steps back within a single second.
TEST_F(LogSinkFixture, ReusedTimestampMatchesTheFullFormat) {
  open();
  // Within one second, across its end, and back when the wall clock is set back.
  const std::int64_t times[] = {kNow, kNow + 876, kNow + 877, kNow + 878, kNow + 1'000, 999, 0, kNow + 86'400'000};
  std::string expected;
  for (const std::int64_t t : times) {
    clock->set_now_ms(t);
    state::log_app_line(runtime, "x");
    expected += state::format_log_timestamp(t) + " [app] x\n";
  }
  EXPECT_EQ(disk(log_path(0)), expected);
}

// The flush timer writes a waiting line without any other line or call coming after it.
TEST(LogFlushTimer, WritesAWaitingLineOnItsOwn) {
  test_support::TempDir dir;
  auto files = std::make_shared<platform::PosixFileOps>();
  auto clock = std::make_shared<platform::ManualClock>(kNow);
  auto runtime = std::make_shared<state::RuntimeState>(clock);
  state::open_log(*runtime, dir.path(), files);
  state::log_app_line(*runtime, "waiting");
  const auto path = state::log_file_path(dir / "logs", "q58", 0);
  // Still empty, so the line is waiting in the buffer and what appears later comes from the timer.
  EXPECT_EQ(files->read_file(path).value_or(""), "");
  // A manual clock moves only when told to, so the line is made due before the timer's first look.
  clock->advance_ms(state::kLogFlushIntervalMs);

  // Declared after the folder, the files and the state, so it is destroyed before them and the
  // task doesn't outlive what it uses.
  runtime::Runtime rt{1, 1};
  rt.spawn(state::flush_log_periodically(runtime));
  std::string written;
  // The timer runs on another thread at its own pace, so the test polls the file instead of
  // expecting the line at once.
  test_support::eventually([&] {
    written = files->read_file(path).value_or("");
    return !written.empty();
  });
  EXPECT_EQ(written, "2023-11-14 22:13:20.123Z [app] waiting\n");
}
