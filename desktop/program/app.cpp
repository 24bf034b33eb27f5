/*
 * Runs an application's work as one queue of closures, event deliveries and exit requests. Callers
 * append from their own threads, and whichever thread drains the queue handles the items in order,
 * outside the lock. The queue is drained by a blocking loop, by a toolkit's main loop or by a
 * single non-blocking pass, and each ends at the first exit request that the filter lets through.
 * One mutex guards the queue, listeners, sink, filter and waker.
 */
#include "desktop/program/app.hpp"

#include <atomic>
#include <exception>
#include <utility>

namespace program {
namespace {

// Marks the calling thread as the one handling the queue while an item runs; an item run inside
// another (run_pending from posted work) puts the marking back as it found it.
class HandlingQueue {
 public:
  explicit HandlingQueue(std::atomic<std::thread::id>& thread)
      : thread_(thread), before_(thread.exchange(std::this_thread::get_id())) {}
  ~HandlingQueue() { thread_.store(before_); }
  HandlingQueue(const HandlingQueue&) = delete;
  HandlingQueue& operator=(const HandlingQueue&) = delete;

 private:
  std::atomic<std::thread::id>& thread_;
  std::thread::id before_;
};

}  // namespace

// True only while an item is being handled on the calling thread; between items even the draining
// thread gets the answer its idle marking gives.
bool App::on_main_thread() const { return handling_thread_.load() == std::this_thread::get_id(); }

std::expected<void, lib::HandleError> App::emit(std::string_view event, std::string_view payload_json) {
  if (auto valid = lib::check_event_name(event); !valid) return valid;
  // Success means the event is queued; sinks and listeners hear it when the queue is drained.
  push(Delivery{std::string(event), std::string(payload_json)});
  return {};
}

std::expected<lib::ListenerId, lib::HandleError> App::listen(std::string_view event, lib::EventListener listener) {
  if (auto valid = lib::check_event_name(event); !valid) return std::unexpected(std::move(valid).error());
  std::lock_guard lock(mutex_);
  const lib::ListenerId id = next_listener_++;
  listeners_.push_back({id, std::string(event), std::make_shared<const lib::EventListener>(std::move(listener))});
  return id;
}

void App::unlisten(lib::ListenerId id) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [id](const Listener& l) { return l.id == id; });
}

std::expected<void, lib::HandleError> App::run_on_main_thread(std::function<void()> work) {
  push(std::move(work));
  return {};
}

void App::request_exit(int code) { request(lib::ExitRequest{code, false}); }

void App::request_restart() { request(lib::ExitRequest{std::nullopt, true}); }

void App::request(lib::ExitRequest exit) { push(exit); }

void App::set_event_sink(EventSink sink) {
  // An empty sink is stored as null, so the test in deliver skips it instead of calling an empty
  // function.
  auto shared = sink ? std::make_shared<const EventSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(mutex_);
  sink_ = std::move(shared);
}

void App::set_exit_filter(ExitFilter filter) {
  std::lock_guard lock(mutex_);
  exit_filter_ = std::move(filter);
}

// Also handles items queued by the items it runs. With work, exit, work queued, an accepted exit
// returns at once and leaves the last work in the queue.
std::optional<lib::ExitRequest> App::run_pending() {
  while (auto item = pop()) {
    if (auto exit = handle(*item)) return exit;
  }
  return std::nullopt;
}

lib::ExitRequest App::run() {
  for (;;) {
    Item item;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return !queue_.empty(); });
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    if (auto exit = handle(item)) return *exit;
  }
}

lib::ExitRequest App::run(platform::MainLoop& loop) {
  // Shared with the drains already posted, which may outlive this call inside the loop's queue.
  struct Run {
    // Set while a drain is posted but not started, so three quick pushes cost one post.
    std::atomic<bool> posted{false};
    bool done = false;
    std::optional<lib::ExitRequest> exit;
    std::exception_ptr failure;
  };
  auto run = std::make_shared<Run>();
  std::function<void()> drain = [this, run, &loop] {
    // Cleared before draining: an item pushed after the last pop then posts a new drain, where
    // clearing afterwards could leave it waiting.
    run->posted.store(false);
    if (run->done) return;
    // Nothing may unwind through the toolkit's C frames: a failure ends the loop and is
    // rethrown below.
    try {
      if (auto exit = run_pending()) {
        run->done = true;
        run->exit = exit;
        loop.quit();
      }
    } catch (...) {
      run->done = true;
      run->failure = std::current_exception();
      loop.quit();
    }
  };
  {
    std::lock_guard lock(mutex_);
    waker_ = [run, drain, &loop] {
      if (!run->posted.exchange(true)) loop.post(drain);
    };
  }
  // Items queued before the waker was set have posted nothing, so this first drain picks them up.
  run->posted.store(true);
  loop.post(drain);
  loop.run();
  {
    std::lock_guard lock(mutex_);
    waker_ = nullptr;
  }
  if (run->failure) std::rethrow_exception(run->failure);
  // The loop can also end without an accepted exit from the queue; a default request is returned
  // then.
  return run->exit.value_or(lib::ExitRequest{});
}

std::size_t App::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

bool App::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  return managed_.put(type, std::move(value));
}

std::shared_ptr<void> App::managed_erased(std::type_index type) const { return managed_.get(type); }

void App::push(Item item) {
  std::function<void()> waker;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(item));
    // Copied under the lock because run may clear it meanwhile, and called after unlocking.
    waker = waker_;
  }
  wake_.notify_one();
  if (waker) waker();
}

std::optional<App::Item> App::pop() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  Item item = std::move(queue_.front());
  queue_.pop_front();
  return item;
}

std::optional<lib::ExitRequest> App::handle(Item& item) {
  const HandlingQueue marked(handling_thread_);
  if (auto* work = std::get_if<std::function<void()>>(&item)) {
    if (*work) (*work)();
    return std::nullopt;
  }
  if (const auto* delivery = std::get_if<Delivery>(&item)) {
    deliver(*delivery);
    return std::nullopt;
  }
  const lib::ExitRequest exit = std::get<lib::ExitRequest>(item);
  ExitFilter filter;
  {
    std::lock_guard lock(mutex_);
    filter = exit_filter_;
  }
  // A refusing filter drops the request and the queue goes on; without a filter every exit passes.
  if (filter && !filter(exit)) return std::nullopt;
  return exit;
}

void App::deliver(const Delivery& delivery) {
  // Called without the lock, so a sink or listener may emit, listen or unlisten itself.
  std::shared_ptr<const EventSink> sink;
  // Shared pointers keep each call alive if it is unlistened meanwhile; it still receives this
  // event, while a listener added now starts with the next.
  std::vector<std::shared_ptr<const lib::EventListener>> calls;
  {
    std::lock_guard lock(mutex_);
    sink = sink_;
    for (const Listener& l : listeners_)
      if (l.event == delivery.event) calls.push_back(l.call);
  }
  if (sink) (*sink)(delivery.event, delivery.payload);
  for (const auto& call : calls) (*call)(delivery.event, delivery.payload);
}

}  // namespace program
