#pragma once
// Hands a value to an awaiting task from another thread. The task's loop may end as soon as the
// task has its value and nothing else holds the loop's work, and a loop a test runs is destroyed
// right after: so the handing thread holds the loop's work from the start, and letting that work
// go is the last thing it does with the loop, once its copy of the executor (and of a strand's
// state) is gone with it. Asio's work guard does it the other way round: it lets the work go and
// keeps the executor, which the thread destroys later.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <optional>
#include <type_traits>
#include <utility>

namespace runtime {

template <class Handler, class Fallback>
class HandBack {
 public:
  // `fallback` is where the value goes when the handler names no executor of its own.
  HandBack(Handler handler, const Fallback& fallback)
      : work_(std::in_place, boost::asio::prefer(boost::asio::get_associated_executor(handler, fallback),
                                                 boost::asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  // Once only: posts the handler with the values to its executor.
  template <class... Values>
  void operator()(Values... values) {
    boost::asio::post(*work_, [handler = std::move(handler_), ... values = std::move(values)]() mutable {
      std::move(handler)(std::move(values)...);
    });
    // A tracked executor lets go of its work as it is destroyed, after the rest of it (a strand
    // drops its state first): past this line the loop is not touched.
    work_.reset();
  }

 private:
  using Work =
      std::decay_t<decltype(boost::asio::prefer(std::declval<boost::asio::associated_executor_t<Handler, Fallback>>(),
                                                boost::asio::execution::outstanding_work.tracked))>;
  // Before the handler, so it goes after it: a handler dropped unused still reaches its loop.
  std::optional<Work> work_;
  Handler handler_;
};

}  // namespace runtime
