#pragma once
// The waits network tasks make (a mirror's stagger, a route's delay, a query's deadline): the
// program waits on a steady timer, tests on their own clock.
#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace net {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Ends once `delay` has passed; a cancelled wait ends early by throwing the cancellation.
  virtual boost::asio::awaitable<void> sleep(std::chrono::milliseconds delay) const = 0;
};

// The program's: a steady timer of the awaiting task's executor.
class TimerSleeper final : public Sleeper {
 public:
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds delay) const override;
};

}  // namespace net
