#pragma once
// Runs several blocking jobs at the same time on the runtime's blocking pool and resumes the
// awaiting task once each has reported. A job that throws is a panic of the blocking thread and
// ends the collection: the jobs that had not reported by then count as not reported (their later
// results are dropped).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "desktop/runtime/runtime.hpp"

namespace runtime {

template <class R>
Task<std::vector<std::optional<R>>> run_all_blocking(Runtime& rt, std::vector<std::function<R()>> jobs) {
  // Parameters are taken into locals first: g++ 12 can let a lambda in a coroutine reach the
  // caller's copy of a parameter instead of the frame's.
  Runtime* const runtime = &rt;
  std::vector<std::function<R()>> pending = std::move(jobs);
  const std::size_t count = pending.size();
  // Each job reports its index and whether it failed; the results wait in `results`.
  using Channel =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t, bool)>;
  struct Shared {
    Shared(boost::asio::any_io_executor ex, std::size_t n) : reports(std::move(ex), n), results(n) {}
    Channel reports;
    std::mutex mutex;
    std::vector<std::optional<R>> results;
  };
  // The channel belongs to the pool, which outlives its jobs: a job the collection no longer waits
  // for holds it after the awaiting task, and the task's loop, may be gone. The reports still
  // reach the task on its own executor.
  auto shared = std::make_shared<Shared>(runtime->blocking_executor(), count);
  const panic::Slot* panics = &runtime->panics();
  for (std::size_t i = 0; i < count; ++i) {
    boost::asio::post(runtime->blocking_executor(), [shared, panics, i, job = std::move(pending[i])] {
      bool failed = false;
      try {
        R result = job();
        std::lock_guard lock(shared->mutex);
        shared->results[i].emplace(std::move(result));
      } catch (...) {
        failed = true;
        panic::raise(*panics, detail::failure_text(std::current_exception()));
      }
      (void)shared->reports.try_send(boost::system::error_code{}, i, failed);
    });
  }
  std::vector<bool> reported(count, false);
  for (std::size_t got = 0; got < count; ++got) {
    auto receiving = shared->reports.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    const auto [error, index, failed] = co_await std::move(receiving);
    if (error || failed) break;
    reported[index] = true;
  }
  std::vector<std::optional<R>> results(count);
  {
    std::lock_guard lock(shared->mutex);
    for (std::size_t i = 0; i < count; ++i)
      if (reported[i]) results[i] = std::move(shared->results[i]);
  }
  co_return results;
}

}  // namespace runtime
