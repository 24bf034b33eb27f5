#pragma once
// The host's channels: unsigned 32-bit values from any number of senders to one receiver. A send
// never blocks and is dropped once the receiver is gone; the receiver sees the end when every
// sender is gone.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace svc {

namespace channel_detail {
struct Shared {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<std::uint32_t> values;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace channel_detail

class ChannelSender {
 public:
  ChannelSender() = default;
  explicit ChannelSender(std::shared_ptr<channel_detail::Shared> shared) : shared_(std::move(shared)) { attach(); }
  ChannelSender(const ChannelSender& other) : shared_(other.shared_) { attach(); }
  ChannelSender(ChannelSender&& other) noexcept : shared_(std::move(other.shared_)) {}
  ChannelSender& operator=(ChannelSender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~ChannelSender() { detach(); }

  // False when the receiver is gone (the value is dropped).
  bool send(std::uint32_t value) const {
    if (!shared_) return false;
    std::lock_guard guard(shared_->lock);
    if (!shared_->receiver_alive) return false;
    shared_->values.push_back(value);
    shared_->ready.notify_one();
    return true;
  }

 private:
  void attach() {
    if (!shared_) return;
    std::lock_guard guard(shared_->lock);
    ++shared_->senders;
  }
  void detach() {
    if (!shared_) return;
    std::lock_guard guard(shared_->lock);
    if (--shared_->senders == 0) shared_->ready.notify_all();
  }
  std::shared_ptr<channel_detail::Shared> shared_;
};

class ChannelReceiver {
 public:
  explicit ChannelReceiver(std::shared_ptr<channel_detail::Shared> shared) : shared_(std::move(shared)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&&) noexcept = default;
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() {
    if (!shared_) return;
    std::lock_guard guard(shared_->lock);
    shared_->receiver_alive = false;
    shared_->values.clear();
  }

  // The next value; none once the channel is empty and every sender is gone.
  std::optional<std::uint32_t> receive() {
    std::unique_lock guard(shared_->lock);
    shared_->ready.wait(guard, [&] { return !shared_->values.empty() || shared_->senders == 0; });
    if (shared_->values.empty()) return std::nullopt;
    const std::uint32_t value = shared_->values.front();
    shared_->values.pop_front();
    return value;
  }

 private:
  std::shared_ptr<channel_detail::Shared> shared_;
};

// A new channel: its first sender and its receiver.
inline std::pair<ChannelSender, ChannelReceiver> make_channel() {
  auto shared = std::make_shared<channel_detail::Shared>();
  return {ChannelSender(shared), ChannelReceiver(shared)};
}

}  // namespace svc
