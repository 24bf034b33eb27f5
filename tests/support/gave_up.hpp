#pragma once
// What a test's real-time wait throws when it runs out, once the work it waited for has been
// cancelled and has ended: the test stops there, and gtest reports the message.
#include <stdexcept>

namespace test_support {

class GaveUp : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace test_support
