#pragma once
// The framework's application handle, headless: one queue that the main thread drains, holding
// posted work, event deliveries and exit requests in the order they arrived. Any thread may
// emit, post or ask to exit; none of them waits for the main thread. The window shell runs the
// same queue from its toolkit's main loop; tests and the test bridge call run_pending or run.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "desktop/state/lib.hpp"
#include "platform/base/main_loop.hpp"

namespace program {

class App final : public lib::AppHandle {
 public:
  // Receives every event delivered to the interface (the window's view, or the test bridge).
  using EventSink = lib::EventListener;
  // Decides an exit request on the main thread: false declines it and the loop goes on.
  using ExitFilter = std::function<bool(const lib::ExitRequest&)>;

  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  std::expected<void, lib::HandleError> emit(std::string_view event, std::string_view payload_json) override;
  std::expected<lib::ListenerId, lib::HandleError> listen(std::string_view event, lib::EventListener listener) override;
  void unlisten(lib::ListenerId id) override;
  std::expected<void, lib::HandleError> run_on_main_thread(std::function<void()> work) override;
  // True while the calling thread runs this App's queued work or deliveries.
  bool on_main_thread() const override;
  void request_exit(int code) override;
  void request_restart() override;
  // Any exit request, including the framework's own one without a code.
  void request(lib::ExitRequest exit);

  // Attaches the interface: deliveries from now on go to `sink` as well as to the listeners; an
  // empty sink detaches it. Events delivered while none is attached never reach the interface.
  void set_event_sink(EventSink sink);
  // Without a filter every exit request is accepted.
  void set_exit_filter(ExitFilter filter);

  // Runs the queue on the calling thread (the main thread): work, deliveries and exit requests in
  // order, including those queued meanwhile, until it is empty or an exit request is accepted.
  // Answers the accepted request; what is still queued after it stays queued. An exception from
  // posted work, a sink or a listener leaves through here, the queue intact behind it.
  std::optional<lib::ExitRequest> run_pending();
  // The main loop: as run_pending, but waits for more instead of returning when the queue is
  // empty; ends with the first exit request accepted.
  lib::ExitRequest run();
  // The same on a toolkit's main loop: the queue is drained on the loop's thread whenever
  // something arrives, and the loop is quit with the first exit request accepted.
  lib::ExitRequest run(platform::MainLoop& loop);

  // Items waiting in the queue.
  std::size_t queued() const;

 protected:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) override;
  std::shared_ptr<void> managed_erased(std::type_index type) const override;

 private:
  struct Delivery {
    std::string event;
    std::string payload;
  };
  using Item = std::variant<std::function<void()>, Delivery, lib::ExitRequest>;
  struct Listener {
    lib::ListenerId id;
    std::string event;
    std::shared_ptr<const lib::EventListener> call;
  };

  void push(Item item);
  std::optional<Item> pop();
  // The accepted exit request, when the item was one.
  std::optional<lib::ExitRequest> handle(Item& item);
  void deliver(const Delivery& delivery);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Item> queue_;
  std::shared_ptr<const EventSink> sink_;
  ExitFilter exit_filter_;
  std::vector<Listener> listeners_;
  lib::ListenerId next_listener_ = 1;
  lib::ManagedStore managed_;
  // While run(loop) runs: schedules a drain on the loop.
  std::function<void()> waker_;
  // The thread handling an item of the queue now; none between items.
  std::atomic<std::thread::id> handling_thread_{};
};

}  // namespace program
