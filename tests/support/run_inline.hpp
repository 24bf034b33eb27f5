#pragma once
// A spawn that runs the task to its end before it returns, so a test sees its effects at once.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace tests {

inline void run_inline(boost::asio::awaitable<void> task) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
  io.run();
}

}  // namespace tests
