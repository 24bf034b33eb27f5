#pragma once
// Leaves a lock poisoned the way the program does: a holder fails while it holds it.
#include <stdexcept>

namespace test_support {

template <class Lockable>
void fail_while_holding(Lockable& member) {
  try {
    if constexpr (requires { member.write(); }) {
      auto held = member.write();
      throw std::runtime_error("task failed");
    } else {
      auto held = member.lock();
      throw std::runtime_error("task failed");
    }
  } catch (const std::runtime_error&) {}
}

}  // namespace test_support
