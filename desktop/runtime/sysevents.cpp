#include "desktop/runtime/sysevents.hpp"

#include <net/if.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/ascii.hpp"
#include "platform/system/address_watch.hpp"
#include "platform/system/sleep_watch.hpp"

namespace sysevents {

namespace detail {

struct Channel {
  std::mutex mutex;
  std::deque<std::uint8_t> queue;
  bool receiver_gone = false;
  bool senders_gone = false;
  // The receiver's pending wait, when it is waiting: resumes it on its own executor. Called
  // without the mutex.
  std::move_only_function<void(std::optional<std::uint8_t>)> waiting;

  template <class Handler>
  static void complete(Handler handler, std::optional<std::uint8_t> value) {
    auto executor = boost::asio::get_associated_executor(handler);
    boost::asio::post(executor, [handler = std::move(handler), value]() mutable { std::move(handler)(value); });
  }

  void push(std::uint8_t byte) {
    decltype(waiting) handler;
    {
      std::lock_guard lock(mutex);
      if (receiver_gone) return;
      if (!waiting) {
        queue.push_back(byte);
        return;
      }
      handler = std::exchange(waiting, nullptr);
    }
    handler(byte);
  }

  void close_senders() {
    decltype(waiting) handler;
    {
      std::lock_guard lock(mutex);
      senders_gone = true;
      if (!waiting) return;
      handler = std::exchange(waiting, nullptr);
    }
    handler(std::nullopt);
  }
};

}  // namespace detail

// Shared by every copy of a Sender; its end is the end of all senders.
struct Sender::Side {
  explicit Side(std::shared_ptr<detail::Channel> channel) : channel(std::move(channel)) {}
  ~Side() { channel->close_senders(); }
  std::shared_ptr<detail::Channel> channel;
};

void Sender::send(std::uint8_t byte) const {
  if (side_) side_->channel->push(byte);
}

Receiver::~Receiver() {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  channel_->receiver_gone = true;
  channel_->queue.clear();
}

std::optional<std::uint8_t> Receiver::try_recv() {
  std::lock_guard lock(channel_->mutex);
  if (channel_->queue.empty()) return std::nullopt;
  const std::uint8_t byte = channel_->queue.front();
  channel_->queue.pop_front();
  return byte;
}

boost::asio::awaitable<std::optional<std::uint8_t>> Receiver::recv() {
  auto initiate = [channel = channel_](auto handler) {
    std::optional<std::uint8_t> ready;  // stays none once every sender is gone
    {
      std::lock_guard lock(channel->mutex);
      if (!channel->queue.empty()) {
        ready = channel->queue.front();
        channel->queue.pop_front();
      } else if (!channel->senders_gone) {
        channel->waiting = [handler = std::move(handler)](std::optional<std::uint8_t> value) mutable {
          detail::Channel::complete(std::move(handler), value);
        };
        return;
      }
    }
    detail::Channel::complete(std::move(handler), ready);
  };
  // Made apart from the co_await: g++ 12 mishandles temporaries with destructors inside one.
  auto next = boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::optional<std::uint8_t>)>(
      std::move(initiate), boost::asio::use_awaitable);
  co_return co_await std::move(next);
}

std::pair<Sender, Receiver> make_channel() {
  auto channel = std::make_shared<detail::Channel>();
  Sender sender;
  sender.side_ = std::make_shared<Sender::Side>(channel);
  return {std::move(sender), Receiver(std::move(channel))};
}

void drop_event_channel(Receiver receiver) {
  // Ends here rather than with the caller's frame.
  const Receiver gone = std::move(receiver);
}

bool SenderCell::set(Sender sender) {
  std::lock_guard lock(mutex_);
  if (sender_ || closed_) return false;
  sender_ = std::move(sender);
  return true;
}

void SenderCell::close() {
  std::optional<Sender> gone;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    gone = std::exchange(sender_, std::nullopt);
  }
  // Ends here, outside the lock: the last sender's end resumes the receiver.
}

std::optional<Sender> SenderCell::get() const {
  std::lock_guard lock(mutex_);
  return sender_;
}

void SenderCell::send(std::uint8_t byte) const {
  std::lock_guard lock(mutex_);
  if (sender_) sender_->send(byte);
}

void post_system_event(std::uint8_t byte, const SenderCell& cell) { cell.send(byte); }

unsigned long on_power_event(void* context, unsigned long type, void*) {
  if (type == kResumeAutomatic) post_system_event(kResume, *static_cast<const SenderCell*>(context));
  return 0;
}

bool is_tunnel_alias(std::string_view alias) {
  alias = alias.substr(0, alias.find('\0'));
  return ascii::equals_lowered(alias, "q58");
}

std::optional<std::string> interface_alias(const AddressRow& row) {
  char name[IF_NAMESIZE] = {};
  if (row.interface_index == 0 || !::if_indextoname(row.interface_index, name)) return std::nullopt;
  return std::string(name);
}

void on_address_change(void* context, const AddressRow* row, int) {
  const auto& given = *static_cast<const AddressContext*>(context);
  if (row) {
    const auto alias = given.alias_of(*row);
    if (alias && is_tunnel_alias(*alias)) return;
  }
  post_system_event(kNetworkChange, *given.cell);
}

void register_system_notifications(std::shared_ptr<SenderCell> cell) {
  // Resume from sleep: logind's PrepareForSleep(false) on the system bus stands for the power
  // event; without a system bus resumes reach the watchdog through the address changes they cause.
  // The watchers live as long as the process, so they share the cell rather than point into it.
  (void)platform::watch_resume([cell] { on_power_event(cell.get(), kResumeAutomatic, nullptr); });
  auto context = std::make_shared<AddressContext>(AddressContext{.cell = cell.get(), .alias_of = interface_alias});
  (void)platform::watch_address_changes([context, cell](std::uint32_t index) {
    const AddressRow row{index};
    on_address_change(context.get(), &row, 0);
  });
}

}  // namespace sysevents
