/*
 * Starts child programs and follows them until they are reaped. Launcher::spawn queues a job for
 * the launcher's one thread and blocks until fork_child there has produced a Child or an error.
 * The forked side, run_child, reports a failed start through a close-on-exec pipe, which tells a
 * failed exec from a program that started and then exited. Child owns the pid and descriptors;
 * once one of its calls has reaped the process, the stored exit code keeps later calls from
 * signalling or waiting on a pid that may have been reused.
 */
#include "platform/system/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/base/sys_error.hpp"

extern char** environ;

namespace platform {
namespace {

SpawnError spawn_error(int code) {
  const SpawnErrorKind kind = code == ENOENT   ? SpawnErrorKind::not_found
                              : code == EACCES ? SpawnErrorKind::access_denied
                                               : SpawnErrorKind::other;
  return {kind, code, errno_text(code)};
}

// The -1 left behind makes a second call on the same variable do nothing, which close_pipes and
// close_all rely on.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The child's environment: ours, less the removals, with the additions.
std::vector<std::string> child_environment(const SpawnCommand& command) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const auto name = name_of(entry);
    // Whole names are compared, so removing PATH keeps PATH_EXTRA. A variable that env_add sets is
    // dropped here too, or the child would see the old entry ahead of the new one.
    bool drop = false;
    for (const auto& r : command.env_remove) drop = drop || name == r;
    for (const auto& [n, v] : command.env_add) drop = drop || name == n;
    if (!drop) out.emplace_back(entry);
  }
  for (const auto& [n, v] : command.env_add) out.push_back(n + "=" + v);
  return out;
}

// The pointers lead into `texts`, which must outlive them unchanged; the final null ends the array
// as execve requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Only async-signal-safe calls between fork and exec: the parent has other threads.
[[noreturn]] void run_child(pid_t parent, int in, int out, int err, int report, int inherit, const char* dir,
                            const char* program, char* const* argv, char* const* envp) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The launcher may have ended between fork and prctl: then nobody would kill us later.
  if (::getppid() != parent) ::_exit(127);
  ::signal(SIGPIPE, SIG_DFL);  // an ignored signal would stay ignored across exec
  // The signal mask survives exec, so a signal blocked in the launcher's thread would stay blocked
  // in the new program.
  sigset_t all;
  ::sigemptyset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  int error = 0;
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) error = errno;
  // Descriptor 3 is about to be taken: the report pipe moves out of its way.
  if (!error && inherit >= 0 && report == 3 && (report = ::fcntl(report, F_DUPFD_CLOEXEC, 4)) < 0) error = errno;
  if (!error && dir && ::chdir(dir) != 0) error = errno;
  if (!error) {
    // Descriptors the program opened without close-on-exec stay ours.
    ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
    // This must follow close_range, which has just marked descriptor 3 close-on-exec. Duplicating
    // 3 onto itself would leave that flag set, so it is cleared directly; a real dup2 copy starts
    // without it.
    if (inherit == 3)
      ::fcntl(3, F_SETFD, 0);
    else if (inherit >= 0 && ::dup2(inherit, 3) < 0)
      error = errno;
    if (!error) ::execve(program, argv, envp);
    // Reached only after a failure, since a successful execve does not return.
    error = errno;
  }
  [[maybe_unused]] auto written = ::write(report, &error, sizeof error);
  ::_exit(127);
}

// Argument and environment arrays are built before the fork: allocating in the child could hang on
// a lock that another thread held at that moment. After the fork, the parent waits on the report
// pipe until the child has either started its program or failed.
std::expected<Child, SpawnError> fork_child(const SpawnCommand& command) {
  std::vector<std::string> args{command.argv0.value_or(command.program)};
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env = child_environment(command);
  auto argv = pointers(args);
  auto envp = pointers(env);

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
  auto close_pipes = [&] {
    for (int* p : {in, out, err, report}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  // All these descriptors are close-on-exec, so a child started later does not keep this one's
  // pipes open and hide their end from the reader.
  bool made = ::pipe2(report, O_CLOEXEC) == 0;
  if (made && command.null_output) {
    out[1] = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // A duplicate instead of the same number, so that out[1] and err[1] can each be closed.
    err[1] = out[1] >= 0 ? ::fcntl(out[1], F_DUPFD_CLOEXEC, 0) : -1;
    made = err[1] >= 0;
  } else if (made) {
    made = ::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(err, O_CLOEXEC) == 0;
  }
  if (made && command.stdin_pipe) {
    made = ::pipe2(in, O_CLOEXEC) == 0;
  } else if (made) {
    in[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    made = in[0] >= 0;
  }
  if (!made) {
    const int code = errno;
    close_pipes();
    return std::unexpected(spawn_error(code));
  }

  // Read before the fork: a child asking for its parent afterwards might already have been handed
  // to another process.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int code = errno;
    close_pipes();
    return std::unexpected(spawn_error(code));
  }
  if (pid == 0)
    run_child(parent, in[0], out[1], err[1], report[1], command.inherit_fd, command.working_dir ? command.working_dir->c_str() : nullptr,
              command.program.c_str(), argv.data(), envp.data());

  // The parent's copies of the child's ends must go before the read below: while report[1] stayed
  // open here, that read would never see the end of the pipe.
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  close_fd(report[1]);
  int child_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  close_fd(report[0]);
  // A full int means the start failed: a missing program sends 2 (ENOENT), which becomes
  // not_found. An end of file means exec closed the pipe, or the child died before it could
  // report. So small a write to a pipe is not split.
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    close_pipes();
    return std::unexpected(spawn_error(child_error));
  }
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // Each exchange leaves -1 behind, so close_pipes does not close the ends that now belong to the
  // Child.
  Child child(pid, pidfd, std::exchange(in[1], -1), std::exchange(out[0], -1), std::exchange(err[0], -1));
  close_pipes();
  return child;
}

}  // namespace

std::uint32_t exit_code_of(int wait_status) {
  if (WIFEXITED(wait_status)) return static_cast<std::uint32_t>(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGSEGV) return 0xC0000005u;
  return 1;
}

Child::Child(int pid, int pidfd, int in, int out, int err) : pid_(pid), pidfd_(pidfd), in_(in), out_(out), err_(err) {}

Child::~Child() {
  // A child that has ended but was never polled goes through kill() as well; its pid cannot be
  // reused before it is reaped.
  if (pid_ > 0 && !exit_code_) kill();
  close_all();
}

// The source is left with pid 0, which marks it as holding no child, so its destructor kills
// nothing.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      exit_code_(std::exchange(other.exit_code_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  // Without this test, a self-move would kill the child it is meant to keep.
  if (this != &other) {
    if (pid_ > 0 && !exit_code_) kill();
    close_all();
    pid_ = std::exchange(other.pid_, 0);
    pidfd_ = std::exchange(other.pidfd_, -1);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    exit_code_ = std::exchange(other.exit_code_, std::nullopt);
  }
  return *this;
}

void Child::close_all() {
  close_fd(pidfd_);
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

// An empty result covers both a running child and a failed waitpid; try_poll tells the two apart.
std::optional<std::uint32_t> Child::poll() {
  if (exit_code_ || pid_ <= 0) return exit_code_;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) exit_code_ = exit_code_of(status);
  return exit_code_;
}

// An object without a child answers ECHILD, the error waitpid itself gives for a child reaped
// elsewhere.
std::expected<std::optional<std::uint32_t>, SysError> Child::try_poll() {
  if (exit_code_) return exit_code_;
  if (pid_ <= 0) return std::unexpected(errno_error(ECHILD));
  int status = 0;
  pid_t r = 0;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(errno_error(errno));
  if (r == pid_) exit_code_ = exit_code_of(status);
  return exit_code_;
}

std::expected<std::uint32_t, SysError> Child::wait() {
  if (exit_code_) return *exit_code_;
  if (pid_ <= 0) return std::unexpected(errno_error(ECHILD));
  int status = 0;
  pid_t r = 0;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return std::unexpected(errno_error(errno));
  exit_code_ = exit_code_of(status);
  return *exit_code_;
}

// Blocks until the child is reaped. The second signal reaches a child that has moved to another
// process group. A child ended by SIGKILL gets exit code 1, while one that had already ended keeps
// its own.
void Child::kill() {
  if (pid_ <= 0 || exit_code_) return;
  // The group too: an engine's own helpers go with it.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  (void)wait();
}

// The mutex guards `jobs` and `stopping`; `wake` signals a change to either.
struct Launcher::Thread {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::packaged_task<void()>> jobs;
  bool stopping = false;
  std::thread thread;

  void run() {
    for (;;) {
      std::packaged_task<void()> job;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stopping || !jobs.empty(); });
        // Stopping takes effect only once the queue is empty, so a caller already waiting in spawn
        // still gets its result.
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      // Run outside the lock, so other callers can queue jobs during a slow start.
      job();
    }
  }
};

Launcher::Launcher() : thread_(std::make_unique<Thread>()) {
  ::signal(SIGPIPE, SIG_IGN);
  // The raw pointer stays valid because the destructor joins this thread before thread_ is freed.
  thread_->thread = std::thread([t = thread_.get()] { t->run(); });
}

Launcher::~Launcher() {
  {
    std::lock_guard lock(thread_->mutex);
    thread_->stopping = true;
  }
  thread_->wake.notify_all();
  thread_->thread.join();
}

std::expected<Child, SpawnError> Launcher::spawn(const SpawnCommand& command) {
  std::optional<std::expected<Child, SpawnError>> result;
  // Capturing by reference works because done.get() holds this frame until the job has run. If the
  // job throws, get() rethrows and the empty result is not read.
  std::packaged_task<void()> job([&] { result.emplace(fork_child(command)); });
  auto done = job.get_future();
  {
    std::lock_guard lock(thread_->mutex);
    // The thread may already have left its loop, and a job queued now could wait forever.
    if (thread_->stopping) return std::unexpected(spawn_error(ESRCH));
    thread_->jobs.push_back(std::move(job));
  }
  thread_->wake.notify_all();
  done.get();
  return std::move(*result);
}

}  // namespace platform
