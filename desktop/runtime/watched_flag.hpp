#pragma once
// A boolean that waiters watch: each change calls every subscriber, so a wait that listens to it
// ends at once instead of at its next poll. Its holder is a poisonable lock like every other
// member of the state; a poisoned flag refuses subscriptions, and waiters then go on without it.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include "core/base/guarded.hpp"

namespace runtime {

class WatchedFlag {
 public:
  using Subscriber = std::function<void(bool)>;
  struct Inner {
    bool value = false;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, Subscriber> subscribers;
  };

  // The current value; false when poisoned.
  bool get() const;
  // Stores the value and, when it changed, calls every subscriber with it (outside the lock).
  // Answers the previous value.
  bool set(bool value);
  // Calls `subscriber` on every later change (on the setter's thread); none when poisoned.
  std::optional<std::uint64_t> subscribe(Subscriber subscriber);
  void unsubscribe(std::uint64_t id);

  guarded::Guarded<Inner>& holder() { return inner_; }

 private:
  mutable guarded::Guarded<Inner> inner_;
};

}  // namespace runtime
