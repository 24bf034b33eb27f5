// A pipe instance's line read against its deadline, over a socket pair, on a clock that moves half
// a second each time it is read: the outcome never depends on how fast the machine is.
#include "platform/ipc/pipe_server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace {

using Status = platform::PipeInstance::LineStatus;

// Time passes only by being read: the first reading is 500, the second 1000, so a limit of two
// seconds runs out after a few readings without real waiting.
class TickingClock final : public platform::Clock {
 public:
  std::int64_t now_ms() const override { return monotonic_ms(); }
  // fetch_add returns the old value, so the step is added again to return the new one.
  std::int64_t monotonic_ms() const override { return ticks_.fetch_add(500) + 500; }
  std::int64_t since_boot_ms() const override { return monotonic_ms(); }

 private:
  // Mutable because the clock's reading methods are const yet must advance it.
  mutable std::atomic<std::int64_t> ticks_{0};
};

TEST(PipeInstanceDeadline, ALineMustBeCompleteInTime) {
  struct Case {
    std::string name;
    std::string sent;        // before the read
    bool peer_closes;        // after sending
    // When true the limit runs from the call, so a silent peer times out too; the timed-out row
    // with false has already sent a part.
    bool from_call;
    Status status;
    std::string bytes;
    bool timed_out;
  } cases[] = {
      {"a waiting line is read", "{\"cmd\":\"hello\"}\n", false, true, Status::line, "{\"cmd\":\"hello\"}\n", false},
      {"a part without its line feed runs out", "{\"cmd\"", false, false, Status::failed, "{\"cmd\"", true},
      {"nothing at all runs out when counted from the call", "", false, true, Status::failed, "", true},
      {"a part before the end is the last line", "{\"cmd\"", true, true, Status::line, "{\"cmd\"", false},
      {"the end before any byte is closed", "", true, false, Status::closed, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // The instance takes fds[0], and the test closes only its own end, fds[1].
    auto instance = platform::PipeInstance::over_descriptor(fds[0]);
    if (!c.sent.empty()) ASSERT_EQ(::write(fds[1], c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
    // Bytes already written stay readable after the close, so the reader gets them before it sees
    // the end.
    if (c.peer_closes) ::close(fds[1]);
    // A new clock for each row, so no row inherits spent time.
    const TickingClock clock;
    const auto line = instance.read_line(
        1024, platform::LineDeadline{.clock = &clock, .limit = std::chrono::seconds(2), .from_call = c.from_call});
    EXPECT_EQ(line.status, c.status);
    EXPECT_EQ(line.bytes, c.bytes);
    EXPECT_EQ(line.error == std::errc::timed_out, c.timed_out);
    if (!c.peer_closes) ::close(fds[1]);
  }
}

}  // namespace
