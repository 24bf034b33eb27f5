#pragma once
// The end of the user's session, the stand-in for WM_ENDSESSION: logind's PrepareForShutdown on
// the system bus, true when the shutdown begins, false when a shutdown was cancelled.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "platform/base/shell_error.hpp"

namespace platform {

// Given the window message kWmEndSession (platform/shell/window.hpp) and its flag: 1 for a beginning
// shutdown, 0 for a cancelled one. The same shape as the window's message hook.
using SessionEndHook = std::function<void(std::uint32_t message, std::uintptr_t flag)>;

// Starts a thread that calls `hook` for each PrepareForShutdown that logind itself sends, until
// the process ends. `bus_address` empty: the system bus (tests pass a private one). Without a bus
// nothing is registered and the error says why.
std::expected<void, ShellError> watch_session_end(SessionEndHook hook, const std::string& bus_address = {});

}  // namespace platform
