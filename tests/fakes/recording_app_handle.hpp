#pragma once
// A framework handle that keeps every emitted event and can be told to refuse emissions.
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

  std::optional<std::string> refuse_with;  // when set, every emission fails with this text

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
  std::shared_ptr<state::AppState> managed_;
};

}  // namespace fakes
