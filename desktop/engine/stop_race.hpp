#pragma once
// Every wait of a connection start gives way to the state's stop signal: as soon as the signal
// reads true (also when it already does), the wait answers "cancelled" with an empty message and
// the inner operation is cancelled, so its timers, sockets and blocking calls stop instead of
// running on unobserved. A poisoned signal cannot be watched: the inner operation then runs alone.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <expected>
#include <memory>
#include <optional>

#include "desktop/model/command_error.hpp"
#include "desktop/runtime/rendezvous.hpp"
#include "desktop/state/app_state.hpp"

namespace engine {

template <class T>
using Cancellable = boost::asio::awaitable<std::expected<T, command_error::CommandError>>;

inline command_error::CommandError cancelled_error() { return {command_error::Code::cancelled, "", std::nullopt}; }

template <class T>
Cancellable<T> race_stop_signal(state::AppState& state, Cancellable<T> inner) {
  using Result = std::expected<T, command_error::CommandError>;
  auto first = std::make_shared<runtime::Rendezvous<Result>>();
  const auto subscription = state.stop_signal.subscribe([first](bool on) {
    if (on) first->complete(std::unexpected(cancelled_error()));
  });
  if (!subscription) co_return co_await std::move(inner);
  if (state.stop_signal.get()) {
    state.stop_signal.unsubscribe(*subscription);
    co_return std::unexpected(cancelled_error());
  }
  // The inner operation runs on a strand of its own, so its cancellation can be emitted there
  // from whatever thread raised the signal.
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  auto cancel = std::make_shared<boost::asio::cancellation_signal>();
  boost::asio::co_spawn(
      strand,
      [first, inner = std::move(inner)]() mutable -> boost::asio::awaitable<void> {
        try {
          Result result = co_await std::move(inner);
          first->complete(std::move(result));
        } catch (...) {
          // Detached tasks drop their failures: answer one, or the race would never end.
          first->complete(
              std::unexpected(command_error::CommandError{command_error::Code::internal, "task failed", std::nullopt}));
        }
      },
      // The completion owns the signal, so it lives as long as the inner operation's slot.
      boost::asio::bind_cancellation_slot(cancel->slot(), [cancel](std::exception_ptr) {}));
  auto decided = first->wait();
  Result result = co_await std::move(decided);
  state.stop_signal.unsubscribe(*subscription);
  if (!result && result.error().code == command_error::Code::cancelled)
    boost::asio::post(strand, [cancel] { cancel->emit(boost::asio::cancellation_type::terminal); });
  co_return result;
}

}  // namespace engine
