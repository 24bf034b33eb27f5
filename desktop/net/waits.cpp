/*
 * Hands each wait to the runtime's timer and returns its awaitable unchanged.
 */
#include "desktop/net/waits.hpp"

#include "desktop/runtime/timer_sleep.hpp"

namespace net {

boost::asio::awaitable<void> TimerSleeper::sleep(std::chrono::milliseconds delay) const {
  return runtime::timer_sleep(delay);
}

}  // namespace net
