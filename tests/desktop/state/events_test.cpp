/*
 * Checks what the interface receives for each kind of event: the exact name and the exact JSON
 * text. An event goes from an emit function through a handle cell, or straight to a handle, and a
 * recording fake keeps it for comparison. The traffic and toast functions drop an event when the
 * cell is empty or the handle refuses it, whereas the text event reports the result to its caller.
 * The last tests send events through the real App and check the recording fake itself.
 */
#include "desktop/state/events.hpp"

#include <gtest/gtest.h>

#include <set>

#include "desktop/program/app.hpp"
#include "fakes/recording_app_handle.hpp"

namespace {

// Name and payload.
using Event = std::pair<std::string, std::string>;

// Reduces the fake's records to pairs that compare with ==, so a whole sequence can be checked at
// once.
std::vector<Event> pairs(const std::vector<fakes::RecordingAppHandle::Event>& events) {
  std::vector<Event> out;
  for (const auto& e : events) out.emplace_back(e.name, e.payload);
  return out;
}

// A cell of the test's own with a recording handle in it.
struct EventsFixture : ::testing::Test {
  std::shared_ptr<fakes::RecordingAppHandle> handle = std::make_shared<fakes::RecordingAppHandle>();
  lib::AppHandleCell cell;

  EventsFixture() { cell.set(handle); }

  // Uses EXPECT because ASSERT can't be used in a function that returns a value. The test
  // therefore runs on after a wrong count, and the empty pair keeps events[0] from being read out
  // of an empty list.
  Event only_event() const {
    const auto events = pairs(handle->events());
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? Event{} : events[0];
  }
};

}  // namespace

// Named as a death test so it runs before any test fills the process's handle cell; the child
// process fills it only after emitting.
TEST(EventsEmitDeathTest, BeforeSetUpNothingIsSentThroughTheProcessCell) {
  // The exit code tells the outcomes apart: 2 means the process cell was already filled, 1 that
  // the late handle did not hold exactly one event, 0 that only the emission after set-up arrived.
  // The statement runs in a child process, so the handle it sets doesn't stay in the cell that
  // other tests of this program see.
  EXPECT_EXIT(
      {
        if (lib::app_handle().get()) std::exit(2);
        events::emit_traffic({1, 2, 3, 4, 5, 6}, lib::app_handle());
        events::emit_toast_key("boot.crashed", "", lib::app_handle());
        events::emit_toast_vars("subscription.moved", json::Value{{"host", "h"}}, lib::app_handle());
        auto late = std::make_shared<fakes::RecordingAppHandle>();
        lib::app_handle().set(late);
        events::emit_traffic({}, lib::app_handle());
        std::exit(late->events().size() == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Traffic is emitted both before and after the handle is set, so a count of one shows that early
// events are dropped and not kept for later delivery.
TEST(Events, AnEmptyCellSendsNothingAndTheFirstEventAfterSetUpArrives) {
  lib::AppHandleCell cell;
  events::emit_traffic({1, 2, 3, 4, 5, 6}, cell);
  events::emit_toast_key("boot.crashed", "", cell);
  events::emit_toast_vars("subscription.moved", json::Value::object(), cell);
  auto handle = std::make_shared<fakes::RecordingAppHandle>();
  cell.set(handle);
  events::emit_traffic({}, cell);
  ASSERT_EQ(handle->events().size(), 1u);
  EXPECT_EQ(handle->events()[0].name, "traffic");
}

// The first case gives every field a different figure, so two swapped fields would show up in the
// text.
TEST_F(EventsFixture, TrafficCarriesTheSixFiguresInOrder) {
  struct Case {
    std::string_view name;
    events::TrafficRate rate;
    std::string_view payload;
  };
  // The largest 64-bit unsigned value. It lies above 2^53, so a figure that passed through a
  // double on its way to the text would lose digits.
  constexpr std::uint64_t kMax = 18446744073709551615u;
  const Case cases[] = {
      {"one to six", {1, 2, 3, 4, 5, 6}, R"({"up":1,"down":2,"totalUp":3,"totalDown":4,"directUp":5,"directDown":6})"},
      {"zeros", {}, R"({"up":0,"down":0,"totalUp":0,"totalDown":0,"directUp":0,"directDown":0})"},
      {"largest figure in every place",
       {kMax, kMax, kMax, kMax, kMax, kMax},
       R"({"up":18446744073709551615,"down":18446744073709551615,"totalUp":18446744073709551615,)"
       R"("totalDown":18446744073709551615,"directUp":18446744073709551615,"directDown":18446744073709551615})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handle serves all cases of the loop, and only_event expects a single record, so the
    // previous case's event has to go first.
    handle->clear();
    events::emit_traffic(c.rate, cell);
    EXPECT_EQ(only_event(), (Event{"traffic", std::string(c.payload)}));
  }
}

// The payload is a two-element array even when there is no detail: the second element is then an
// empty string, not left out. Quotes and line breaks are escaped, while Cyrillic letters pass
// through as they are.
TEST_F(EventsFixture, ToastKeyIsAlwaysTwoStrings) {
  struct Case {
    std::string_view key;
    std::string_view detail;
    std::string_view payload;
  };
  const Case cases[] = {
      {"boot.crashed", "", R"(["boot.crashed",""])"},
      {"switch.method.restart", "core \"xray\"\n", R"(["switch.method.restart","core \"xray\"\n"])"},
      {"leak.detected", "Утечка", R"(["leak.detected","Утечка"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    handle->clear();
    events::emit_toast_key(c.key, c.detail, cell);
    EXPECT_EQ(only_event(), (Event{"toast-key", std::string(c.payload)}));
  }
}

// The second element is a JSON object, not a string that holds JSON, and it stays {} when there
// are no variables. In the last case the members are given as to, from, ms and come out as from,
// ms, to, with 120 still a number.
TEST_F(EventsFixture, ToastVarsCarriesTheKeyAndItsObject) {
  struct Case {
    std::string_view name;
    json::Value vars;
    std::string_view payload;
  };
  const Case cases[] = {
      {"one variable", json::Value{{"host", "h"}}, R"(["subscription.moved",{"host":"h"}])"},
      {"no variables", json::Value::object(), R"(["subscription.moved",{}])"},
      {"members in byte order, numbers kept", json::Value{{"to", "Paris"}, {"from", "Oslo"}, {"ms", 120}},
       R"(["subscription.moved",{"from":"Oslo","ms":120,"to":"Paris"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handle->clear();
    events::emit_toast_vars("subscription.moved", c.vars, cell);
    EXPECT_EQ(only_event(), (Event{"toast-vars", std::string(c.payload)}));
  }
}

// This function takes a handle instead of a cell and returns the result of the emission, so its
// caller can tell that an event was refused. The text becomes a quoted JSON string, which is why
// the quotes inside the link are escaped.
TEST_F(EventsFixture, TextEventIsAJsonStringAndAnswersTheEmission) {
  EXPECT_TRUE(events::emit_text_event(*handle, "dns-switched", "1.1.1.1"));
  EXPECT_TRUE(events::emit_text_event(*handle, "deep-link-import", "https://example.com/s?a=1&b=\"2\""));
  const std::vector<Event> expected = {{"dns-switched", R"("1.1.1.1")"},
                                       {"deep-link-import", R"("https://example.com/s?a=1&b=\"2\"")"}};
  EXPECT_EQ(pairs(handle->events()), expected);

  // A name with a space in it is refused even though the handle itself accepts events at this
  // point.
  EXPECT_FALSE(events::emit_text_event(*handle, "dns switched", "x"));
  handle->refuse_with = "window closed";
  EXPECT_EQ(events::emit_text_event(*handle, "dns-switched", "x").error().message, "window closed");
}

// These three functions give the caller no sign of a refusal; the test shows that they return
// normally and that a refused event leaves no record.
TEST_F(EventsFixture, RefusedEmissionsAreIgnored) {
  handle->refuse_with = "window closed";
  events::emit_traffic({1, 2, 3, 4, 5, 6}, cell);
  events::emit_toast_key("boot.crashed", "", cell);
  events::emit_toast_vars("subscription.moved", json::Value::object(), cell);
  EXPECT_TRUE(handle->events().empty());
}

// The set merges equal names, so repeating one name in place of another would bring the count
// below 21. Adding an event to the catalogue means raising this number.
TEST(Events, TheCatalogueHasTwentyOneDistinctNames) {
  const std::set<std::string_view> names(events::kAll.begin(), events::kAll.end());
  EXPECT_EQ(names.size(), 21u);
  // This name exists as a constant but has to stay out of the catalogue.
  EXPECT_FALSE(names.contains(events::kDeepLinkNewUrl));
}

TEST(Events, TrafficThroughTheFrameworkReachesTheInterface) {
  auto app = std::make_shared<program::App>();
  lib::AppHandleCell cell;
  cell.set(app);
  std::vector<Event> seen;
  // The sink gets views, so it copies both into strings that can be compared after the call is
  // over.
  app->set_event_sink([&](std::string_view event, std::string_view payload) {
    seen.emplace_back(std::string(event), std::string(payload));
  });
  events::emit_traffic({1, 2, 3, 4, 5, 6}, cell);
  events::emit_toast_key("boot.crashed", "", cell);
  // The result is compared only after the app's pending work has run; events need not have reached
  // the sink when emit returns.
  app->run_pending();
  const std::vector<Event> expected = {
      {"traffic", R"({"up":1,"down":2,"totalUp":3,"totalDown":4,"directUp":5,"directDown":6})"},
      {"toast-key", R"(["boot.crashed",""])"}};
  EXPECT_EQ(seen, expected);
}

// Checks the fake that other tests rely on: it must refuse bad names as they expect, and record
// only what it accepted.
TEST(RecordingAppHandle, ListenersHearEmissionsAndExitRequestsAreRecorded) {
  fakes::RecordingAppHandle handle;
  std::vector<std::string> heard;
  const auto id =
      handle.listen("settings", [&](std::string_view, std::string_view payload) { heard.emplace_back(payload); });
  ASSERT_TRUE(id);
  EXPECT_FALSE(handle.listen("bad name", [](std::string_view, std::string_view) {}));
  EXPECT_FALSE(handle.emit("bad name", "{}"));
  ASSERT_TRUE(handle.emit("settings", "{}"));
  ASSERT_TRUE(handle.emit("profile", "null"));
  handle.unlisten(*id);
  ASSERT_TRUE(handle.emit("settings", "[]"));
  // Only the first payload is heard: "null" went out under another name, and "[]" after the
  // listener was removed.
  EXPECT_EQ(heard, std::vector<std::string>{"{}"});
  // Three emissions were accepted; the one with the bad name isn't recorded.
  EXPECT_EQ(handle.events().size(), 3u);

  handle.request_exit(0);
  handle.request_restart();
  // An exit carries its code and no restart flag; a restart carries the flag and no code.
  EXPECT_EQ(handle.exit_requests(), (std::vector<lib::ExitRequest>{{0, false}, {std::nullopt, true}}));
}
