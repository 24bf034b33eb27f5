#include "desktop/runtime/async_lock.hpp"

namespace runtime {

boost::asio::awaitable<AsyncLock::Guard> AsyncLock::lock() {
  // Made apart from the co_await: g++ 12 mishandles temporaries with destructors inside one.
  auto acquiring = permits_.acquire();
  AsyncPermits::Permit permit = co_await std::move(acquiring);
  co_return Guard(std::move(permit));
}

}  // namespace runtime
