#pragma once
// What the state needs of the application shell and of the engine control: the framework's
// application handle (events, managed state, main-thread work, exit) and the engine lock.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

namespace engine {
struct EngineSession;  // the running engine; the engine control defines it
}

namespace state {
class EngineLock;
}  // namespace state

namespace lib {

// Why the application handle refused an emission, a listener or main-thread work; every caller
// ignores it or only tests it.
struct HandleError {
  std::string message;
  bool operator==(const HandleError&) const = default;
};

// Empty when `event` is a name the framework delivers: one or more ASCII letters, digits, '-',
// '/', ':' or '_'. Otherwise the refusal text every emission and listen answers with.
std::expected<void, HandleError> check_event_name(std::string_view event);

// A request to end the event loop. `code` is absent for the request the framework raises on its
// own (its last window destroyed); a restart starts the program again after the loop ends.
struct ExitRequest {
  std::optional<int> code;
  bool restart = false;
  bool operator==(const ExitRequest&) const = default;
};

// Called with the event name and its compact JSON payload.
using EventListener = std::function<void(std::string_view event, std::string_view payload_json)>;
using ListenerId = std::uint64_t;

// Shared objects by type, each stored once; the first one stays.
class ManagedStore {
 public:
  bool put(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> get(std::type_index type) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

// The framework's application handle.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Queues an event (a name and a compact JSON payload) for every listener of the interface and
  // every listener inside the program; never waits for them. Refuses a bad name
  // (check_event_name) or a handle that cannot deliver; emitters ignore the refusal.
  virtual std::expected<void, HandleError> emit(std::string_view event, std::string_view payload_json) = 0;
  // Calls `listener` with each later event of that name, where events are delivered; refuses a
  // bad name.
  virtual std::expected<ListenerId, HandleError> listen(std::string_view event, EventListener listener) = 0;
  // Stops the listener; an unknown id is ignored.
  virtual void unlisten(ListenerId id) = 0;

  // Registers a shared object under its type, once: false when one of that type was there
  // already (it stays). Set-up registers the AppState, the tray its state, the updater its own.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return manage_erased(std::type_index(typeid(T)), std::move(value));
  }
  // The object registered under `T`; none before that.
  template <class T>
  std::shared_ptr<T> managed() const {
    return std::static_pointer_cast<T>(managed_erased(std::type_index(typeid(T))));
  }

  // Queues `work` for the main thread, where window and tray changes must happen; the error says
  // why it could not be queued. A handle without a main thread refuses.
  virtual std::expected<void, HandleError> run_on_main_thread(std::function<void()> work);
  // True while the calling thread runs this handle's queued work: its main thread. A handle
  // without a main thread answers false.
  virtual bool on_main_thread() const;

  // Asks the event loop to end with `code`, or to end and start the program again. The run-loop
  // exit handling decides on the main thread; neither call waits for it.
  virtual void request_exit(int code) = 0;
  virtual void request_restart() = 0;

 protected:
  virtual bool manage_erased(std::type_index type, std::shared_ptr<void> value) = 0;
  virtual std::shared_ptr<void> managed_erased(std::type_index type) const = 0;
};

// A once-only slot for the handle: set-up fills it, emitters emit through it and do nothing
// while it is empty.
class AppHandleCell {
 public:
  // False when the cell was filled already; the first handle stays.
  bool set(std::shared_ptr<AppHandle> handle);
  std::shared_ptr<AppHandle> get() const;
  // What the handle in the cell manages as T; none while the cell is empty or T is not managed.
  template <class T>
  std::shared_ptr<T> managed() const {
    const auto handle = get();
    return handle ? handle->managed<T>() : nullptr;
  }
  std::expected<void, HandleError> emit(std::string_view event, std::string_view payload_json) const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<AppHandle> handle_;
};

// The process's cell.
AppHandleCell& app_handle();

// What the engine lock guards: the running engine session, or none.
struct EngineState {
  std::shared_ptr<engine::EngineSession> session;
};

// The engine lock over it lives in desktop/state/engine_lock.hpp, apart from this widely included
// header.

}  // namespace lib
