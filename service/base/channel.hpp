#pragma once
// A queue between the service's threads: senders put values in, one receiver takes them out in
// order, and closing it lets the receiver finish what is queued and then stop.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace svc_base {

template <class T>
class Channel {
 public:
  // False once the channel is closed: the value is dropped.
  bool send(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      queue_.push_back(std::move(value));
    }
    ready_.notify_one();
    return true;
  }

  // The next value; none when the channel is closed and empty.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    return value;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> queue_;
  bool closed_ = false;
};

}  // namespace svc_base
