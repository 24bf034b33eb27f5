#pragma once
// How long a test waits in real time for something that should come soon: a reply, a process's
// start or end, a thread's step. A busy machine runs tests many times slower than an idle one, so
// the limit is generous; a wait that runs out is a failure of the test, never a pass, and never
// lets a test clock move on in its place.
#include <chrono>

namespace test_support {

inline constexpr std::chrono::milliseconds kRealLimit = std::chrono::minutes(1);

}  // namespace test_support
