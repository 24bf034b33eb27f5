/*
 * Every override notes its call under one mutex and does no engine work; start_connection and
 * reconnect_current then answer with whatever the test has put in start_answer and
 * reconnect_answer. The getters take the same mutex and return copies, so a test may read them
 * while calls arrive from another thread. Asio coroutines start only when awaited, so one that is
 * created and dropped leaves no record.
 */
#pragma once
// An engine control that records each call: the flags of the connection starts, how many
// kill-switch re-applications and stops ran, and the notices raised.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "desktop/model/engine_control.hpp"

namespace fakes {

class RecordingEngineControl : public engine_control::Control {
 public:
  // What start_connection answers.
  std::expected<void, command_error::CommandError> start_answer;

  boost::asio::awaitable<std::expected<void, command_error::CommandError>> start_connection(
      bool from_command) override {
    // No co_await follows, so the coroutine never suspends while it holds the lock.
    std::lock_guard lock(mutex_);
    starts_.push_back(from_command);
    co_return start_answer;
  }
  boost::asio::awaitable<void> apply_strict_kill_switch() override {
    std::lock_guard lock(mutex_);
    ++kill_switch_applied_;
    co_return;
  }

  boost::asio::awaitable<void> stop_connection() override {
    std::lock_guard lock(mutex_);
    ++stops_;
    co_return;
  }
  void notify_connection_event(engine_control::ConnectionEvent event, std::string location) override {
    std::lock_guard lock(mutex_);
    notices_.emplace_back(event, std::move(location));
  }

  // What reconnect_current answers.
  std::expected<bool, command_error::CommandError> reconnect_answer = true;
  boost::asio::awaitable<std::expected<bool, command_error::CommandError>> reconnect_current() override {
    std::lock_guard lock(mutex_);
    // Counted before the answer is given, so an error or false in reconnect_answer still adds one.
    ++reconnects_;
    co_return reconnect_answer;
  }
  int reconnects() const {
    std::lock_guard lock(mutex_);
    return reconnects_;
  }

  std::vector<bool> starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  int kill_switch_applied() const {
    std::lock_guard lock(mutex_);
    return kill_switch_applied_;
  }

  int stops() const {
    std::lock_guard lock(mutex_);
    return stops_;
  }
  std::vector<std::pair<engine_control::ConnectionEvent, std::string>> notices() const {
    std::lock_guard lock(mutex_);
    return notices_;
  }

 private:
  // Mutable because the const getters must lock it too.
  mutable std::mutex mutex_;
  std::vector<bool> starts_;
  int reconnects_ = 0;
  int kill_switch_applied_ = 0;
  int stops_ = 0;
  std::vector<std::pair<engine_control::ConnectionEvent, std::string>> notices_;
};

}  // namespace fakes
