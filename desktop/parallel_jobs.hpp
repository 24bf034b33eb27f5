#pragma once
// Runs several blocking jobs at the same time on the runtime's blocking pool and resumes the
// awaiting task once each has reported. A job that throws is a panic of the blocking thread and
// ends the collection: the jobs that had not reported by then count as not reported (their later
// results are dropped).
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "desktop/runtime.hpp"

namespace runtime {

template <class R>
Task<std::vector<std::optional<R>>> run_all_blocking(Runtime& rt, std::vector<std::function<R()>> jobs) {
  using Results = std::vector<std::optional<R>>;
  if (jobs.empty()) co_return Results{};
  auto initiate = [&rt, jobs = std::move(jobs)](auto handler) mutable {
    struct Shared {
      std::mutex mutex;
      Results results;
      std::size_t left = 0;
      std::move_only_function<void(Results)> finish;
    };
    auto shared = std::make_shared<Shared>();
    shared->results.resize(jobs.size());
    shared->left = jobs.size();
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler, rt.executor()));
    shared->finish = [handler = std::move(handler), work = std::move(work)](Results results) mutable {
      auto ex = work.get_executor();
      boost::asio::post(ex, [handler = std::move(handler), results = std::move(results)]() mutable {
        std::move(handler)(std::move(results));
      });
      work.reset();
    };
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      boost::asio::post(rt.blocking_executor(), [&panics = rt.panics(), shared, i, job = std::move(jobs[i])]() mutable {
        std::optional<R> result;
        bool failed = false;
        try {
          result.emplace(job());
        } catch (...) {
          failed = true;
          panic::raise(panics, detail::failure_text(std::current_exception()));
        }
        std::move_only_function<void(Results)> finish;
        Results out;
        {
          std::lock_guard lock(shared->mutex);
          if (!shared->finish) return;  // the collection has ended already
          if (!failed) shared->results[i] = std::move(result);
          if (failed || --shared->left == 0) {
            finish = std::move(shared->finish);
            shared->finish = nullptr;
            out = std::move(shared->results);
          }
        }
        if (finish) finish(std::move(out));
      });
    }
  };
  // Made apart from the co_await: g++ 12 mishandles temporaries with destructors inside one.
  auto done = boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Results)>(
      std::move(initiate), boost::asio::use_awaitable);
  co_return co_await std::move(done);
}

}  // namespace runtime
