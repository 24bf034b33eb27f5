/*
 * Reminds the user that the subscription is about to end and refreshes it when its interval has
 * passed. An endless loop pauses and then runs one cycle, which first deals with the reminder and
 * then with the refresh and its notification. The thresholds already announced are stored in
 * "reminders.json" beside the end date they belong to, so they survive a restart. The record of
 * the last refresh attempt lives only in the loop's own frame.
 */
#include "desktop/catalogue/reminders.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/base/json/json.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/notify.hpp"
#include "desktop/storage/store.hpp"

namespace catalogue {
namespace {

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kHourMs = 3'600'000;
// Applies when neither the user's setting nor the provider names an interval.
constexpr std::uint32_t kDefaultIntervalHours = 12;
constexpr std::uint32_t kMaxIntervalHours = 168;

std::filesystem::path reminders_path(const std::filesystem::path& data_dir) { return data_dir / "reminders.json"; }

// Only the exact text "en" selects English; any other value, "en-US" included, gets the Russian
// texts.
bool english(std::string_view language) { return language == "en"; }

// Holds deps by reference, so the caller must keep it alive until the wait ends; reminders_loop
// does so in its frame.
runtime::Task<void> pause(const RemindersDeps& deps, std::chrono::milliseconds delay) {
  // Made apart from the co_await: g++ 12 mishandles temporaries with destructors inside one.
  auto waiting = deps.sleeper->sleep(delay);
  co_await std::move(waiting);
}

// What the cycle reads of the profile, copied under its read lock and released before any wait.
struct ProfileFacts {
  // In seconds, unlike fetched_at, which is compared with a clock in milliseconds.
  std::optional<std::int64_t> expire;
  std::optional<std::uint32_t> interval_hours;
  std::int64_t fetched_at = 0;
};

ProfileFacts profile_facts(const state::AppState& state) {
  const auto profile = state.profile.read();
  // Poisoned: no end date to remind of, and a refresh counts as due.
  if (profile.poisoned()) return {};
  return {.expire = profile->meta.expire,
          .interval_hours = profile->meta.updateIntervalHours,
          .fetched_at = profile->fetchedAt};
}

void remind_of_expiry(const state::Context& ctx, const state::AppState& state, std::int64_t profile_expire,
                      std::int64_t now, std::string_view language) {
  Reminders reminders = ctx.store ? load_reminders(*ctx.store, state.data_dir) : Reminders{};
  // A different end date, as after a renewal, starts with an empty list; otherwise thresholds
  // announced for the old date would silence the new one.
  if (reminders.expire != profile_expire) reminders = {.expire = profile_expire, .sent = {}};
  const auto days = days_until_expiry(reminders.expire, now);
  if (!days) return;
  const auto threshold = threshold_to_remind(*days, reminders.sent);
  if (!threshold) return;
  reminders.sent = mark_sent(std::move(reminders.sent), *threshold);
  // A reminder that cannot be remembered is shown all the same.
  if (ctx.store) (void)save_reminders(*ctx.store, state.data_dir, reminders);
  // The text and the event carry the threshold that was reached, not the exact number of days
  // left.
  state::show_notification(*ctx.handles, expiry_text(*threshold, language));
  (void)ctx.handles->emit(events::kExpiryReminder, std::to_string(*threshold));
}

}  // namespace

json::Result<Reminders> read_reminders(json::Reader in) {
  Reminders r;
  auto done = in.read_struct("Reminders", {
                                              json::with_default("expire", r.expire),
                                              json::with_default("sent", r.sent),
                                          });
  return json::finish(std::move(done), std::move(r));
}

// The keys must match those in read_reminders, which reads this text back.
std::string write_reminders(const Reminders& reminders) {
  json::Writer out(2);
  out.begin_object();
  out.key("expire");
  out.integer(reminders.expire);
  out.key("sent");
  out.begin_array();
  for (const std::int64_t day : reminders.sent) out.integer(day);
  out.end_array();
  out.end_object();
  return out.take();
}

// Any failure ends in empty reminders, so the caller needs no error path. Only content that was
// read but refused goes to quarantine, with the parser's message; a file that could not be read is
// left alone.
Reminders load_reminders(storage::Store& store, const std::filesystem::path& data_dir) {
  const auto path = reminders_path(data_dir);
  auto bytes = store.files().read_file(path);
  if (!bytes) return {};
  auto read = json::read(*bytes, read_reminders);
  if (read) return std::move(*read);
  store.quarantine(path, storage::refused_message(path, read.error().text()));
  return {};
}

std::expected<void, storage::SaveError> save_reminders(storage::Store& store, const std::filesystem::path& data_dir,
                                                       const Reminders& reminders) {
  return store.write_text_atomic(reminders_path(data_dir), write_reminders(reminders));
}

std::optional<std::int64_t> days_until_expiry(std::int64_t expire, std::int64_t now_ms) {
  // Zero or a negative number counts as no end date.
  if (expire <= 0) return std::nullopt;
  // A provider may send any 64-bit number; one beyond the millisecond range is simply far away.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Dividing the limit tests the range without the multiplication that could overflow.
  const std::int64_t expire_ms = expire > kMax / 1000 ? kMax : expire * 1000;
  // Both are non-negative, so the difference cannot overflow.
  const std::int64_t left = expire_ms - std::max<std::int64_t>(now_ms, 0);
  // Up to one full day past the end still gives an answer, -1; beyond that there is nothing left
  // to remind of.
  if (left < -kDayMs) return std::nullopt;
  std::int64_t days = left / kDayMs;
  // Division rounds toward zero, so a negative remainder moves the result down to the floor. With
  // 36 hours left the answer is 1; one hour past the end it is -1, not 0.
  if (left % kDayMs < 0) --days;
  return days;
}

// Picks the smallest unsent threshold that is not below the days left, whatever the order of the
// table. If it held 1, 3 and 7, then 2 days left with nothing sent would give 3.
std::optional<std::int64_t> threshold_to_remind(std::int64_t days, const std::vector<std::int64_t>& sent) {
  std::optional<std::int64_t> chosen;
  for (const std::int64_t threshold : kExpiryThresholds) {
    if (threshold < days || std::ranges::find(sent, threshold) != sent.end()) continue;
    if (!chosen || threshold < *chosen) chosen = threshold;
  }
  return chosen;
}

// Marks the larger thresholds too, because time has passed them. With 1, 3 and 7 in the table,
// marking just 3 would let the next cycle at 2 days left go back and announce 7.
std::vector<std::int64_t> mark_sent(std::vector<std::int64_t> sent, std::int64_t threshold) {
  for (const std::int64_t t : kExpiryThresholds)
    if (t >= threshold) sent.push_back(t);
  // unique removes only neighbouring duplicates, so the sort has to come first; sent may already
  // hold some of the values just added.
  std::ranges::sort(sent);
  const auto [first, last] = std::ranges::unique(sent);
  sent.erase(first, last);
  return sent;
}

std::string_view russian_day_word(std::int64_t n) {
  // The remainder is taken before the sign is changed, so even the lowest 64-bit value cannot
  // overflow.
  const std::int64_t abs = n < 0 ? -(n % 100) : n % 100;
  const std::int64_t last = abs % 10;
  // The last digit decides, except for 11 to 14: 21 gives "день" and 22 "дня", but 11 and 112 give
  // "дней".
  if (last == 1 && abs != 11) return "день";
  if (last >= 2 && last <= 4 && (abs < 12 || abs > 14)) return "дня";
  return "дней";
}

std::string expiry_text(std::int64_t threshold, std::string_view language) {
  if (threshold == 0)
    return english(language) ? "Your subscription ends today — renew it to keep the VPN working."
                             : "Подписка заканчивается сегодня — продлите её, чтобы VPN не отключился.";
  if (english(language))
    return fmt::format("Your subscription ends in {} day{} — renew it in your account.", threshold,
                       threshold == 1 ? "" : "s");
  return fmt::format("Подписка заканчивается через {} {} — продлите её в кабинете.", threshold,
                     russian_day_word(threshold));
}

std::string refresh_done_text(std::size_t locations, std::string_view language) {
  return english(language) ? fmt::format("Subscription updated: {} locations", locations)
                           : fmt::format("Подписка обновлена: локаций — {}", locations);
}

std::string refresh_failed_text(std::string_view code, std::string_view language) {
  return english(language) ? fmt::format("Could not update the subscription ({})", code)
                           : fmt::format("Не удалось обновить подписку ({})", code);
}

// The user's setting wins over the provider's. A zero setting is still a setting: it means one
// hour and does not fall back to the provider. A value of 500 is cut to 168 hours, which is
// 604,800,000 ms.
std::int64_t refresh_interval_ms(std::optional<std::uint32_t> setting, std::optional<std::uint32_t> provider) {
  const std::uint32_t hours = setting.value_or(provider.value_or(kDefaultIntervalHours));
  if (hours == 0) return kHourMs;
  return static_cast<std::int64_t>(std::min(hours, kMaxIntervalHours)) * kHourMs;
}

runtime::Task<void> reminders_cycle(const state::Context& ctx, const RemindersDeps& deps, RemindersLoopState& loop) {
  const std::shared_ptr<state::AppState> state = ctx.state;
  // A missing piece ends only this cycle; the loop tries again after the next pause.
  if (!state || !state->runtime || !state->runtime->clock || !ctx.handles) co_return;
  const platform::Clock& clock = *state->runtime->clock;
  // One snapshot serves the whole cycle, so a setting changed during the refresh counts from the
  // next cycle on.
  const settings::Settings settings = settings_snapshot(*state);
  const ProfileFacts profile = profile_facts(*state);
  const std::int64_t now = static_cast<std::int64_t>(state::now_ms(clock));

  if (!state::notifications_held_back(*ctx.handles) && settings.notifications.expiry && profile.expire)
    remind_of_expiry(ctx, *state, *profile.expire, now, settings.language);

  if (!deps.refresh || !settings.subscription.autoUpdate || !settings.subscriptionUrl) co_return;
  const std::int64_t interval = refresh_interval_ms(settings.subscription.intervalHours, profile.interval_hours);
  // now - fetchedAt > interval, written so that no fetch time a file may hold can overflow it.
  const bool due = profile.fetched_at > now || profile.fetched_at < now - interval;
  // The backoff runs on the monotonic clock, so a change of the system time neither shortens nor
  // stretches it.
  const std::int64_t started = clock.monotonic_ms();
  const bool backed_off =
      loop.refresh_failed && loop.refresh_started_ms && started - *loop.refresh_started_ms <= kRefreshBackoffMs;
  // A fetch time ahead of the clock is due as well; otherwise a clock set back would stop
  // refreshes until it caught up.
  if (!due || backed_off || state::notifications_held_back(*ctx.handles)) co_return;

  // Stored before the await, so the backoff counts from the start of the attempt.
  loop.refresh_started_ms = started;
  auto refreshing = deps.refresh->refresh();
  const auto outcome = co_await std::move(refreshing);
  // Kept before it is overwritten: it tells whether this failure is the first of a run.
  const bool failed_before = loop.refresh_failed;
  loop.refresh_failed = !outcome.has_value();

  // The outcome is already in loop, so staying silent does not affect the backoff. The hold is
  // asked again because it may have changed during the refresh.
  if (!settings.notifications.subscription || state::notifications_held_back(*ctx.handles)) co_return;
  // A run of failures is told once.
  if (outcome)
    state::show_notification(*ctx.handles, refresh_done_text(*outcome, settings.language));
  else if (!failed_before)
    state::show_notification(*ctx.handles,
                             refresh_failed_text(command_error::code_text(outcome.error()), settings.language));
}

// Takes ctx and deps by value, so the references handed to each pause and cycle stay valid as long
// as this frame exists.
runtime::Task<void> reminders_loop(state::Context ctx, RemindersDeps deps) {
  RemindersLoopState loop;
  for (;;) {
    // The pause comes first, so nothing is checked until one full period after the start.
    auto waiting = pause(deps, kRemindersCycle);
    co_await std::move(waiting);
    auto cycle = reminders_cycle(ctx, deps, loop);
    co_await std::move(cycle);
  }
}

}  // namespace catalogue
