#include "platform/ipc/service_supervisor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/command_line.hpp"
#include "core/base/text.hpp"
#include "platform/base/windows_paths.hpp"
#include "platform/ipc/service_channel.hpp"
#include "platform/ipc/service_dispatcher.hpp"
#include "platform/system/spawn.hpp"

namespace platform {

std::optional<FailureAction> next_failure_action(FailureHistory& history, const FailureActions& actions,
                                                 std::int64_t now_ms) {
  if (history.last_ms && now_ms - *history.last_ms >= static_cast<std::int64_t>(actions.reset_period_s) * 1000)
    history.count = 0;
  ++history.count;
  history.last_ms = now_ms;
  if (actions.actions.empty()) return std::nullopt;
  const std::size_t index = std::min<std::size_t>(history.count, actions.actions.size()) - 1;
  const FailureAction& action = actions.actions[index];
  if (action.type == kActionNone) return std::nullopt;
  return action;
}

bool run_failed(bool reported_stopped, const ServiceStatus& last, bool failure_actions_on_non_crash) {
  if (!reported_stopped) return true;
  return failure_actions_on_non_crash && last.win32_exit_code != 0;
}

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

std::string key_of(std::string_view name) { return text::ascii_lower(name); }

// The program of a stored command line: a Windows path maps through the drive root; a native
// absolute path (tests' stand-in services) stays as it is.
std::optional<std::string> program_file(const std::filesystem::path& drive_root, const std::string& program) {
  if (program.starts_with("/")) return program;
  auto native = native_path(drive_root, program);
  if (!native) return std::nullopt;
  return native->string();
}

// A service's report carries neither its type nor its process: the supervisor knows the process.
// None for a report with a member of the wrong type.
std::optional<ServiceStatus> from_report(const json::Value& m, std::uint32_t pid) {
  auto s = status_from_json(m);
  if (!s) return std::nullopt;
  s->service_type = kServiceWin32OwnProcess;
  s->pid = s->state == kServiceStopped ? 0 : pid;
  return s;
}

struct Run {
  std::string name;
  std::uint32_t pid = 0;
  std::optional<Child> child;
  std::shared_ptr<ChannelConnection> channel;
  std::thread reader;
  bool reported_stopped = false;
  bool gone = false;  // the process has ended and the run is dropped
  ServiceStatus last;
  std::uint32_t next_id = 1;
  std::map<std::uint32_t, std::uint32_t> replies;
};

}  // namespace

struct Supervisor::Impl {
  std::filesystem::path root;
  std::filesystem::path drive_root;
  Launcher launcher;
  std::mutex lock;
  std::condition_variable changed;
  std::map<std::string, std::shared_ptr<Run>> runs;
  std::map<std::string, FailureHistory> history;
  std::vector<std::pair<Clock::time_point, std::string>> restarts;
  std::vector<std::thread> finished_readers;
  bool stopping = false;
  int listener = -1;
  int wake[2] = {-1, -1};
  std::thread acceptor;
  std::thread timer;

  // Starts `name`; called with the lock held.
  std::uint32_t start_locked(const std::string& name) {
    auto entry = read_service_entry(root, name);
    if (!entry) return entry.error().code;
    if (entry->marked_for_delete) return kErrorServiceMarkedForDelete;
    if (runs.contains(key_of(name))) return kErrorServiceAlreadyRunning;
    const command_line::Split split = command_line::split(entry->registration.binary_path_name);
    auto program = program_file(drive_root, split.program);
    if (!program) return kErrorFileNotFound;

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return kErrorGenFailure;
    SpawnCommand command;
    command.program = *program;
    command.args = split.args;
    command.env_add = {{std::string(kServiceChannelVariable), "3"}};
    command.working_dir = "/";
    command.null_output = true;
    command.inherit_fd = pair[1];
    auto child = launcher.spawn(command);
    ::close(pair[1]);
    if (!child) {
      ::close(pair[0]);
      return child.error().kind == SpawnErrorKind::not_found ? kErrorFileNotFound : kErrorAccessDenied;
    }
    auto run = std::make_shared<Run>();
    run->name = entry->name;
    run->last.state = kServiceStartPending;
    run->last.pid = child->pid();
    run->pid = child->pid();
    run->child = std::move(*child);
    run->channel = std::make_shared<ChannelConnection>(pair[0]);
    (void)store_service_status(root, run->name, run->last);
    runs[key_of(name)] = run;
    run->reader = std::thread([this, run] { read_reports(run); });
    return 0;
  }

  // The service's reports until its channel closes, then its end.
  void read_reports(const std::shared_ptr<Run>& run) {
    const std::uint32_t pid = run->child->pid();
    while (auto message = run->channel->receive()) {
      std::lock_guard guard(lock);
      // A report with a field of the wrong type is dropped; it must not take the supervisor down.
      try {
        apply_report(*run, *message, pid);
      } catch (const json::Value::exception&) {
      }
      changed.notify_all();
    }
    (void)run->child->wait();
    std::lock_guard guard(lock);
    ended(run);
  }

  // Called with the lock held.
  void apply_report(Run& run, const json::Value& message, std::uint32_t pid) {
    const std::string type = message.value("t", std::string());
    if (type == "status") {
      auto status = from_report(message, pid);
      if (!status) return;
      run.last = *status;
      // A stopped report reaches the table when the process is gone and the run is dropped
      // (ended), so a start that follows the stopped state never finds the old run still listed.
      if (run.last.state == kServiceStopped) {
        run.reported_stopped = true;
      } else {
        (void)store_service_status(root, run.name, run.last);
      }
    } else if (type == "reply") {
      run.replies[message.value("id", 0u)] = message.value("code", 0u);
    }
  }

  void ended(const std::shared_ptr<Run>& run) {
    const std::string key = key_of(run->name);
    if (auto it = runs.find(key); it != runs.end() && it->second == run) runs.erase(it);
    run->gone = true;
    if (run->reader.joinable()) finished_readers.push_back(std::move(run->reader));
    changed.notify_all();
    ServiceStatus last = run->last;
    if (!run->reported_stopped) last = ServiceStatus{.state = kServiceStopped, .win32_exit_code = kErrorProcessAborted};
    last.pid = 0;
    (void)store_service_status(root, run->name, last);
    if (stopping) return;
    auto entry = read_service_entry(root, run->name);
    if (!entry || !run_failed(run->reported_stopped, run->last, entry->failure_actions_on_non_crash)) return;
    auto action = next_failure_action(history[key], entry->failure_actions, now_ms());
    if (!action || action->type != kActionRestart) return;
    restarts.emplace_back(Clock::now() + std::chrono::milliseconds(action->delay_ms), run->name);
  }

  json::Value control(const json::Value& request) {
    const std::string name = request.value("name", std::string());
    const std::uint32_t code = request.value("control", 0u);
    std::unique_lock guard(lock);
    auto it = runs.find(key_of(name));
    if (it == runs.end() || it->second->last.state == kServiceStopped) return {{"error", kErrorServiceNotActive}};
    auto run = it->second;
    if (code != kControlInterrogate) {
      if (run->last.state != kServiceRunning) return {{"error", kErrorServiceCannotAcceptCtrl}};
      const std::uint32_t accept = code == kControlStop            ? kAcceptStop
                                   : code == kControlShutdown      ? kAcceptShutdown
                                   : code == kControlSessionChange ? kAcceptSessionChange
                                   : code == kControlPause         ? 0x02u
                                                                   : 0u;
      if (code < 128 && (run->last.controls_accepted & accept) == 0) return {{"error", kErrorInvalidServiceControl}};
    }
    const std::uint32_t id = run->next_id++;
    if (!run->channel->send({{"t", "control"},
                             {"id", id},
                             {"control", code},
                             {"event", request.value("event", 0u)},
                             {"session", request.value("session", 0u)}}))
      return {{"error", kErrorServiceRequestTimeout}};
    // A service that dies before it answers never will: the caller is not kept waiting for it.
    changed.wait_for(guard, std::chrono::milliseconds(kControlReplyTimeoutMs),
                     [&] { return run->replies.contains(id) || stopping || run->gone; });
    if (!run->replies.contains(id))
      return {{"error", run->gone ? kErrorServiceNotActive : kErrorServiceRequestTimeout}};
    const std::uint32_t result = run->replies[id];
    run->replies.erase(id);
    if (result != 0) return {{"error", result}};
    return {{"error", 0}, {"status", status_to_json(run->last)}};
  }

  json::Value answer(const json::Value& request) {
    const std::string op = request.value("op", std::string());
    if (op == "start") {
      std::lock_guard guard(lock);
      return {{"error", start_locked(request.value("name", std::string()))}};
    }
    if (op == "control") return control(request);
    return {{"error", kErrorInvalidParameter}};
  }

  void accept_loop() {
    while (true) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ChannelConnection caller(fd);
      auto request = caller.receive();
      if (!request) continue;
      json::Value reply;
      try {
        reply = answer(*request);
      } catch (const json::Value::exception&) {
        reply = {{"error", kErrorInvalidParameter}};
      }
      caller.send(reply);
    }
  }

  void timer_loop() {
    std::unique_lock guard(lock);
    while (!stopping) {
      std::vector<std::thread> done = std::move(finished_readers);
      finished_readers.clear();
      if (!done.empty()) {
        guard.unlock();
        for (auto& t : done) t.join();
        guard.lock();
        continue;
      }
      auto due = std::min_element(restarts.begin(), restarts.end());
      if (due == restarts.end()) {
        changed.wait(guard);
        continue;
      }
      if (Clock::now() < due->first) {
        changed.wait_until(guard, due->first);
        continue;
      }
      const std::string name = due->second;
      restarts.erase(due);
      (void)start_locked(name);
    }
  }

  // What an earlier supervisor left behind: every service is stopped at a boot.
  void boot() {
    std::vector<std::string> automatic;
    for (const ServiceEntry& e : list_service_entries(root)) {
      if (e.status.state != kServiceStopped || e.status.pid != 0)
        (void)store_service_status(root, e.name, ServiceStatus{});
      if (e.registration.start_type == kServiceAutoStart && !e.marked_for_delete) automatic.push_back(e.name);
    }
    std::lock_guard guard(lock);
    for (const std::string& name : automatic) (void)start_locked(name);
  }
};

Supervisor::Supervisor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::unique_ptr<Supervisor>, SysError> Supervisor::start(const std::filesystem::path& root,
                                                                       const std::filesystem::path& drive_root) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  auto impl = std::make_unique<Impl>();
  impl->root = root;
  impl->drive_root = drive_root;
  auto listener = listen_unix_socket(supervisor_socket(root));
  if (!listener) return std::unexpected(listener.error());
  impl->listener = *listener;
  // Only the supervisor's own user may start and control services, as the manager asks for
  // rights on Windows.
  ::chmod(supervisor_socket(root).c_str(), 0600);
  if (::pipe2(impl->wake, O_CLOEXEC) != 0) {
    ::close(impl->listener);
    return std::unexpected(errno_error(errno));
  }
  Impl* self = impl.get();
  self->boot();
  self->acceptor = std::thread([self] { self->accept_loop(); });
  self->timer = std::thread([self] { self->timer_loop(); });
  return std::unique_ptr<Supervisor>(new Supervisor(std::move(impl)));
}

Supervisor::~Supervisor() {
  Impl& s = *impl_;
  [[maybe_unused]] auto n = ::write(s.wake[1], "x", 1);
  s.acceptor.join();
  ::close(s.listener);
  std::error_code ec;
  std::filesystem::remove(supervisor_socket(s.root), ec);
  std::vector<std::shared_ptr<Run>> running;
  {
    std::lock_guard guard(s.lock);
    s.stopping = true;
    for (auto& [key, run] : s.runs) running.push_back(run);
    s.changed.notify_all();
  }
  s.timer.join();
  // Killing a service ends its channel; its reader then ends the run.
  for (auto& run : running) ::kill(-static_cast<pid_t>(run->pid), SIGKILL);
  std::vector<std::thread> readers;
  {
    std::unique_lock guard(s.lock);
    s.changed.wait(guard, [&] { return s.runs.empty(); });
    readers = std::move(s.finished_readers);
  }
  for (auto& t : readers) t.join();
  ::close(s.wake[0]);
  ::close(s.wake[1]);
}

}  // namespace platform
