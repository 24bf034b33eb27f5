#include "platform/shell.hpp"

#include <utility>

namespace platform {

int Shell::message_box(std::string text, std::string caption, unsigned flags) {
  std::lock_guard lock(mutex_);
  if (echo_) std::fprintf(echo_, "[%s] %s\n", caption.c_str(), text.c_str());
  boxes_.push_back({std::move(text), std::move(caption), flags});
  if (answers_.empty()) return kIdNo;
  const int answer = answers_.front();
  answers_.pop_front();
  return answer;
}

void Shell::shell_execute(ShellExecuteCall call) {
  std::lock_guard lock(mutex_);
  if (echo_) std::fprintf(echo_, "%s %s\n", call.verb.c_str(), call.file.c_str());
  executed_.push_back(std::move(call));
}

void Shell::set_app_user_model_id(std::string id) {
  std::lock_guard lock(mutex_);
  app_id_ = std::move(id);
}

void Shell::script_answers(std::vector<int> answers) {
  std::lock_guard lock(mutex_);
  answers_.assign(answers.begin(), answers.end());
}

std::vector<MessageBoxCall> Shell::message_boxes() const {
  std::lock_guard lock(mutex_);
  return boxes_;
}

std::vector<ShellExecuteCall> Shell::executed() const {
  std::lock_guard lock(mutex_);
  return executed_;
}

std::optional<std::string> Shell::app_user_model_id() const {
  std::lock_guard lock(mutex_);
  return app_id_;
}

}  // namespace platform
