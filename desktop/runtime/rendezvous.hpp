#pragma once
// The first of several completers wins: any thread may complete it, one task awaits the value.
// Races that must abandon the loser (a blocking lookup, a stop signal) are built on it, where
// Asio's awaitable operators would wait for the loser to finish.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "desktop/runtime/hand_back.hpp"

namespace runtime {

template <class T>
class Rendezvous : public std::enable_shared_from_this<Rendezvous<T>> {
 public:
  // True for the first completion only; later ones are dropped.
  bool complete(T value) {
    std::move_only_function<void(T)> waiter;
    {
      std::lock_guard lock(mutex_);
      if (done_) return false;
      done_ = true;
      if (!waiter_) {
        value_.emplace(std::move(value));
        return true;
      }
      waiter = std::move(waiter_);
    }
    waiter(std::move(value));
    return true;
  }

  bool completed() const {
    std::lock_guard lock(mutex_);
    return done_;
  }

  // Awaited once. `on_cancel`, when given, runs (on the cancelling thread) when the awaiting task
  // is cancelled; the wait itself goes on until a completion arrives, so the work behind it is
  // stopped through `on_cancel` rather than left running.
  boost::asio::awaitable<T> wait(std::function<void()> on_cancel = {}) {
    auto self = this->shared_from_this();
    auto initiate = [self, on_cancel = std::move(on_cancel)](auto handler) {
      if (auto slot = boost::asio::get_associated_cancellation_slot(handler); on_cancel && slot.is_connected())
        slot.assign([on_cancel](boost::asio::cancellation_type) { on_cancel(); });
      HandBack resume(std::move(handler), boost::asio::system_executor());
      std::optional<T> ready;
      {
        std::lock_guard lock(self->mutex_);
        if (self->value_) {
          ready = std::move(self->value_);
        } else {
          self->waiter_ = std::move(resume);
          return;
        }
      }
      resume(std::move(*ready));
    };
    auto done = boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(T)>(std::move(initiate),
                                                                                           boost::asio::use_awaitable);
    co_return co_await std::move(done);
  }

 private:
  mutable std::mutex mutex_;
  bool done_ = false;
  std::optional<T> value_;
  std::move_only_function<void(T)> waiter_;
};

}  // namespace runtime
