#pragma once
// What the state needs of the application shell and of the engine control: the framework's
// application handle (events, managed state) and the engine lock.
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace engine {
struct EngineSession;  // the running engine; the engine control defines it
}
namespace state {
struct AppState;
}
namespace tray {
struct TrayState;
}

namespace lib {

// The framework's application handle.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Delivers an event (a name and a JSON payload) to every listener of the interface; the
  // error says why it could not.
  virtual std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) = 0;
  // The state set-up registered with the framework; none before that.
  virtual void manage(std::shared_ptr<state::AppState> state) = 0;
  virtual std::shared_ptr<state::AppState> managed() const = 0;
  // Queues `work` for the main thread, where window and tray changes must happen; the error says
  // why it could not be queued. A handle without a main thread refuses.
  virtual std::expected<void, std::string> run_on_main_thread(std::function<void()> work);
  // The tray's managed state; none before the tray exists.
  virtual std::shared_ptr<tray::TrayState> tray_state() const;
  // Rebuilds the tray menu from the current state; main thread only.
  virtual void rebuild_tray_menu();
};

// A once-only slot for the handle: set-up fills it, emitters emit through it and do nothing
// while it is empty.
class AppHandleCell {
 public:
  // False when the cell was filled already; the first handle stays.
  bool set(std::shared_ptr<AppHandle> handle);
  std::shared_ptr<AppHandle> get() const;
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<AppHandle> handle_;
};

// The process's cell.
AppHandleCell& app_handle();

// The managed state, or none before set-up registered it.
std::shared_ptr<state::AppState> try_app_state(const AppHandle& handle);

// What the engine lock guards: the running engine session, or none.
struct EngineState {
  std::shared_ptr<engine::EngineSession> session;
};

// The engine lock over it lives in desktop/engine_lock.hpp, apart from this widely included
// header.
class EngineLock;

}  // namespace lib
