/*
 * Turns logind's shutdown signal into the window-message form, kWmEndSession with 1 or 0, and
 * passes on the watch's own result.
 */
#include "platform/shell/session_end.hpp"

#include "platform/shell/window.hpp"
#include "platform/system/logind_watch.hpp"

namespace platform {

std::expected<void, ShellError> watch_session_end(SessionEndHook hook, const std::string& bus_address) {
  return watch_logind_signal(
      "PrepareForShutdown",
      [hook = std::move(hook)](bool shutting_down) { hook(kWmEndSession, shutting_down ? 1 : 0); }, bus_address);
}

}  // namespace platform
