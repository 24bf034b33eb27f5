#pragma once
// Signals of logind's manager on the system bus, each a single boolean: PrepareForSleep and
// PrepareForShutdown (true when the sleep or the shutdown begins, false when it is over or was
// cancelled). The stand-in for the window messages Windows sends about power and session end.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/shell_error.hpp"

namespace platform {

using LogindSignalHandler = std::function<void(bool)>;

// Starts a thread that calls `handler` with the boolean of each `member` signal of
// org.freedesktop.login1.Manager sent after it returns, until the process ends. Only logind's own
// signal counts: one from any other sender on the bus is ignored. `bus_address` empty: the system
// bus (tests pass a private one). The error says why nothing was started (no bus, or one that does
// not answer).
std::expected<void, ShellError> watch_logind_signal(std::string_view member, LogindSignalHandler handler,
                                                    const std::string& bus_address = {});

}  // namespace platform
