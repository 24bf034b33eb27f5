/*
 * Starts an engine as a child process, feeds it its configuration and follows it until it ends.
 * spawn_core_process is the centre: it spawns through the kill job's launcher, raises the
 * priority, records the pid, races the configuration write against the stop signal, then detaches
 * two output readers and an exit watcher. From there the watcher owns the child, and the returned
 * CoreProcess is tied to it by the shared stop request and exited flag. The other functions locate
 * engine files, strip the environment and gather recent engine lines for error messages.
 */
#include "desktop/engine/engine_process.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/base/exe_names.hpp"
#include "desktop/engine/engine_output.hpp"
#include "desktop/runtime/rendezvous.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/log_sink.hpp"
#include "platform/base/sys_error.hpp"

extern char** environ;

namespace engine {

namespace asio = boost::asio;
using command_error::CommandError;

namespace {

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  // The casts matter: std::tolower is undefined for a negative char, and an environment name may
  // hold any byte.
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

std::vector<std::string> current_environment_names() {
  std::vector<std::string> names;
  // environ itself can be null, after clearenv() for one, so it is checked before its first entry.
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    // For an entry without '=' find gives npos, and substr then keeps the whole entry as the name.
    names.emplace_back(entry.substr(0, entry.find('=')));
  }
  return names;
}

}  // namespace

KillJob::KillJob(Faults faults) : faults_(std::move(faults)) {}

// Threads that arrive together wait in call_once until the first has finished, so failure_ and
// launcher_ are settled before launcher() or assign() reads them and need no lock.
void KillJob::create() {
  std::call_once(once_, [this] {
    if (faults_.create) {
      failure_ = platform::SysError{0, "CreateJobObject: " + *faults_.create};
    }
    // The launcher runs either way: a failed job only means children outlive a crash.
    launcher_ = std::make_unique<platform::Launcher>();
  });
}

platform::Launcher& KillJob::launcher() {
  create();
  return *launcher_;
}

std::expected<void, platform::SysError> KillJob::assign(std::optional<std::uint32_t> pid) {
  create();
  // The creation failure is answered before the pid is looked at, so its text wins over "no
  // process handle" and nothing is recorded.
  if (failure_) return std::unexpected(*failure_);
  if (!pid) return std::unexpected(platform::SysError{0, "no process handle"});
  std::lock_guard lock(mutex_);
  assigned_.push_back(*pid);
  return {};
}

std::expected<void, platform::SysError> KillJob::raise_priority(std::uint32_t pid) {
  if (faults_.priority) return std::unexpected(platform::SysError{0, "setpriority: " + *faults_.priority});
  // Windows lets any user raise a child to above normal; Linux lets only a privileged one lower its
  // nice. Unprivileged, the child keeps the normal priority, as it would where nothing needs raising.
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), -2) != 0 && errno != EACCES && errno != EPERM) {
    // errno is copied at once, because building the message may make calls that change it.
    const int error = errno;
    return std::unexpected(
        platform::SysError{static_cast<std::uint32_t>(error), "setpriority: " + platform::errno_text(error)});
  }
  // Execution-speed throttling has no counterpart here: nothing to turn off.
  return {};
}

// Answers a copy made under the lock, so the caller can walk it while other threads assign. The
// list only grows: a pid stays in it after its child has ended.
std::vector<std::uint32_t> KillJob::assigned() const {
  std::lock_guard lock(mutex_);
  return assigned_;
}

std::filesystem::path core_exe_path(const std::filesystem::path& cores, std::string_view name) {
  return cores / exe_names::exe_file(name);
}

std::filesystem::path xray_exe_path(const std::filesystem::path& cores) { return core_exe_path(cores, "xray"); }

// Asks about the entry itself without following a link: a dangling symlink exists here, while
// core_file_missing follows it and calls it missing. A status that cannot be read counts as not
// existing.
bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(path, ec);
  return !ec && st.type() != std::filesystem::file_type::not_found;
}

bool core_file_missing(const std::filesystem::path& cores, std::string_view file) {
  std::error_code ec;
  const auto st = std::filesystem::status(cores / file, ec);
  return ec || st.type() == std::filesystem::file_type::not_found;
}

CommandError missing_core_error(const std::filesystem::path& path) {
  const bool folder_intact = path.has_parent_path() && path_exists(path.parent_path() / "geoip.dat");
  return CommandError{folder_intact ? command_error::Code::core_blocked : command_error::Code::cores_missing,
                      path.string(), std::nullopt};
}

std::vector<std::string> missing_data_files(const std::filesystem::path& cores, std::span<const std::string> names) {
  std::vector<std::string> out;
  for (const auto& n : names)
    if (core_file_missing(cores, n)) out.push_back(n);
  return out;
}

std::vector<std::string> missing_rule_sets(std::span<const std::string> names, const std::filesystem::path& cores) {
  return missing_data_files(cores / "rules", names);
}

void core_env_removals(platform::SpawnCommand& command, std::optional<std::vector<std::string>> environment) {
  // Only an absent list falls back to this process's environment; an empty one removes nothing.
  // Names are appended, so removals already in the command stay.
  for (const auto& name : environment ? *environment : current_environment_names())
    if (starts_with_ignoring_case(name, "XRAY_") || starts_with_ignoring_case(name, "V2RAY_"))
      command.env_remove.push_back(name);
}

std::string exit_status_text(std::uint32_t code) {
  // 2147483647 still prints in decimal; the next code prints as 0x80000000.
  if (code & 0x80000000u) return fmt::format("exit code: {:#x}", code);
  return fmt::format("exit code: {}", code);
}

std::string recent_engine_lines(const state::AppState& state) {
  const auto ring = state.runtime->log_ring.lock();
  if (ring.poisoned()) return {};
  const std::uint64_t since = state.last_connect_at.load();
  // The pointers into the ring stay valid because `ring` holds the lock until the function
  // returns.
  std::vector<const state::LogEntry*> picked;
  // Walks back from the newest entry. An older one is skipped and does not end the walk, so
  // entries slightly out of time order are still found; one stamped exactly at the connect moment
  // counts.
  for (auto it = ring->rbegin(); it != ring->rend() && picked.size() < 5; ++it)
    if (it->ts >= since && it->source != "app") picked.push_back(&*it);
  std::string out;
  // The picks run from newest to oldest, so a second reverse walk restores reading order: 9, 8, 7
  // comes out as 7, 8, 9.
  for (auto it = picked.rbegin(); it != picked.rend(); ++it) {
    if (!out.empty()) out += '\n';
    out += (*it)->text;
  }
  return out;
}

asio::awaitable<void> watch_core_exit(platform::Child child, std::string name, std::shared_ptr<state::AppState> state,
                                      std::shared_ptr<StopRequest> stop, std::shared_ptr<runtime::WatchedFlag> exited,
                                      std::uint64_t seq, std::uint64_t generation) {
  enum Outcome { ended, stopped };
  auto ex = co_await asio::this_coro::executor;
  auto outcome = std::make_shared<runtime::Rendezvous<Outcome>>();
  std::shared_ptr<asio::posix::stream_descriptor> watch;
  // A plain dup() would drop close-on-exec: every program started later would inherit the copy.
  if (const int dup = child.exit_fd() >= 0 ? ::fcntl(child.exit_fd(), F_DUPFD_CLOEXEC, 0) : -1; dup >= 0) {
    watch = std::make_shared<asio::posix::stream_descriptor>(ex, dup);
    // The handler's own share of `watch` keeps the descriptor open while the wait is pending.
    watch->async_wait(asio::posix::stream_descriptor::wait_read,
                      [watch, outcome](boost::system::error_code) { outcome->complete(ended); });
  } else {
    outcome->complete(ended);  // nothing to watch: wait below, blocking
  }
  stop->on_fire([outcome] { outcome->complete(stopped); });
  stop.reset();  // the watcher is no sender: dropping every CoreProcess must still fire it
  auto decided = outcome->wait();
  const Outcome how = co_await std::move(decided);
  // After a stop the wait may still be pending; cancelling it runs the handler, which lets go of
  // the descriptor.
  if (watch) {
    boost::system::error_code ignored;
    watch->cancel(ignored);
  }
  if (how == stopped) {
    child.kill();
    exited->set(true);
    co_return;
  }
  // The descriptor only tells that the child ended; wait() collects its exit code.
  const auto status = child.wait();
  // Raised before the log line and the handler, so whatever the handler runs already sees this
  // engine as ended.
  exited->set(true);
  const std::string text = status ? exit_status_text(*status) : platform::error_text(status.error());
  state::log_app_line(*state->runtime, fmt::format("{} завершился: {}", name, text));
  if (state->core_exit_handler) state->core_exit_handler(engine_types::CoreExit{name, seq, generation});
}

asio::awaitable<std::expected<void, platform::SysError>> write_config(int fd, std::string text) {
  // The stream object takes over fd and closes it on every way out.
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd);
  boost::system::error_code ec;
  auto write = asio::async_write(pipe, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(write);
  boost::system::error_code ignored;
  // The close is what ends the input: the engine reads end of file after the last byte.
  pipe.close(ignored);
  if (ec)
    co_return std::unexpected(platform::SysError{static_cast<std::uint32_t>(ec.value()),
                                                 ec.value() == EPIPE ? platform::errno_text(EPIPE) : ec.message()});
  co_return std::expected<void, platform::SysError>{};
}

asio::awaitable<std::expected<CoreProcess, CommandError>> spawn_core_process(platform::SpawnCommand command,
                                                                             std::optional<std::string> config,
                                                                             std::shared_ptr<state::AppState> state,
                                                                             std::string name,
                                                                             std::uint64_t generation) {
  // Presence decides, not length: an empty configuration still gets a pipe, which is then closed
  // without a byte.
  command.stdin_pipe = config.has_value();
  auto started = state->kill_job->launcher().spawn(command);
  if (!started) {
    const bool blocked = started.error().kind != platform::SpawnErrorKind::other;
    co_return std::unexpected(
        CommandError{blocked ? command_error::Code::core_blocked : command_error::Code::spawn_failed,
                     fmt::format("{}: {}", name, started.error().message), std::nullopt});
  }
  platform::Child child = std::move(*started);
  const std::uint32_t pid = child.pid();
  // Neither failure below ends the start: an engine with normal priority or outside the job still
  // works, so each is only logged.
  if (auto raised = state->kill_job->raise_priority(pid); !raised)
    state::log_app_line(*state->runtime, fmt::format("{}: приоритет не поднят ({})", name, raised.error().message));
  if (auto joined = state->kill_job->assign(pid); !joined)
    state::log_app_line(
        *state->runtime,
        fmt::format("{} не привязан к Job Object ({}): при падении клиента его придётся завершить вручную", name,
                    joined.error().message));

  auto ex = co_await asio::this_coro::executor;
  if (config) {
    // Raced against the stop signal: an engine that never reads must not hold up a disconnect.
    enum Outcome { written, refused, stopped };
    auto outcome = std::make_shared<runtime::Rendezvous<std::pair<Outcome, std::string>>>();
    const auto subscription = state->stop_signal.subscribe([outcome](bool on) {
      if (on) outcome->complete({stopped, {}});
    });
    // The signal is read after subscribing, so a stop raised before the subscription is not
    // missed.
    if (state->stop_signal.get()) outcome->complete({stopped, {}});
    // The writer owns the text and a share of the outcome, so it can outlive this coroutine when
    // the stop wins.
    asio::co_spawn(
        ex,
        [outcome, fd = child.take_stdin(), text = std::move(*config)]() mutable -> asio::awaitable<void> {
          auto write = write_config(fd, std::move(text));
          auto result = co_await std::move(write);
          outcome->complete(result ? std::pair(written, std::string()) : std::pair(refused, result.error().message));
        },
        asio::detached);
    auto decided = outcome->wait();
    const auto [how, error] = co_await std::move(decided);
    if (subscription) state->stop_signal.unsubscribe(*subscription);
    if (how != written) {
      // No watcher owns the child yet, so this path has to kill it itself.
      child.kill();
      if (how == stopped) co_return std::unexpected(CommandError{command_error::Code::cancelled, "", std::nullopt});
      co_return std::unexpected(
          CommandError{command_error::Code::spawn_failed, fmt::format("{}: {}", name, error), std::nullopt});
    }
  }

  // Numbered only once the configuration is written, so a failed start uses up no number.
  CoreProcess core{pid, std::make_shared<StopRequest>(), std::make_shared<runtime::WatchedFlag>(), ++state->core_seq};
  // Both streams have to be taken before the child is moved into the watcher below.
  const int out = child.take_stdout();
  const int err = child.take_stderr();
  auto reader_out = read_core_output(out, state, name);
  asio::co_spawn(ex, std::move(reader_out), asio::detached);
  auto reader_err = read_core_output(err, state, name);
  asio::co_spawn(ex, std::move(reader_err), asio::detached);
  auto watcher = watch_core_exit(std::move(child), name, state, core.stop, core.exited, core.seq, generation);
  asio::co_spawn(ex, std::move(watcher), asio::detached);
  co_return core;
}

}  // namespace engine
