/*
 * Turns logind's PrepareForSleep signal into a resume callback by passing on only the signals
 * whose flag is false.
 */
#include "platform/system/sleep_watch.hpp"

#include "platform/system/logind_watch.hpp"

namespace platform {

std::expected<void, ShellError> watch_resume(Resumed resumed, const std::string& bus_address) {
  return watch_logind_signal(
      "PrepareForSleep",
      [resumed = std::move(resumed)](bool going_to_sleep) {
        if (!going_to_sleep) resumed();
      },
      bus_address);
}

}  // namespace platform
