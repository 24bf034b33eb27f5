#pragma once
// The background loop that reminds of a subscription's end and refreshes it on schedule, and
// "reminders.json", which remembers the reminders already shown for one end date.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/reader.hpp"
#include "desktop/model/command_error.hpp"
#include "desktop/net/waits.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/state/command_context.hpp"
#include "desktop/storage/store.hpp"

namespace catalogue {

inline constexpr std::chrono::milliseconds kRemindersCycle{300'000};
// A failed automatic refresh is not retried before this much time has passed since it started.
inline constexpr std::int64_t kRefreshBackoffMs = 1'800'000;
// Days before the end that get a reminder, each at most once per end date.
inline constexpr std::array<std::int64_t, 4> kExpiryThresholds = {3, 2, 1, 0};

// "reminders.json": the end date (Unix seconds, 0 when none) and the thresholds already shown
// for it, ascending, without duplicates.
struct Reminders {
  std::int64_t expire = 0;
  std::vector<std::int64_t> sent;
  bool operator==(const Reminders&) const = default;
};

// Both members optional, unknown ones skipped, a repeated one refused; [expire, sent] also reads.
json::Result<Reminders> read_reminders(json::Reader in);
// Pretty, two spaces per level, expire then sent with one number per line.
std::string write_reminders(const Reminders& reminders);
// Never fails: a missing or unreadable file gives the defaults quietly; content that does not read
// is set aside as "reminders.broken.json" with a line on the store's error stream.
Reminders load_reminders(storage::Store& store, const std::filesystem::path& data_dir);
// Through "reminders.tmp", creating the folder; the error is the failing step's text.
std::expected<void, storage::SaveError> save_reminders(storage::Store& store, const std::filesystem::path& data_dir,
                                                       const Reminders& reminders);

// Whole days until `expire` (Unix seconds) at `now_ms`, rounded down (-1 on the day after). None
// when there is no end date or it lies more than a day in the past. A date too far out for
// milliseconds saturates: it counts as far away.
std::optional<std::int64_t> days_until_expiry(std::int64_t expire, std::int64_t now_ms);
// The smallest threshold at or above `days` not yet in `sent`; none when every such one was shown.
std::optional<std::int64_t> threshold_to_remind(std::int64_t days, const std::vector<std::int64_t>& sent);
// `sent` with every threshold at or above `threshold`, ascending, without duplicates.
std::vector<std::int64_t> mark_sent(std::vector<std::int64_t> sent, std::int64_t threshold);

// "день", "дня" or "дней" after the number `n`.
std::string_view russian_day_word(std::int64_t n);
// The notices, in English only for the language "en" exactly.
std::string expiry_text(std::int64_t threshold, std::string_view language);
std::string refresh_done_text(std::size_t locations, std::string_view language);
std::string refresh_failed_text(std::string_view code, std::string_view language);

// The automatic refresh interval: `interval_hours` of the settings, else the provider's, else 12;
// 0 means hourly and anything above a week is a week.
std::int64_t refresh_interval_ms(std::optional<std::uint32_t> setting, std::optional<std::uint32_t> provider);

// The automatic refresh.
class AutoRefresh {
 public:
  virtual ~AutoRefresh() = default;
  // The number of locations the refresh answered, or its error.
  virtual runtime::Task<std::expected<std::size_t, command_error::CommandError>> refresh() const = 0;
};

// What the loop needs besides the command context.
struct RemindersDeps {
  std::shared_ptr<const net::Sleeper> sleeper;  // the waits between cycles; never null
  std::shared_ptr<const AutoRefresh> refresh;   // none: no automatic refresh
};

// The loop's memory between cycles; gone with the process, so the first due refresh after a
// start runs without back-off.
struct RemindersLoopState {
  std::optional<std::int64_t> refresh_started_ms;  // monotonic
  bool refresh_failed = false;
};

// One cycle: the expiry reminder, then the automatic refresh when due. Without the state it does
// nothing.
runtime::Task<void> reminders_cycle(const state::Context& ctx, const RemindersDeps& deps, RemindersLoopState& loop);

// Never returns: the first cycle 300 s after the start, then one 300 s after each cycle's end.
runtime::Task<void> reminders_loop(state::Context ctx, RemindersDeps deps);

// The program's deps: the waits on `sleeper`, and the subscription refresh of the active key with
// the pings afterwards, counting the locations of the view it answers.
RemindersDeps program_reminders_deps(state::Context ctx, std::shared_ptr<const net::Sleeper> sleeper);

}  // namespace catalogue
