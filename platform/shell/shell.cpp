/*
 * Records each shell call and answers it from a queue scripted beforehand, falling back to a fixed
 * answer once the queue is empty. The records, queues and application id share one mutex, and the
 * readers hand out copies. shell_execute_ex is the call that really starts a program: it settles
 * the scripted elevation under the lock, then builds the command and spawns it outside.
 * split_command_line turns the call's parameters into separate arguments for that.
 */
#include "platform/shell/shell.hpp"

#include <iterator>
#include <utility>

#include "platform/base/windows_paths.hpp"
#include "platform/system/registry.hpp"

namespace platform {

int Shell::message_box(std::string text, std::string caption, unsigned flags) {
  std::lock_guard lock(mutex_);
  // Echoed before the strings are moved into the record, which would leave nothing to print.
  if (echo_) std::fprintf(echo_, "[%s] %s\n", caption.c_str(), text.c_str());
  boxes_.push_back({std::move(text), std::move(caption), flags});
  if (answers_.empty()) return kIdNo;
  const int answer = answers_.front();
  answers_.pop_front();
  return answer;
}

int Shell::shell_execute(ShellExecuteCall call) {
  std::lock_guard lock(mutex_);
  if (echo_) std::fprintf(echo_, "%s %s\n", call.verb.c_str(), call.file.c_str());
  executed_.push_back(std::move(call));
  if (shell_results_.empty()) return kShellExecuteOk;
  const int result = shell_results_.front();
  shell_results_.pop_front();
  return result;
}

std::expected<void, SysError> Shell::start_process(ProcessStartCall call) {
  std::lock_guard lock(mutex_);
  if (echo_) std::fprintf(echo_, "start %s %s\n", call.program.c_str(), call.arguments.c_str());
  started_.push_back(std::move(call));
  if (start_results_.empty()) return {};
  auto result = std::move(start_results_.front());
  start_results_.pop_front();
  return result;
}

ShellExecuteExResult Shell::shell_execute_ex(ShellExecuteCall call) {
  SpawnCommand command;
  // Filled under the lock and used after it, so a slow spawn does not hold up other calls. The
  // pointer stays good because launcher_ is set once and not replaced while the Shell lives.
  Launcher* launcher = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (echo_) std::fprintf(echo_, "%s %s %s\n", call.verb.c_str(), call.file.c_str(), call.parameters.c_str());
    // Recorded before the elevation is settled, so declined calls show up too. The verb and `show`
    // go no further than this record.
    executed_ex_.push_back(call);
    ElevationAnswer answer = ElevationAnswer::consent;
    if (!elevation_answers_.empty()) {
      answer = elevation_answers_.front();
      elevation_answers_.pop_front();
    }
    if (answer == ElevationAnswer::decline) return std::unexpected(windows_error(kErrorCancelled));
    // Success without a process: nothing is spawned, and the caller must cope with an empty
    // optional.
    if (answer == ElevationAnswer::no_handle) return std::optional<Child>{};
    if (!launcher_) launcher_ = std::make_unique<Launcher>();
    launcher = launcher_.get();
  }
  const auto native = native_path(machine_.drive_root, call.file);
  // A file that does not map to a native path is used as given.
  command.program = native ? native->string() : call.file;
  // What the elevated start leaves for running_elevated() to see: an argument, as the started
  // program's environment must not decide whether it is elevated.
  command.args = machine_arguments(machine_);
  // Must precede the caller's parameters. For parameters "-a b" the started program sees the
  // machine options, this option, -a, then b.
  command.args.emplace_back(kElevatedStartOption);
  for (std::string& arg : split_command_line(call.parameters)) command.args.push_back(std::move(arg));
  if (!call.directory.empty()) command.working_dir = call.directory;
  auto child = launcher->spawn(command);
  if (!child) {
    // The two kinds callers can tell apart become Windows codes; any other failure keeps the
    // spawn's own code and message.
    switch (child.error().kind) {
      case SpawnErrorKind::not_found: return std::unexpected(windows_error(kErrorFileNotFound));
      case SpawnErrorKind::access_denied: return std::unexpected(windows_error(kErrorAccessDenied));
      case SpawnErrorKind::other: break;
    }
    return std::unexpected(SysError{static_cast<std::uint32_t>(child.error().code), child.error().message});
  }
  return std::optional<Child>(std::move(*child));
}

void Shell::set_app_user_model_id(std::string id) {
  std::lock_guard lock(mutex_);
  app_id_ = std::move(id);
}

// Replaces the queue, as the other script functions do: answers left over from an earlier script
// are dropped, not kept in front.
void Shell::script_answers(std::vector<int> answers) {
  std::lock_guard lock(mutex_);
  answers_.assign(answers.begin(), answers.end());
}

void Shell::script_shell_results(std::vector<int> results) {
  std::lock_guard lock(mutex_);
  shell_results_.assign(results.begin(), results.end());
}

void Shell::script_start_results(std::vector<std::expected<void, SysError>> results) {
  std::lock_guard lock(mutex_);
  start_results_.assign(std::make_move_iterator(results.begin()), std::make_move_iterator(results.end()));
}

void Shell::script_elevation(std::vector<ElevationAnswer> answers) {
  std::lock_guard lock(mutex_);
  elevation_answers_.assign(answers.begin(), answers.end());
}

std::vector<ShellExecuteCall> Shell::executed_ex() const {
  std::lock_guard lock(mutex_);
  return executed_ex_;
}

std::vector<MessageBoxCall> Shell::message_boxes() const {
  std::lock_guard lock(mutex_);
  return boxes_;
}

std::vector<ShellExecuteCall> Shell::executed() const {
  std::lock_guard lock(mutex_);
  return executed_;
}

std::vector<ProcessStartCall> Shell::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

std::optional<std::string> Shell::app_user_model_id() const {
  std::lock_guard lock(mutex_);
  return app_id_;
}

// A single pass with two flags: `quoted` makes blanks literal, and `in_argument` tells an empty
// argument from none. So a "b c" "" gives three arguments: a, b c and an empty one.
std::vector<std::string> split_command_line(std::string_view parameters) {
  std::vector<std::string> args;
  std::string current;
  bool in_argument = false;
  bool quoted = false;
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    const char c = parameters[i];
    // Applies inside a group only; elsewhere a backslash is an ordinary character, so C:\dir comes
    // through unchanged.
    if (quoted && c == '\\' && i + 1 < parameters.size() && parameters[i + 1] == '"') {
      current += '"';
      ++i;
    } else if (c == '"') {
      // A quote toggles the group without ending the argument: x"y z" is the one argument xy z.
      quoted = !quoted;
      in_argument = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      // In a run of blanks just the first one closes an argument; the rest find in_argument false
      // and add nothing.
      if (in_argument) args.push_back(std::move(current));
      // Needed after the move, which leaves the string's content unspecified.
      current.clear();
      in_argument = false;
    } else {
      current += c;
      in_argument = true;
    }
  }
  // The last argument has no blank after it; a group left open also ends here, with what it
  // gathered.
  if (in_argument) args.push_back(std::move(current));
  return args;
}

}  // namespace platform
