#pragma once
// A blocking call (curl) awaited from a task: it runs on the given pool, or on a thread of its
// own when there is none, and the task resumes on its own executor with the call's value. The
// call is not interrupted by the task's cancellation; callers that need it to stop early hand
// it a stop token of their own.
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>

#include "desktop/rendezvous.hpp"

namespace net {

template <class R>
boost::asio::awaitable<R> off_thread(boost::asio::any_io_executor pool, std::function<R()> call) {
  auto done = std::make_shared<runtime::Rendezvous<R>>();
  auto job = [done, call = std::move(call)] { done->complete(call()); };
  if (pool)
    boost::asio::post(pool, std::move(job));
  else
    std::thread(std::move(job)).detach();
  auto waiting = done->wait();
  co_return co_await std::move(waiting);
}

}  // namespace net
