#pragma once
// A framework handle that keeps every emitted event (and hands it at once to the listeners
// registered for its name), queues main-thread work until the test runs it, stands in for the
// tray until one is registered (counting menu rebuilds), records exit and restart requests, and
// can be told to refuse emissions or main-thread work. Event names are checked as the framework
// checks them.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/state/lib.hpp"
#include "desktop/state/tray_control.hpp"

namespace fakes {

class RecordingAppHandle : public lib::AppHandle {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };

  std::optional<std::string> refuse_with;              // when set, every emission fails with this text
  std::optional<std::string> refuse_main_thread_with;  // when set, main-thread work is refused
  // The test's tray, once it makes one: the stand-in passes statuses and languages to it.
  std::shared_ptr<state::TrayControl> tray;

  std::expected<void, lib::HandleError> emit(std::string_view event, std::string_view payload_json) override {
    if (auto valid = lib::check_event_name(event); !valid) return valid;
    std::vector<std::shared_ptr<const lib::EventListener>> calls;
    {
      std::lock_guard lock(mutex_);
      if (refuse_with) return std::unexpected(lib::HandleError{*refuse_with});
      events_.push_back({std::string(event), std::string(payload_json)});
      for (const auto& [id, listener] : listeners_)
        if (listener.first == event) calls.push_back(listener.second);
    }
    for (const auto& call : calls) (*call)(event, payload_json);
    return {};
  }
  std::expected<lib::ListenerId, lib::HandleError> listen(std::string_view event,
                                                          lib::EventListener listener) override {
    if (auto valid = lib::check_event_name(event); !valid) return std::unexpected(std::move(valid).error());
    std::lock_guard lock(mutex_);
    const lib::ListenerId id = next_listener_++;
    listeners_.emplace(id,
                       std::pair{std::string(event), std::make_shared<const lib::EventListener>(std::move(listener))});
    return id;
  }
  void unlisten(lib::ListenerId id) override {
    std::lock_guard lock(mutex_);
    listeners_.erase(id);
  }
  void request_exit(int code) override {
    std::lock_guard lock(mutex_);
    exit_requests_.push_back({code, false});
  }
  void request_restart() override {
    std::lock_guard lock(mutex_);
    exit_requests_.push_back({std::nullopt, true});
  }
  std::expected<void, lib::HandleError> run_on_main_thread(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    if (refuse_main_thread_with) return std::unexpected(lib::HandleError{*refuse_main_thread_with});
    main_thread_.push_back(std::move(work));
    return {};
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
  // The menu rebuilds the stand-in was asked for.
  int tray_rebuilds() const {
    std::lock_guard lock(mutex_);
    return tray_rebuilds_;
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<lib::ExitRequest> exit_requests() const {
    std::lock_guard lock(mutex_);
    return exit_requests_;
  }
  std::size_t listener_count() const {
    std::lock_guard lock(mutex_);
    return listeners_.size();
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
  std::map<lib::ListenerId, std::pair<std::string, std::shared_ptr<const lib::EventListener>>> listeners_;
  lib::ListenerId next_listener_ = 1;
  std::vector<lib::ExitRequest> exit_requests_;
  lib::ManagedStore managed_;

  // Counts menu rebuilds; the rest goes to the test's tray.
  class TrayStandIn final : public state::TrayControl {
   public:
    explicit TrayStandIn(RecordingAppHandle& owner) : owner_(owner) {}
    void rebuild_menu(lib::AppHandle&) override {
      std::lock_guard lock(owner_.mutex_);
      ++owner_.tray_rebuilds_;
    }
    void show_status(lib::AppHandle& app, const connection_status::ConnectionStatus& status) override {
      if (owner_.tray) owner_.tray->show_status(app, status);
    }
    void set_language(std::string language) override {
      if (owner_.tray) owner_.tray->set_language(std::move(language));
    }
    bool icon_shown() const override { return owner_.tray && owner_.tray->icon_shown(); }

   private:
    RecordingAppHandle& owner_;
  };
  std::shared_ptr<TrayStandIn> tray_stand_in_ = std::make_shared<TrayStandIn>(*this);

 protected:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) override {
    return managed_.put(type, std::move(value));
  }
  std::shared_ptr<void> managed_erased(std::type_index type) const override {
    auto found = managed_.get(type);
    if (!found && type == std::type_index(typeid(state::TrayControl)))
      return std::shared_ptr<state::TrayControl>(tray_stand_in_);
    return found;
  }
};

}  // namespace fakes
