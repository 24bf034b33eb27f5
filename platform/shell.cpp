/*
 * Records the calls made to the desktop shell instead of carrying them out: no box is shown and no
 * program is started. Each call is appended to a list and answered from a queue of scripted
 * results, or with a fixed default once the queue is empty. One mutex guards the lists, the queues
 * and the application id, so calls may come from several threads.
 */
#include "platform/shell.hpp"

#include <iterator>
#include <utility>

namespace platform {

int Shell::message_box(std::string text, std::string caption, unsigned flags) {
  std::lock_guard lock(mutex_);
  // Printed before the strings are moved into the record, which leaves them unspecified.
  if (echo_) std::fprintf(echo_, "[%s] %s\n", caption.c_str(), text.c_str());
  boxes_.push_back({std::move(text), std::move(caption), flags});
  // Without a scripted answer the user is taken to have said No. Answers scripted as 6, 7 go to
  // the first and second box, and a third gets the default.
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

std::expected<void, std::string> Shell::start_process(ProcessStartCall call) {
  std::lock_guard lock(mutex_);
  if (echo_) std::fprintf(echo_, "start %s %s\n", call.program.c_str(), call.arguments.c_str());
  started_.push_back(std::move(call));
  // An empty queue means the start succeeded.
  if (start_results_.empty()) return {};
  auto result = std::move(start_results_.front());
  start_results_.pop_front();
  return result;
}

void Shell::set_app_user_model_id(std::string id) {
  std::lock_guard lock(mutex_);
  app_id_ = std::move(id);
}

void Shell::script_answers(std::vector<int> answers) {
  std::lock_guard lock(mutex_);
  // Replaces answers still waiting from an earlier script rather than adding to them.
  answers_.assign(answers.begin(), answers.end());
}

void Shell::script_shell_results(std::vector<int> results) {
  std::lock_guard lock(mutex_);
  shell_results_.assign(results.begin(), results.end());
}

void Shell::script_start_results(std::vector<std::expected<void, std::string>> results) {
  std::lock_guard lock(mutex_);
  start_results_.assign(std::make_move_iterator(results.begin()), std::make_move_iterator(results.end()));
}

// Returns a copy, which later calls do not change.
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

}  // namespace platform
