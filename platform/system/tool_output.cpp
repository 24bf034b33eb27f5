#include "platform/system/tool_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform {
namespace {

// Owns one read end; non-blocking so a look never waits on a quiet tool.
class Drain {
 public:
  explicit Drain(int fd) : fd_(fd) {
    if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~Drain() {
    if (fd_ >= 0) ::close(fd_);
  }
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

  // Reads what is there now, keeping up to `cap` bytes in `into` (none when null).
  void read_available(std::string* into, std::size_t cap) {
    char buffer[4096];
    while (fd_ >= 0) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n > 0) {
        if (into && into->size() < cap) into->append(buffer, std::min(static_cast<std::size_t>(n), cap - into->size()));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {  // every writer has closed it
        ::close(fd_);
        fd_ = -1;
      }
      return;
    }
  }

 private:
  int fd_;
};

}  // namespace

std::expected<ToolOutput, SpawnError> run_tool_output(Launcher& launcher, const ToolCommand& command,
                                                      const Clock& clock, const ToolSleep& sleep) {
  SpawnCommand spawn;
  spawn.program = command.program;
  spawn.args = command.args;
  spawn.working_dir = command.working_dir;
  spawn.env_add = command.env_add;
  auto started = launcher.spawn(spawn);
  if (!started) return std::unexpected(std::move(started).error());
  Child& child = *started;
  Drain out(child.take_stdout());
  Drain err(child.take_stderr());

  ToolOutput answer;
  const std::int64_t deadline = clock.monotonic_ms() + command.limit.count();
  for (;;) {
    out.read_available(&answer.output, command.output_cap);
    err.read_available(&answer.errors, command.error_cap);
    auto polled = child.try_poll();
    if (!polled) {
      child.kill();
      return std::unexpected(SpawnError{.kind = SpawnErrorKind::other,
                                        .code = static_cast<int>(polled.error().code),
                                        .message = "wait failed: " + error_text(polled.error())});
    }
    if (*polled) {
      // What the tool wrote just before it ended is still in the pipes.
      out.read_available(&answer.output, command.output_cap);
      err.read_available(&answer.errors, command.error_cap);
      answer.exit_code = **polled;
      return answer;
    }
    if (clock.monotonic_ms() >= deadline) {
      child.kill();  // kills its process group and reaps it
      out.read_available(&answer.output, command.output_cap);
      err.read_available(&answer.errors, command.error_cap);
      return answer;
    }
    sleep(command.poll);
  }
}

}  // namespace platform
