#pragma once
// A framework handle that keeps every emitted event, queues main-thread work until the test runs
// it, counts tray menu rebuilds, and can be told to refuse emissions or main-thread work.
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/lib.hpp"

namespace fakes {

class RecordingAppHandle : public lib::AppHandle {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };

  std::optional<std::string> refuse_with;              // when set, every emission fails with this text
  std::optional<std::string> refuse_main_thread_with;  // when set, main-thread work is refused
  std::shared_ptr<tray::TrayState> tray;               // the tray, once the test makes one

  std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) override {
    std::lock_guard lock(mutex_);
    if (refuse_with) return std::unexpected(*refuse_with);
    events_.push_back({std::string(event), std::string(payload_json)});
    return {};
  }
  void manage(std::shared_ptr<state::AppState> state) override {
    std::lock_guard lock(mutex_);
    managed_ = std::move(state);
  }
  std::shared_ptr<state::AppState> managed() const override {
    std::lock_guard lock(mutex_);
    return managed_;
  }
  std::expected<void, std::string> run_on_main_thread(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    if (refuse_main_thread_with) return std::unexpected(*refuse_main_thread_with);
    main_thread_.push_back(std::move(work));
    return {};
  }
  std::shared_ptr<tray::TrayState> tray_state() const override { return tray; }
  void rebuild_tray_menu() override {
    std::lock_guard lock(mutex_);
    ++tray_rebuilds_;
  }

  // Runs the queued main-thread work in the order it was posted, including work posted meanwhile;
  // answers how many ran.
  int run_main_thread() {
    int ran = 0;
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard lock(mutex_);
        if (main_thread_.empty()) return ran;
        work = std::move(main_thread_.front());
        main_thread_.pop_front();
      }
      work();
      ++ran;
    }
  }
  std::size_t main_thread_queued() const {
    std::lock_guard lock(mutex_);
    return main_thread_.size();
  }
  int tray_rebuilds() const {
    std::lock_guard lock(mutex_);
    return tray_rebuilds_;
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Forgets the events emitted so far.
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::deque<std::function<void()>> main_thread_;
  int tray_rebuilds_ = 0;
  std::shared_ptr<state::AppState> managed_;
};

}  // namespace fakes
