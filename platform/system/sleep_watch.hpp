#pragma once
// Resume notifications from logind: the stand-in for the suspend/resume callback. logind sends
// PrepareForSleep(true) on the system bus before the machine sleeps and PrepareForSleep(false)
// once it is back.
#include <expected>
#include <functional>
#include <string>

#include "platform/base/shell_error.hpp"

namespace platform {

using Resumed = std::function<void()>;

// Starts a thread that calls `resumed` after each sleep until the process ends. Only logind's
// own signal counts: one from any other sender on the bus is ignored. `bus_address` empty: the
// system bus (tests pass a private one). The error says why nothing was started (no bus).
std::expected<void, ShellError> watch_resume(Resumed resumed, const std::string& bus_address = {});

}  // namespace platform
