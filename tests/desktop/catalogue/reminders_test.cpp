/*
 * Checks the background loop that warns about the end of a subscription and refreshes it
 * automatically. The early tests take the pure parts one by one: the reminders.json format, the
 * day count, the choice of threshold and the texts. The later ones build an Env, set the profile,
 * settings and files, and then either run single cycles with cycle() or start the endless loop and
 * move the manual clock with run_for. What was already sent is remembered in reminders.json, while
 * the failure back-off is kept in the loop's memory, so tests can drop one and keep the other.
 * Results are read from the recorded notices, events and files.
 */
#include "desktop/catalogue/reminders.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <deque>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "desktop/program/app_loader.hpp"
#include "desktop/state/app_state.hpp"
#include "fakes/net_fakes.hpp"
#include "fakes/recording_app_handle.hpp"
#include "fakes/recording_notifier.hpp"
#include "fakes/scripted_geodata.hpp"
#include "support/manual_sleeper.hpp"
#include "support/poison.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using catalogue::Reminders;
using command_error::CommandError;
using Outcome = std::expected<std::size_t, CommandError>;

// 2023-11-14T22:13:20Z.
constexpr std::int64_t kNow = 1'700'000'000'000;
// Milliseconds, like kNow. End dates in the profile are Unix seconds, so tests convert with
// expire_in instead of using these directly.
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 24 * kHour;

// The provider's `expire` (Unix seconds) for an end `offset_ms` from the test's start.
constexpr std::int64_t expire_in(std::int64_t offset_ms) { return (kNow + offset_ms) / 1000; }

const std::string kTwoDaysRu = "Подписка заканчивается через 2 дня — продлите её в кабинете.";
const std::string kTodayRu = "Подписка заканчивается сегодня — продлите её, чтобы VPN не отключился.";

// The automatic refresh answering through a function of the test.
class FnRefresh final : public catalogue::AutoRefresh {
 public:
  explicit FnRefresh(std::function<runtime::Task<Outcome>()> refresh) : refresh_(std::move(refresh)) {}
  // A std::function can be called from a const method and may still change what it refers to,
  // which lets the fake count its calls in the Env.
  runtime::Task<Outcome> refresh() const override { return refresh_(); }

 private:
  std::function<runtime::Task<Outcome>()> refresh_;
};

std::shared_ptr<const catalogue::AutoRefresh> refresh_with(std::function<runtime::Task<Outcome>()> refresh) {
  return std::make_shared<FnRefresh>(std::move(refresh));
}

// One program after set-up: its state with a data folder, a handle of its own with the notifier,
// a store over the fault-injecting files, and the loop's clock and refresh in the test's hands.
struct Env {
  // The runtime state and the sleeper share one manual clock, so moving it affects both the time
  // the cycles read and the waits of the loop. The handle has to be in the cell before a cycle
  // runs, since ctx reaches the program through the cell only.
  Env() {
    app->data_dir = dir.path();
    app->runtime = std::make_shared<state::RuntimeState>(clock);
    handle->manage(app);
    handle->manage<platform::Notifier>(notifier);
    cell.set(handle);
    deps.sleeper = fakes::sleeper(sleeper.sleep());
    // The function keeps a pointer to this Env, so the Env must stay where it was built.
    deps.refresh = refresh_with([this] { return fake_refresh(); });
  }
  // deps holds a pointer to this object and ctx holds pointers to its store and cell. A copy would
  // keep using the members of the old one; declaring these also prevents an implicit move.
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  // Answers the scripted outcomes in turn, then 7 locations.
  runtime::Task<Outcome> fake_refresh() {
    // Counted for failures too, so a test can tell a refresh that failed silently from one that
    // was not started.
    ++refreshes;
    Outcome next = outcomes.empty() ? Outcome(7) : outcomes.front();
    if (!outcomes.empty()) outcomes.pop_front();
    co_return next;
  }

  // Seconds as the provider sends them; nullopt means it sent no end date.
  void set_expire(std::optional<std::int64_t> expire) { app->profile.write()->meta.expire = expire; }

  void cycle() {
    // run() leaves the context stopped once it is out of work, and a stopped context would return
    // from the next run() at once. Restarting first lets a test call cycle() several times.
    io.restart();
    boost::asio::co_spawn(io, catalogue::reminders_cycle(ctx, deps, loop), boost::asio::detached);
    io.run();
  }

  // Only queues the loop. Nothing of it runs until run_for polls the context.
  void start_loop() { boost::asio::co_spawn(io, catalogue::reminders_loop(ctx, deps), boost::asio::detached); }
  // Moves the clock by the given time in steps and polls the context along the way. poll() handles
  // what is ready and returns, so the endless loop cannot keep the test here. Long stretches use a
  // step of 300 s, the loop's own wait, to avoid thousands of idle rounds.
  void run_for(std::chrono::milliseconds by, std::chrono::milliseconds step = 100ms) {
    sleeper.advance(
        by,
        [this] {
          io.restart();
          io.poll();
        },
        step);
  }

  // The bodies alone, in the order shown, so tests can check wording and sequence together.
  std::vector<std::string> notices() const {
    std::vector<std::string> out;
    for (const auto& n : notifier->shown()) out.push_back(n.body);
    return out;
  }
  // Payloads of the expiry event only; other events the program sends are left out and cannot
  // disturb the counts.
  std::vector<std::string> reminder_events() const {
    std::vector<std::string> out;
    for (const auto& e : handle->events())
      if (e.name == "expiry-reminder") out.push_back(e.payload);
    return out;
  }
  std::filesystem::path file() const { return dir / "reminders.json"; }
  void put(const std::filesystem::path& p, std::string_view text) {
    ASSERT_TRUE(store.write_text_atomic(p, text).has_value());
  }
  std::string disk(const std::filesystem::path& p) { return files.read_file(p).value_or("<missing>"); }
  // No file gives nullopt, which lets a test compare "nothing was written" in the same way as a
  // record. Content that is not a valid record is not expected here.
  std::optional<Reminders> stored() {
    auto text = files.read_file(file());
    if (!text) return std::nullopt;
    return json::read(*text, catalogue::read_reminders).value();
  }

  // Members are built in this order and destroyed in reverse. The sealer needs the folder, and the
  // store keeps working on files and errors, since tests change and read those afterwards; so the
  // store comes after them.
  test_support::TempDir dir;
  fakes::FaultyFiles files;
  platform::UserSealer sealer{dir / "platform", 1000};
  std::ostringstream errors;
  storage::Store store{files, sealer, errors};
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(kNow);
  // Before the sleeper: its timers must go while their context still exists.
  boost::asio::io_context io;
  test_support::ManualSleeper sleeper{clock};
  std::shared_ptr<state::AppState> app = std::make_shared<state::AppState>(program::system_app_parts());
  std::shared_ptr<fakes::RecordingAppHandle> handle = std::make_shared<fakes::RecordingAppHandle>();
  std::shared_ptr<fakes::RecordingNotifier> notifier = std::make_shared<fakes::RecordingNotifier>();
  lib::AppHandleCell cell;
  // The store and the cell are passed as plain pointers to members declared above, so they exist
  // before ctx and outlive it. The cycles under test run without an engine and without a runtime.
  state::Context ctx{.state = app,
                     .runtime = nullptr,
                     .store = &store,
                     .handles = &cell,
                     .engine = nullptr,
                     .geodata = std::make_shared<fakes::ScriptedGeodata>()};
  catalogue::RemindersDeps deps;
  // What the loop remembers between cycles, such as the last failure. cycle() passes this one in,
  // so successive calls behave like one running loop; reminders_loop is started without it, so
  // changing it has no effect there.
  catalogue::RemindersLoopState loop;
  std::deque<Outcome> outcomes;
  int refreshes = 0;
};

// With the automatic refresh set up and its notices switched on.
struct RefreshEnv : Env {
  // The fetch time is left alone, and with it unset the very first cycle finds a refresh due.
  // Tests that need another age call fetched_ago.
  RefreshEnv() {
    auto s = app->settings.write();
    s->subscriptionUrl = "https://sub.example.com/s";
    s->notifications.subscription = true;
  }
  // Counted back from kNow, not from the manual clock, so the age is right only while the clock
  // has not been moved.
  void fetched_ago(std::int64_t ms) { app->profile.write()->fetchedAt = kNow - ms; }
};

class RemindersTest : public ::testing::Test, public Env {};
// Inside this namespace the plain name is the fixture; the interface of the same name is written
// catalogue::AutoRefresh.
class AutoRefresh : public ::testing::Test, public RefreshEnv {};

// --- The file ------------------------------------------------------------------------------------

TEST(RemindersFile, WritesExpireThenOneThresholdPerLine) {
  // The whole text is compared, so indentation and the missing final newline are part of the
  // format. An empty list stays on one line as [].
  EXPECT_EQ(catalogue::write_reminders({.expire = 1'700'216'000, .sent = {2, 3}}),
            "{\n  \"expire\": 1700216000,\n  \"sent\": [\n    2,\n    3\n  ]\n}");
  EXPECT_EQ(catalogue::write_reminders({}), "{\n  \"expire\": 0,\n  \"sent\": []\n}");
}

TEST(RemindersFile, ReadsTheRecordInEveryAcceptedForm) {
  struct Case {
    std::string_view name;
    std::string_view text;
    Reminders expected;
  };
  // Missing members take the defaults, 0 and an empty list, and unknown ones are skipped with
  // everything nested in them. In the array form the values count by position: 12 is the end date
  // and the inner list the thresholds.
  const Case cases[] = {
      {"as written", R"({"expire":1700216000,"sent":[2,3]})", {.expire = 1'700'216'000, .sent = {2, 3}}},
      {"members in any order", R"({"sent":[0],"expire":5})", {.expire = 5, .sent = {0}}},
      {"both missing", "{}", {}},
      {"sent missing", R"({"expire":9})", {.expire = 9, .sent = {}}},
      {"unknown members skipped", R"({"x":{"y":[1]},"expire":9,"note":"z"})", {.expire = 9, .sent = {}}},
      {"array form", "[12,[1,2,3]]", {.expire = 12, .sent = {1, 2, 3}}},
      {"negative end date", R"({"expire":-4})", {.expire = -4, .sent = {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = json::read(c.text, catalogue::read_reminders);
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(*read, c.expected);
  }
}

TEST(RemindersFile, RefusesWhatIsNotTheRecord) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view error;
  };
  // The column is where the reader stopped. In the repeated key case the second key takes columns
  // 13 to 20, so the error points at its closing quote, before the value is read.
  const Case cases[] = {
      {"repeated key", R"({"expire":1,"expire":2})", "duplicate field `expire` at line 1 column 20"},
      {"text end date", R"({"expire":"1"})", "invalid type: string \"1\", expected i64 at line 1 column 13"},
      {"thresholds not a list", R"({"sent":3})", "invalid type: integer `3`, expected a sequence at line 1 column 9"},
      {"not an object", "true", "invalid type: boolean `true`, expected struct Reminders at line 1 column 4"},
      {"broken text", "{\"expire\":", "EOF while parsing a value at line 1 column 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = json::read(c.text, catalogue::read_reminders);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().text(), c.error);
  }
}

TEST_F(RemindersTest, MissingFileGivesTheDefaultsQuietly) {
  EXPECT_EQ(catalogue::load_reminders(store, dir.path()), Reminders{});
  EXPECT_EQ(errors.str(), "");
}

TEST_F(RemindersTest, UnreadableContentIsSetAsideWithALine) {
  // Valid JSON that is not a valid record, so this covers the refusal by the record reader; the
  // corrupt file test further down covers broken syntax.
  put(file(), R"({"expire":1,"expire":2})");
  EXPECT_EQ(catalogue::load_reminders(store, dir.path()), Reminders{});
  EXPECT_EQ(errors.str(), "[tarvel] " + file().string() +
                              ": duplicate field `expire` at line 1 column 20; используются значения по умолчанию\n");
  // The content is kept unchanged under the new name. With the original gone, the next load finds
  // no file and stays quiet.
  EXPECT_EQ(disk(dir / "reminders.broken.json"), R"({"expire":1,"expire":2})");
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(RemindersTest, SaveGoesThroughTheTemporaryFileAndCreatesTheFolder) {
  // Neither of the two folders exists yet, so the save has to create both.
  const auto data = dir / "fresh" / "data";
  ASSERT_TRUE(catalogue::save_reminders(store, data, {.expire = 3, .sent = {0, 1}}).has_value());
  EXPECT_EQ(disk(data / "reminders.json"), "{\n  \"expire\": 3,\n  \"sent\": [\n    0,\n    1\n  ]\n}");
  EXPECT_FALSE(std::filesystem::exists(data / "reminders.tmp"));
  // From here the last step of a save fails. The load below must still give the earlier record,
  // which shows that the target is not touched before the rename.
  files.fail_rename = std::make_error_code(std::errc::permission_denied);
  EXPECT_FALSE(catalogue::save_reminders(store, data, {.expire = 4, .sent = {}}).has_value());
  EXPECT_EQ(catalogue::load_reminders(store, data), (Reminders{.expire = 3, .sent = {0, 1}}));
}

// --- Days, thresholds and texts ------------------------------------------------------------------

TEST(ExpiryDays, RoundDownAndStopADayAfterTheEnd) {
  struct Case {
    std::string_view name;
    std::int64_t expire;
    std::optional<std::int64_t> days;
  };
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The remaining time is divided by a day and rounded down, not towards zero. One second after
  // the end is therefore -1, not 0, and a full day after is still -1. One second more rounds to
  // -2, and then there is no answer. An end date of zero or less means there is none.
  const Case cases[] = {
      {"two and a half days", expire_in(2 * kDay + 12 * kHour), 2},
      {"exactly three days", expire_in(3 * kDay), 3},
      {"a second short of one day", expire_in(kDay) - 1, 0},
      {"twelve hours", expire_in(12 * kHour), 0},
      {"the end itself", expire_in(0), 0},
      {"a second after the end", expire_in(-1000), -1},
      {"twenty hours after the end", expire_in(-20 * kHour), -1},
      {"exactly a day after the end", expire_in(-kDay), -1},
      {"just over a day after the end", expire_in(-kDay - 1000), std::nullopt},
      {"no end date", 0, std::nullopt},
      {"negative end date", -1, std::nullopt},
      {"smallest end date", std::numeric_limits<std::int64_t>::min(), std::nullopt},
      // Beyond the millisecond range: saturates instead of overflowing, so it is far away.
      {"just beyond milliseconds", kMax / 1000 + 1, (kMax - kNow) / kDay},
      {"largest end date", kMax, (kMax - kNow) / kDay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(catalogue::days_until_expiry(c.expire, kNow), c.days);
  }
}

TEST(ExpiryDays, ThresholdIsTheSmallestNotYetSentAtOrAboveTheDays) {
  struct Case {
    std::string_view name;
    std::int64_t days;
    std::vector<std::int64_t> sent;
    std::optional<std::int64_t> threshold;
    std::vector<std::int64_t> marked;  // sent afterwards, when one is chosen
  };
  // The thresholds are 3, 2, 1 and 0 days. With two days left and nothing sent, 2 is chosen and
  // both 2 and 3 are marked, so the larger one is not told late. With -1 day, 0 still qualifies,
  // which gives the "today" notice a last chance. Four days is above all of them, so nothing is
  // chosen.
  const Case cases[] = {
      {"two days, nothing sent", 2, {}, 2, {2, 3}},
      {"two days, two sent", 2, {2, 3}, std::nullopt, {}},
      {"one day after two", 1, {2, 3}, 1, {1, 2, 3}},
      {"three days off, now today", 0, {}, 0, {0, 1, 2, 3}},
      {"a day after the end, today missing", -1, {1, 2, 3}, 0, {0, 1, 2, 3}},
      {"a day after the end, all sent", -1, {0, 1, 2, 3}, std::nullopt, {}},
      {"five days", 5, {}, std::nullopt, {}},
      {"four days", 4, {}, std::nullopt, {}},
      {"three days", 3, {}, 3, {3}},
      // A hand-edited file: the gap below is filled, odd entries kept, order and duplicates mended.
      {"unordered file", 1, {3, 3, 7}, 1, {1, 2, 3, 7}},
      {"only a larger threshold sent", 1, {2}, 1, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(catalogue::threshold_to_remind(c.days, c.sent), c.threshold);
    // Marking makes sense only for a chosen threshold. The result has to be sorted and free of
    // duplicates: {3, 3, 7} with threshold 1 becomes {1, 2, 3, 7}.
    if (c.threshold) {
      EXPECT_EQ(catalogue::mark_sent(c.sent, *c.threshold), c.marked);
    }
  }
}

TEST(ReminderTexts, RussianDayWordFollowsTheLastDigits) {
  struct Case {
    std::int64_t n;
    std::string_view word;
  };
  // The last digit decides, except for the teens: 21 and 101 take the form of 1, but 11 and 111
  // take the general one, because the last two digits are looked at first. Zero takes the general
  // form as well.
  const Case cases[] = {{1, "день"},   {2, "дня"},    {3, "дня"},    {4, "дня"},   {5, "дней"}, {10, "дней"},
                        {11, "дней"},  {12, "дней"},  {14, "дней"},  {21, "день"}, {22, "дня"}, {25, "дней"},
                        {101, "день"}, {111, "дней"}, {112, "дней"}, {124, "дня"}, {0, "дней"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(catalogue::russian_day_word(c.n), c.word);
  }
}

TEST(ReminderTexts, EnglishOnlyForExactlyEn) {
  struct Case {
    std::string_view name;
    std::string_view language;
    std::int64_t threshold;
    std::string_view text;
  };
  // The language is compared as a whole and without trimming or folding case, so "EN", "en-US", "
  // en" and an empty string all give the Russian text.
  const Case cases[] = {
      {"two days", "ru", 2, kTwoDaysRu},
      {"one day", "ru", 1, "Подписка заканчивается через 1 день — продлите её в кабинете."},
      {"three days", "", 3, "Подписка заканчивается через 3 дня — продлите её в кабинете."},
      {"today", "ru", 0, kTodayRu},
      {"two days in English", "en", 2, "Your subscription ends in 2 days — renew it in your account."},
      {"one day in English", "en", 1, "Your subscription ends in 1 day — renew it in your account."},
      {"today in English", "en", 0, "Your subscription ends today — renew it to keep the VPN working."},
      {"capitals", "EN", 2, kTwoDaysRu},
      {"regional form", "en-US", 2, kTwoDaysRu},
      {"padded", " en", 0, kTodayRu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(catalogue::expiry_text(c.threshold, c.language), c.text);
  }
  EXPECT_EQ(catalogue::refresh_done_text(42, "ru"), "Подписка обновлена: локаций — 42");
  EXPECT_EQ(catalogue::refresh_done_text(1, "en"), "Subscription updated: 1 locations");
  // A regional form falls back to Russian here too, so these texts follow the same rule as the
  // expiry notice.
  EXPECT_EQ(catalogue::refresh_failed_text("http_503", "en-GB"), "Не удалось обновить подписку (http_503)");
  EXPECT_EQ(catalogue::refresh_failed_text("network", "en"), "Could not update the subscription (network)");
}

// --- The expiry reminder in a cycle --------------------------------------------------------------

TEST(Reminders, ExpiryReminderByThreshold) {
  // One cycle per case on a fresh Env. The record after the cycle is checked as strictly as the
  // notice, because a wrong record would repeat or swallow reminders in later cycles.
  struct Case {
    std::string_view name;
    std::int64_t expire;
    std::optional<Reminders> before;  // reminders.json at the start; none: no file
    std::string_view language;
    std::optional<std::string> notice;
    std::optional<Reminders> after;  // none: no file
  };
  // Two and a half days round down to 2, so threshold 2 is told and {2, 3} recorded. Twelve hours
  // round down to 0, which marks all four.
  const std::int64_t in_2_5_days = expire_in(2 * kDay + 12 * kHour);
  const std::int64_t in_12_hours = expire_in(12 * kHour);
  const Case cases[] = {
      {"two and a half days", in_2_5_days, std::nullopt, "ru", kTwoDaysRu, Reminders{in_2_5_days, {2, 3}}},
      {"two and a half days in English", in_2_5_days, std::nullopt, "en",
       "Your subscription ends in 2 days — renew it in your account.", Reminders{in_2_5_days, {2, 3}}},
      {"already reminded", in_2_5_days, Reminders{in_2_5_days, {2, 3}}, "ru", std::nullopt,
       Reminders{in_2_5_days, {2, 3}}},
      {"three days off, twelve hours left", in_12_hours, Reminders{in_12_hours, {}}, "ru", kTodayRu,
       Reminders{in_12_hours, {0, 1, 2, 3}}},
      {"twenty hours after the end, today missing", expire_in(-20 * kHour),
       Reminders{expire_in(-20 * kHour), {1, 2, 3}}, "ru", kTodayRu, Reminders{expire_in(-20 * kHour), {0, 1, 2, 3}}},
      {"over a day after the end", expire_in(-25 * kHour), std::nullopt, "ru", std::nullopt, std::nullopt},
      {"five days", expire_in(5 * kDay), std::nullopt, "ru", std::nullopt, std::nullopt},
      // A renewed subscription starts over, whatever was sent for the old date.
      {"new end date", in_2_5_days, Reminders{in_12_hours, {0, 1, 2, 3}}, "ru", kTwoDaysRu,
       Reminders{in_2_5_days, {2, 3}}},
      // The new date is far off: the old record stays as it was.
      {"new end date five days out", expire_in(5 * kDay), Reminders{in_12_hours, {0, 1, 2, 3}}, "ru", std::nullopt,
       Reminders{in_12_hours, {0, 1, 2, 3}}},
      {"no end date", 0, std::nullopt, "ru", std::nullopt, std::nullopt},
      {"end date beyond milliseconds", std::numeric_limits<std::int64_t>::max() / 1000 + 1, std::nullopt, "ru",
       std::nullopt, std::nullopt},
      {"largest end date", std::numeric_limits<std::int64_t>::max(), std::nullopt, "ru", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env t;
    // Written before the cycle, since the cycle is what loads it. Without a record the file stays
    // absent, as on a first start.
    if (c.before) t.put(t.file(), catalogue::write_reminders(*c.before));
    t.set_expire(c.expire);
    t.app->settings.write()->language = std::string(c.language);
    t.cycle();
    if (c.notice) {
      EXPECT_EQ(t.notices(), std::vector<std::string>{*c.notice});
      ASSERT_EQ(t.reminder_events().size(), 1u);
      // The record is sorted and marks everything from the chosen threshold up, so its first entry
      // is the threshold just told: {2, 3} goes with the payload "2".
      EXPECT_EQ(t.reminder_events()[0], std::to_string(c.after->sent.front()));
    } else {
      EXPECT_TRUE(t.notices().empty());
      EXPECT_TRUE(t.reminder_events().empty());
    }
    // With no notice the file must stay as it was, and in cases that began without one it must not
    // appear.
    EXPECT_EQ(t.stored(), c.after);
  }
}

TEST_F(RemindersTest, EventCarriesTheThresholdAsANumber) {
  set_expire(expire_in(2 * kDay + 12 * kHour));
  cycle();
  EXPECT_EQ(reminder_events(), std::vector<std::string>{"2"});
  // Twelve hours later exactly two days are left, which still counts as 2. The extra second brings
  // the count down to 1 and with it the next threshold.
  clock->advance_ms(12 * kHour + 1000);
  cycle();
  EXPECT_EQ(reminder_events(), (std::vector<std::string>{"2", "1"}));
  EXPECT_EQ(notices().back(), "Подписка заканчивается через 1 день — продлите её в кабинете.");
}

TEST(Reminders, NothingWithoutEndDateSwitchOrWhileHeldBack) {
  struct Case {
    std::string_view name;
    bool expiry_switch;
    bool held_back;
    bool poisoned_profile;
    bool end_date;
  };
  // Each case removes one condition of the reminder and leaves the others in place.
  const Case cases[] = {
      {"switch off", false, false, false, true},
      {"held back", true, true, false, true},
      {"profile lock poisoned", true, false, true, true},
      {"no end date in the profile", true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env t;
    t.set_expire(c.end_date ? std::optional(expire_in(12 * kHour)) : std::nullopt);
    t.app->settings.write()->notifications.expiry = c.expiry_switch;
    t.app->settings.write()->gameMode = c.held_back;
    // Game mode alone does not hold notices back; the system must also report a state such as a
    // full-screen program.
    if (c.held_back) t.notifier->set_state(platform::kQunsRunningD3dFullScreen);
    // Leaves the profile lock poisoned, as after a failure while it was held. This has to follow
    // set_expire, which still needs to write the profile. The cycle then has to behave as if there
    // were no end date.
    if (c.poisoned_profile) test_support::fail_while_holding(t.app->profile);
    t.cycle();
    EXPECT_TRUE(t.notices().empty());
    EXPECT_TRUE(t.reminder_events().empty());
    // A reminder that was not shown must not be recorded as sent, or it would be lost when the
    // obstacle is gone.
    EXPECT_FALSE(std::filesystem::exists(t.file()));
  }
}

TEST_F(RemindersTest, AFileThatCannotBeSavedStillGivesTheReminder) {
  // The rename is the last step of a save, so the record never reaches its place. The user must
  // get the notice all the same: the save result does not decide whether it is shown.
  files.fail_rename = std::make_error_code(std::errc::read_only_file_system);
  set_expire(expire_in(12 * kHour));
  cycle();
  EXPECT_EQ(notices(), std::vector<std::string>{kTodayRu});
  EXPECT_EQ(reminder_events(), std::vector<std::string>{"0"});
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(RemindersTest, CorruptFileIsSetAsideAndTheReminderStartsOver) {
  // The leading n reads as the start of null, so the reader gives up at the second character, as
  // the column in the message below shows.
  put(file(), "not json");
  set_expire(expire_in(12 * kHour));
  cycle();
  EXPECT_EQ(notices(), std::vector<std::string>{kTodayRu});
  EXPECT_EQ(disk(dir / "reminders.broken.json"), "not json");
  EXPECT_EQ(errors.str(), "[tarvel] " + file().string() +
                              ": expected ident at line 1 column 2; используются значения по умолчанию\n");
  // The lost record counts as nothing sent, so today's threshold is told and all four are marked
  // in a new file.
  EXPECT_EQ(stored(), (Reminders{expire_in(12 * kHour), {0, 1, 2, 3}}));
}

TEST_F(RemindersTest, ThresholdsSurviveARestart) {
  set_expire(expire_in(2 * kDay + 12 * kHour));
  cycle();
  // A new process: fresh loop memory, the same data folder.
  loop = {};
  // Two days and eleven hours are left, so the day count is still 2. Only the record on disk can
  // prevent a second notice.
  clock->advance_ms(kHour);
  cycle();
  EXPECT_EQ(notices(), std::vector<std::string>{kTwoDaysRu});
}

// --- The loop's schedule -------------------------------------------------------------------------

TEST_F(RemindersTest, LoopRemindsEveryThresholdOnceAsTheEndComes) {
  // Keeps the automatic refresh and its notices out of this test.
  app->settings.write()->subscription.autoUpdate = false;
  // The additional 300,000 ms make up for the loop's first wait, so the first cycle sees exactly
  // two and a half days.
  set_expire(expire_in(2 * kDay + 12 * kHour + 300'000));
  start_loop();
  // The loop waits before its first cycle, not after it, so nothing may happen until the full 300
  // s are over. The 100 ms that follow complete them.
  run_for(299'900ms);
  EXPECT_TRUE(notices().empty());
  run_for(100ms);
  EXPECT_EQ(notices(), std::vector<std::string>{kTwoDaysRu});
  EXPECT_EQ(reminder_events(), std::vector<std::string>{"2"});
  EXPECT_EQ(stored(), (Reminders{expire_in(2 * kDay + 12 * kHour + 300'000), {2, 3}}));

  // Nothing more while two days are left, the cycle at exactly two days included.
  run_for(std::chrono::milliseconds(12 * kHour), 300s);
  EXPECT_EQ(notices().size(), 1u);
  // One more cycle leaves 300 s less than two days, which rounds down to 1 and reaches the next
  // threshold.
  run_for(300s, 300s);
  EXPECT_EQ(reminder_events(), (std::vector<std::string>{"2", "1"}));
  // Then today, and once more nothing through the day after the end.
  run_for(std::chrono::milliseconds(3 * kDay), 300s);
  // Three days from that point run past the end and past the day after it. Hundreds of cycles in
  // this stretch must add this one event and no more.
  EXPECT_EQ(reminder_events(), (std::vector<std::string>{"2", "1", "0"}));
  EXPECT_EQ(notices().back(), kTodayRu);
  // Every cycle waited 300 s.
  for (const auto asked : sleeper.asked()) EXPECT_EQ(asked, 300'000ms);
}

// --- The automatic refresh -----------------------------------------------------------------------

TEST(AutoRefreshDue, DueAfterTheInterval) {
  struct Case {
    std::string_view name;
    std::optional<std::uint32_t> setting;
    std::optional<std::uint32_t> provider;
    std::int64_t interval;
  };
  // The user's setting comes first, then the provider's value, then 12 hours. Either value is held
  // between 1 and 168 hours: 0 becomes one hour and 500 becomes 168, so a zero cannot cause a
  // refresh in every cycle.
  const Case cases[] = {
      {"neither set nor sent", std::nullopt, std::nullopt, 12 * kHour},
      {"zero means hourly", 0, std::nullopt, kHour},
      {"over a week is a week", 500, std::nullopt, 168 * kHour},
      {"exactly a week", 168, std::nullopt, 168 * kHour},
      {"the provider's", std::nullopt, 6, 6 * kHour},
      {"the provider's zero", std::nullopt, 0, kHour},
      {"the provider's beyond a week", std::nullopt, 1000, 168 * kHour},
      {"the setting wins over the provider", 2, 6, 2 * kHour},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(catalogue::refresh_interval_ms(c.setting, c.provider), c.interval);
    RefreshEnv t;
    t.app->settings.write()->subscription.intervalHours = c.setting;
    t.app->profile.write()->meta.updateIntervalHours = c.provider;
    // The age has to exceed the interval, so equality is not enough and one millisecond more is.
    // The same Env serves both cycles: the first starts no refresh and so leaves no back-off for
    // the second.
    t.fetched_ago(c.interval);
    t.cycle();
    EXPECT_EQ(t.refreshes, 0) << "not due at exactly the interval";
    t.fetched_ago(c.interval + 1);
    t.cycle();
    EXPECT_EQ(t.refreshes, 1);
  }
}

TEST(AutoRefreshDue, WhenItStarts) {
  struct Case {
    std::string_view name;
    std::int64_t fetched_at;
    bool auto_update;
    bool url;
    bool held_back;
    bool poisoned_profile;
    bool refreshed;
  };
  // A fetch time later than now counts as due, since a wrong clock would otherwise put off the
  // refresh until that time came. The smallest value is a case of its own because kNow minus it
  // does not fit into 64 bits.
  const Case cases[] = {
      {"due", kNow - 13 * kHour, true, true, false, false, true},
      {"fresh", kNow - kHour, true, true, false, false, false},
      {"fetched in the future", kNow + 1, true, true, false, false, true},
      {"never fetched", 0, true, true, false, false, true},
      {"fetch time from a broken file", std::numeric_limits<std::int64_t>::min(), true, true, false, false, true},
      {"far-future fetch time", std::numeric_limits<std::int64_t>::max(), true, true, false, false, true},
      {"automatic refresh off", kNow - 13 * kHour, false, true, false, false, false},
      {"no subscription", kNow - 13 * kHour, true, false, false, false, false},
      {"held back", kNow - 13 * kHour, true, true, true, false, false},
      // A poisoned profile counts as never fetched.
      {"profile lock poisoned", kNow - kHour, true, true, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RefreshEnv t;
    t.app->profile.write()->fetchedAt = c.fetched_at;
    {
      // The guard must be gone before the cycle reads the settings, hence the block.
      auto s = t.app->settings.write();
      s->subscription.autoUpdate = c.auto_update;
      if (!c.url) s->subscriptionUrl.reset();
      s->gameMode = c.held_back;
    }
    if (c.held_back) t.notifier->set_state(platform::kQunsPresentationMode);
    // Done after the fetch time was written. That time is one hour ago and would count as fresh,
    // so a refresh here shows that the poisoned content is not used.
    if (c.poisoned_profile) test_support::fail_while_holding(t.app->profile);
    t.cycle();
    EXPECT_EQ(t.refreshes, c.refreshed ? 1 : 0);
    // RefreshEnv switches the notices on and the unscripted fake succeeds, so a refresh gives
    // exactly one notice.
    EXPECT_EQ(t.notices().size(), c.refreshed ? 1u : 0u);
  }
}

TEST_F(AutoRefresh, NoRefreshWithoutOne) {
  // Everything else is still due, so the missing refresh alone has to stop this part of the cycle,
  // without an error and without a notice.
  deps.refresh = nullptr;
  cycle();
  EXPECT_TRUE(notices().empty());
}

TEST_F(AutoRefresh, TellsTheOutcomeOnlyWithTheSwitchOnAndNotHeldBack) {
  outcomes = {Outcome(3)};
  cycle();
  EXPECT_EQ(notices(), std::vector<std::string>{"Подписка обновлена: локаций — 3"});

  // A separate program beside the fixture's own. The failure would normally be told; with the
  // switch off it is not, but the refresh still runs.
  RefreshEnv quiet;
  quiet.app->settings.write()->notifications.subscription = false;
  quiet.outcomes = {std::unexpected(CommandError{command_error::Code::http_status, "", std::nullopt, 503})};
  quiet.cycle();
  EXPECT_EQ(quiet.refreshes, 1);
  EXPECT_TRUE(quiet.notices().empty());

  // Held back by the time the refresh ends: the refresh ran, nothing is said.
  RefreshEnv busy;
  busy.app->settings.write()->gameMode = true;
  // Game mode is on from the start, but the system turns busy only when the refresh is called. The
  // check before the refresh therefore passes and the one before the notice does not. The function
  // is not a coroutine itself; it hands back the fake's task.
  busy.deps.refresh = refresh_with([&busy]() -> runtime::Task<Outcome> {
    busy.notifier->set_state(platform::kQunsBusy);
    return busy.fake_refresh();
  });
  busy.cycle();
  EXPECT_EQ(busy.refreshes, 1);
  EXPECT_TRUE(busy.notices().empty());

  RefreshEnv english;
  english.app->settings.write()->language = "en";
  // The notice shows the code, not the message, so "timed out" does not appear in it. For an HTTP
  // status the code in the text includes the number, as in http_503.
  english.outcomes = {std::unexpected(CommandError{command_error::Code::network, "timed out", std::nullopt})};
  english.cycle();
  EXPECT_EQ(english.notices(), std::vector<std::string>{"Could not update the subscription (network)"});
}

TEST_F(AutoRefresh, AFailureWaitsHalfAnHourAndARunOfFailuresIsToldOnce) {
  // Leaves refresh notices as the only ones, so the lists below can be compared whole.
  app->settings.write()->notifications.expiry = false;
  const CommandError unavailable{command_error::Code::http_status, "", std::nullopt, 503};
  // One entry is used per refresh: two failures in a row, a success that ends the run, then a
  // failure that begins a new one.
  outcomes = {std::unexpected(unavailable), std::unexpected(unavailable), Outcome(5), std::unexpected(unavailable)};
  start_loop();
  run_for(300s, 300s);  // 300 s: the first refresh fails
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(notices(), std::vector<std::string>{"Не удалось обновить подписку (http_503)"});

  // The cycles up to 1800 s after its start wait; 2100 s is exactly 1800 s after it.
  run_for(1800s, 300s);
  // The first failure was at 300 s. The cycle at 2100 s comes exactly 1800 s later and still
  // waits, since the pause must be exceeded.
  EXPECT_EQ(refreshes, 1);
  run_for(300s, 300s);  // 2400 s: retried, fails again, nothing said
  EXPECT_EQ(refreshes, 2);
  EXPECT_EQ(notices().size(), 1u);

  // The pause counts from the latest attempt, here 2400 s, not from the first failure. The cycle
  // at 4200 s is thus again exactly 1800 s later and skips; the one at 4500 s tries.
  run_for(1800s, 300s);
  EXPECT_EQ(refreshes, 2);
  run_for(300s, 300s);  // 4500 s: succeeds
  EXPECT_EQ(refreshes, 3);
  EXPECT_EQ(notices().back(), "Подписка обновлена: локаций — 5");

  // The profile was not renewed by the fake, so the next cycle is due at once; after a success
  // there is no back-off, and a new failure is told again.
  run_for(300s, 300s);
  EXPECT_EQ(refreshes, 4);
  EXPECT_EQ(notices(),
            (std::vector<std::string>{"Не удалось обновить подписку (http_503)", "Подписка обновлена: локаций — 5",
                                      "Не удалось обновить подписку (http_503)"}));
}

TEST_F(AutoRefresh, ReminderComesBeforeTheRefresh) {
  // Both parts have something to say in this one cycle, and the order of the notices shows which
  // ran first.
  set_expire(expire_in(12 * kHour));
  outcomes = {Outcome(2)};
  cycle();
  EXPECT_EQ(notices(), (std::vector<std::string>{kTodayRu, "Подписка обновлена: локаций — 2"}));
}

}  // namespace
