#pragma once
// A set of tasks whose ends arrive as events, in the order they happen, for one owner awaiting
// them. The owner and its tasks run on one strand. Dropping the group cancels what still runs
// and closes the event queue: no task outlives its owner's interest.
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace runtime {

template <class T>
class TaskGroup {
 public:
  struct Event {
    int tag = 0;
    std::optional<T> value;  // none: a timer, or a task that ended abnormally
  };

  explicit TaskGroup(boost::asio::any_io_executor ex) : channel_(std::make_shared<Channel>(ex, kCapacity)) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() {
    for (const auto& signal : signals_) signal->emit(boost::asio::cancellation_type::terminal);
    channel_->close();
  }

  void spawn(int tag, boost::asio::awaitable<T> task) { launch(deliver(channel_, tag, std::move(task))); }
  void spawn_timer(int tag, boost::asio::awaitable<void> wait) { launch(ring(channel_, tag, std::move(wait))); }

  boost::asio::awaitable<Event> next() {
    // Made apart from the co_await: g++ 12 mishandles temporaries with destructors inside one.
    auto receiving = channel_->async_receive(boost::asio::use_awaitable);
    Event event = co_await std::move(receiving);
    co_return event;
  }

 private:
  using Channel = boost::asio::experimental::channel<void(boost::system::error_code, Event)>;
  static constexpr std::size_t kCapacity = 256;

  void launch(boost::asio::awaitable<void> task) {
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    signals_.push_back(signal);
    // The completion handler owns the signal, so it lives as long as the task's slot does.
    boost::asio::co_spawn(channel_->get_executor(), std::move(task),
                          boost::asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
  }

  static boost::asio::awaitable<void> deliver(std::shared_ptr<Channel> channel, int tag,
                                              boost::asio::awaitable<T> task) {
    std::optional<T> value;
    try {
      T result = co_await std::move(task);
      value = std::move(result);
    } catch (...) {
      // Ended abnormally: counts as finished, with nothing to report.
    }
    boost::system::error_code ignored;
    try {
      Event event{tag, std::move(value)};
      auto sending = channel->async_send(boost::system::error_code{}, std::move(event),
                                         boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
      co_await std::move(sending);
    } catch (...) {
      // Cancelled with its owner: nobody listens any more.
    }
  }

  static boost::asio::awaitable<void> ring(std::shared_ptr<Channel> channel, int tag,
                                           boost::asio::awaitable<void> wait) {
    try {
      co_await std::move(wait);
      boost::system::error_code ignored;
      Event event{tag, std::nullopt};
      auto sending = channel->async_send(boost::system::error_code{}, std::move(event),
                                         boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
      co_await std::move(sending);
    } catch (...) {
      // A cancelled timer rings nobody.
    }
  }

  std::shared_ptr<Channel> channel_;
  std::vector<std::shared_ptr<boost::asio::cancellation_signal>> signals_;
};

}  // namespace runtime
