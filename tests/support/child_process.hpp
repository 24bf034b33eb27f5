#pragma once
// A child process for tests that watch, inspect or end other processes: started with posix_spawn,
// killed and reaped at the end of the test if it still runs.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/system/process_table.hpp"

extern char** environ;

namespace test_support {

// The ids of this process's children by the process table, those that ended and wait to be
// reaped among them.
inline std::vector<pid_t> child_ids() {
  std::vector<pid_t> ids;
  const auto self = platform::current_process_id();
  for (const platform::ProcessEntry& entry : platform::list_processes())
    if (entry.parent == self) ids.push_back(static_cast<pid_t>(entry.pid));
  return ids;
}

// The child the code under test starts next: the first child of this process that was not there
// when this was made. A gate on its end waits for that process, whatever other child ends.
class NextChild {
 public:
  NextChild() : before_(child_ids()) {}

  // True once that child has started and ended; it stays unreaped for the code under test.
  bool ended() {
    if (pid_ == 0)
      for (const pid_t id : child_ids())
        if (std::find(before_.begin(), before_.end(), id) == before_.end()) {
          pid_ = id;
          break;
        }
    if (pid_ == 0) return false;
    siginfo_t info{};
    // Reaped already counts as ended: waitid then finds no such child.
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
  }

 private:
  std::vector<pid_t> before_;
  pid_t pid_ = 0;
};

class ChildProcess {
 public:
  // Runs `program` with `args` (argv[0] is the program); pid() is 0 when it could not start.
  // With `output`, its standard output and error go to that file instead of the test's.
  ChildProcess(const std::string& program, std::vector<std::string> args, const std::string& output = {}) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (!output.empty()) {
      ::posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) pid_ = pid;
    ::posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildProcess() {
    if (pid_ != 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      reap();
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  // Waits for the child's end and answers its wait status.
  int reap() {
    int status = 0;
    if (!reaped_ && pid_ != 0) ::waitpid(pid_, &status, 0);
    reaped_ = true;
    status_ = status;
    return status_;
  }
  // True while the child has not ended (a zombie has ended).
  bool running() {
    if (reaped_) return false;
    siginfo_t info{};
    // WNOWAIT: look without reaping, so the zombie stays for the test to inspect.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == 0;
  }

 private:
  pid_t pid_ = 0;
  bool reaped_ = false;
  int status_ = 0;
};

// A process id that names no process: a child that has been reaped.
inline std::uint32_t free_process_id() {
  ChildProcess gone("/bin/true", {});
  gone.reap();
  return gone.pid();
}

}  // namespace test_support
