#pragma once
// The asynchronous runtime: commands and background tasks run as coroutines on a small pool of
// threads; work that blocks (files, sealing, processes) runs on a separate pool so it never holds
// up a task thread. Include this only where tasks are started or awaited: it pulls in Asio.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <expected>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include "desktop/runtime/hand_back.hpp"
#include "desktop/runtime/panic.hpp"

namespace runtime {

template <class T>
using Task = boost::asio::awaitable<T>;

class Runtime {
 public:
  // A failure that escapes a task or a blocking job is a panic, reported to `panics`.
  explicit Runtime(unsigned task_threads = 2, unsigned blocking_threads = 4,
                   const panic::Slot& panics = panic::process_slot());
  // Abandons what has not run yet, stops the program's blocking downloads (signal_exit) and joins
  // the threads.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() { return tasks_.get_executor(); }
  boost::asio::any_io_executor blocking_executor() { return blocking_.get_executor(); }

  // Starts a task that nobody awaits. A failure escaping it is reported as a panic and ends that
  // task only.
  void spawn(Task<void> task);

  const panic::Slot& panics() const { return panics_; }

  // Stopped once the program ends: the blocking downloads the program starts watch it beside
  // their own cancellation, so its end does not wait out their time-outs.
  std::stop_token exit_token() const { return exit_.get_token(); }
  // Stops that token. The destructor does it once the threads take no more work, so no task sees
  // the downloads it cuts short.
  void signal_exit() { exit_.request_stop(); }

  // Waits until every task and every blocking job has finished, then stops the threads; the
  // runtime takes no work after that. Tests use it to let spawned tasks finish.
  void join();

 private:
  boost::asio::thread_pool tasks_;
  boost::asio::thread_pool blocking_;
  const panic::Slot& panics_;
  std::stop_source exit_;
};

// What a blocking job answers: its result, or the text of the failure that ended it.
template <class R>
using BlockingResult = std::expected<R, std::string>;

namespace detail {
std::string failure_text(std::exception_ptr failure);
}

// Runs `job` on the blocking pool and resumes the awaiting task on its own executor with the
// job's result, or with the failure's text when the job threw; that failure is reported as a
// panic of the blocking thread first. The job holds the task's loop until it has handed the
// result back, and touches it no more after (HandBack).
template <class F>
auto run_blocking(Runtime& rt, F job) -> Task<BlockingResult<std::invoke_result_t<F&>>> {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "a blocking job answers a value");
  auto initiate = [&rt, job = std::move(job)](auto handler) mutable {
    HandBack resume(std::move(handler), rt.executor());
    auto run = [&panics = rt.panics(), job = std::move(job), resume = std::move(resume)]() mutable {
      // The job goes before the result is handed back: what it holds may be the task's, and the
      // task's loop may end right after.
      BlockingResult<R> result = [&panics, job = std::move(job)]() mutable -> BlockingResult<R> {
        try {
          return job();
        } catch (...) {
          std::string text = detail::failure_text(std::current_exception());
          panic::raise(panics, text);
          return std::unexpected(std::move(text));
        }
      }();
      resume(std::move(result));
    };
    boost::asio::post(rt.blocking_executor(), std::move(run));
  };
  // Made apart from the co_await: g++ 12 mishandles temporaries with destructors inside one.
  auto done = boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(BlockingResult<R>)>(
      std::move(initiate), boost::asio::use_awaitable);
  co_return co_await std::move(done);
}

}  // namespace runtime
