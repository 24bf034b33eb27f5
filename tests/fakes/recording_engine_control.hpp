#pragma once
// An engine control that records each call: the flags of the connection starts, and how many
// kill-switch re-applications ran.
#include <mutex>
#include <vector>

#include "desktop/engine_control.hpp"

namespace fakes {

class RecordingEngineControl : public engine::Control {
 public:
  // What start_connection answers.
  std::expected<void, commands::CommandError> start_answer;

  boost::asio::awaitable<std::expected<void, commands::CommandError>> start_connection(bool from_command) override {
    std::lock_guard lock(mutex_);
    starts_.push_back(from_command);
    co_return start_answer;
  }
  boost::asio::awaitable<void> apply_strict_kill_switch() override {
    std::lock_guard lock(mutex_);
    ++kill_switch_applied_;
    co_return;
  }

  std::vector<bool> starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  int kill_switch_applied() const {
    std::lock_guard lock(mutex_);
    return kill_switch_applied_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<bool> starts_;
  int kill_switch_applied_ = 0;
};

}  // namespace fakes
