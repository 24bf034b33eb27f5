/*
 * Looks at other processes and acts on them by id, through links and stat text under /proc,
 * SIGKILL and a pidfd. The free functions do the work; SystemProcesses forwards to them and adds
 * just its stored elevated-start flag. Functions that take a pid pass it through addressable
 * first, so 0 and ids beyond a signed 32-bit number reach no system call.
 */
#include "platform/system/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <system_error>

#include "platform/base/sys_error.hpp"

namespace platform {
namespace {

std::optional<std::string> read_link(const std::string& path) {
  std::string buffer(1024, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    // readlink cuts a long target without saying so. A result that fills the buffer may be cut, so
    // the size doubles, 1024 to 2048 and on, until there is room to spare.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// pid 0 would address our own process group in kill() and pidfd_open refuses it: no process
// carries that id.
bool addressable(std::uint32_t pid) { return pid != 0 && pid <= static_cast<std::uint32_t>(INT32_MAX); }

}  // namespace

std::optional<std::string> process_image_path(std::uint32_t pid) {
  if (!addressable(pid)) return std::nullopt;
  return read_link("/proc/" + std::to_string(pid) + "/exe");
}

std::optional<std::string> own_executable_path() { return read_link("/proc/self/exe"); }

std::expected<void, SysError> terminate_process(std::uint32_t pid) {
  if (!addressable(pid)) return std::unexpected(errno_error(ESRCH));
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return std::unexpected(errno_error(errno));
  return {};
}

bool process_alive(std::uint32_t pid) {
  if (!addressable(pid)) return false;
  // The state follows the command name, which is in parentheses and may itself hold ") ".
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!in || !std::getline(in, stat)) return false;
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  // In `7 (a) b) S 1` the last parenthesis is at 7, so the state is at 9: `S`.
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

void wait_for_process(std::uint32_t pid, std::optional<std::chrono::milliseconds> limit) {
  if (!addressable(pid)) return;
  // A pidfd pins the process: unlike polling the id, it cannot start watching a newcomer that
  // reused the number after the process ended.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return;
  const auto deadline =
      limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point::max();
  for (;;) {
    // -1 lets poll wait without end. With a limit the time left is worked out anew each turn, so a
    // signal that interrupts poll does not restart the full wait.
    int timeout = -1;
    if (limit) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      // poll takes an int of milliseconds, about 24.8 days; a longer limit is waited out in
      // slices.
      timeout = left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
    }
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const int r = ::poll(&p, 1, timeout);
    // A pidfd turns readable when its process ends.
    if (r > 0 || (r < 0 && errno != EINTR)) break;
    if (r == 0 && limit && std::chrono::steady_clock::now() >= deadline) break;
  }
  ::close(fd);
}

bool running_elevated(bool elevated_start) { return elevated_start || ::geteuid() == 0; }

bool SystemProcesses::elevated() const { return running_elevated(elevated_start_); }
// The `platform::` is needed: the bare name would find this member and recurse.
std::optional<std::string> SystemProcesses::own_executable_path() const { return platform::own_executable_path(); }
std::optional<std::string> SystemProcesses::image_path(std::uint32_t pid) const { return process_image_path(pid); }
std::expected<void, SysError> SystemProcesses::terminate(std::uint32_t pid) const { return terminate_process(pid); }
bool SystemProcesses::alive(std::uint32_t pid) const { return process_alive(pid); }
void SystemProcesses::wait(std::uint32_t pid, std::optional<std::chrono::milliseconds> limit) const {
  wait_for_process(pid, limit);
}

}  // namespace platform
