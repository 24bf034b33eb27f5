#pragma once
// Starting child programs that die with us. Windows ties engines to the program with a
// kill-on-close job; here each child gets its own process group and PR_SET_PDEATHSIG SIGKILL.
// The death signal follows the thread that forked, not the process, so every fork happens on
// the launcher's own thread, which lives as long as the launcher (the program keeps one for its
// whole run).
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/sys_error.hpp"

namespace platform {

// What to start. `program` is a path (no search of PATH).
struct SpawnCommand {
  std::string program;
  std::vector<std::string> args;
  // Removed from the inherited environment, names as spelled there.
  std::vector<std::string> env_remove;
  // Set after the removals, replacing a variable of the same name.
  std::vector<std::pair<std::string, std::string>> env_add;
  std::optional<std::string> working_dir;
  bool stdin_pipe = false;  // else the null device
  // Standard output and error go to the null device instead of pipes (a tool whose output
  // nobody reads must never block on a full pipe).
  bool null_output = false;
  // The child's argv[0] when it should differ from `program` (a program started through
  // /proc/self/fd/<n> still sees the path it was checked under).
  std::optional<std::string> argv0{};
  // A descriptor the child gets as descriptor 3 (the service manager's channel); -1: none.
  int inherit_fd = -1;
};

enum class SpawnErrorKind : std::uint8_t {
  not_found,      // ENOENT: no such program
  access_denied,  // EACCES: the program may not be run
  other,
};

struct SpawnError {
  SpawnErrorKind kind = SpawnErrorKind::other;
  int code = 0;         // errno
  std::string message;  // "<system message> (os error <errno>)"
};

// The exit code as Windows would report it: a normal exit gives its status, death by SIGSEGV
// 0xC0000005 (an access violation), any other signal 1 (what a job termination reports).
std::uint32_t exit_code_of(int wait_status);

// A started child. Dropping it kills the child's process group and reaps it.
class Child {
 public:
  Child(int pid, int pidfd, int in, int out, int err);
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  // Readable once the child has ended (a pidfd); -1 when the kernel gave none.
  int exit_fd() const { return pidfd_; }
  // The pipes, taken once: the taker closes them; -1 when there is none (or taken).
  int take_stdin() { return std::exchange(in_, -1); }
  int take_stdout() { return std::exchange(out_, -1); }
  int take_stderr() { return std::exchange(err_, -1); }

  // The exit code once the child has ended (reaping it); none while it runs.
  std::optional<std::uint32_t> poll();
  // The same, with the system's failure when asking fails (the child was reaped elsewhere).
  std::expected<std::optional<std::uint32_t>, SysError> try_poll();
  // Waits for the end; fails when waiting fails.
  std::expected<std::uint32_t, SysError> wait();
  // Kills the whole process group and reaps the child; its exit code is then known.
  void kill();

 private:
  void close_all();

  int pid_ = 0;
  int pidfd_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::optional<std::uint32_t> exit_code_;
};

// Forks on a thread of its own; its children get SIGKILL when the launcher is destroyed or the
// program ends in any way. SIGPIPE is ignored from its construction on, so a child that closes
// its input makes our write fail instead of ending us.
class Launcher {
 public:
  Launcher();
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  std::expected<Child, SpawnError> spawn(const SpawnCommand& command);

 private:
  struct Thread;
  std::unique_ptr<Thread> thread_;
};

}  // namespace platform
