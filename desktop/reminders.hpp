#pragma once
// The background loop that reminds of a subscription's end and refreshes it on schedule, and
// "reminders.json", which remembers the reminders already shown for one end date.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <vector>

#include "desktop/command_context.hpp"
#include "desktop/command_error.hpp"
#include "desktop/runtime.hpp"

namespace state {

// What the loop needs besides the command context. Each empty member says what happens without it.
struct RemindersDeps {
  // Waits on the program's clock. Empty: a steady timer.
  std::function<runtime::Task<void>(std::chrono::milliseconds)> sleep;
  // The automatic refresh: the number of locations it answered, or its error. Empty: the
  // subscription refresh itself.
  std::function<runtime::Task<std::expected<std::size_t, commands::CommandError>>()> refresh;
};

// Never returns: every 300 s, the expiry reminder and the automatic refresh when due.
runtime::Task<void> reminders_loop(commands::Context ctx, RemindersDeps deps);

}  // namespace state
