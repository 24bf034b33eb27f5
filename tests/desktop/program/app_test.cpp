/*
 * Checks the application object, which puts events, main-thread work and exit requests into one
 * queue and handles them in order on the thread that calls run_pending or run. An event goes to
 * the sink first and then to the listeners registered under its name. An exit request ends the run
 * unless the exit filter declines it, and whatever was queued behind it stays for the next run.
 * Further tests cover the rule for event names and the objects managed by type.
 */
#include "desktop/program/app.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "desktop/program/app_loader.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/events.hpp"
#include "desktop/window/tray_menu.hpp"

namespace {

// Owns its strings because the callbacks receive only views. The defaulted comparison lets whole
// vectors be compared, so the order of deliveries is checked too.
struct Seen {
  std::string who;
  std::string event;
  std::string payload;
  bool operator==(const Seen&) const = default;
};

// An app whose interface sink writes into `seen`.
struct AppFixture : ::testing::Test {
  program::App app;
  std::vector<Seen> seen;

  AppFixture() {
    app.set_event_sink([this](std::string_view event, std::string_view payload) {
      seen.push_back({"sink", std::string(event), std::string(payload)});
    });
  }

  // The name is captured by value, since the returned listener outlives this call.
  lib::EventListener recorder(std::string who) {
    return [this, who](std::string_view event, std::string_view payload) {
      seen.push_back({who, std::string(event), std::string(payload)});
    };
  }
};

}  // namespace

TEST_F(AppFixture, EventsAreQueuedThenReachTheSinkAndTheListenersOfTheirName) {
  ASSERT_TRUE(app.listen("traffic", recorder("traffic listener")));
  ASSERT_TRUE(app.listen("log", recorder("log listener")));
  ASSERT_TRUE(app.emit("traffic", R"({"up":1})"));
  // Nobody listens to pings, so only the sink may hear it.
  ASSERT_TRUE(app.emit("pings", "{}"));
  // The emitter does not wait: nothing is delivered until the main thread runs the queue.
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(app.queued(), 2u);

  // An empty result means that the queue ran dry without an accepted exit request.
  EXPECT_EQ(app.run_pending(), std::nullopt);
  const std::vector<Seen> expected = {
      {"sink", "traffic", R"({"up":1})"},
      {"traffic listener", "traffic", R"({"up":1})"},
      {"sink", "pings", "{}"},
  };
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(app.queued(), 0u);
}

TEST_F(AppFixture, WithoutASinkOnlyListenersHearAndAnUnlistenedOneNoMore) {
  // Clears the sink that the fixture's constructor installed.
  app.set_event_sink(nullptr);
  // Both listen to the same event, yet each gets an id of its own, so one can be removed without
  // the other.
  const auto first = app.listen("connection", recorder("first"));
  const auto second = app.listen("connection", recorder("second"));
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  ASSERT_TRUE(app.emit("connection", "1"));
  app.run_pending();
  // The first event was delivered to both in order of registration; removing first affects only
  // the event emitted after this.
  app.unlisten(*first);
  app.unlisten(999);  // unknown: ignored
  ASSERT_TRUE(app.emit("connection", "2"));
  app.run_pending();
  const std::vector<Seen> expected = {
      {"first", "connection", "1"}, {"second", "connection", "1"}, {"second", "connection", "2"}};
  EXPECT_EQ(seen, expected);
}

TEST(EventName, LettersDigitsAndFourMarksOnly) {
  struct Case {
    std::string_view name;
    bool valid;
  };
  // Letters, digits and the marks - / : _ are accepted, and a name needs at least one character.
  // The last entry states its length of 5, because a plain literal would end at the zero byte and
  // be read as the valid name log.
  const Case cases[] = {
      {"traffic", true},
      {"deep-link://new-url", true},
      {"Speed_Diag:2/x-y", true},
      {"0", true},
      {"", false},
      {"toast key", false},  // blank
      {"toast.key", false},  // dots are for toast keys, not event names
      {"traffic\n", false},
      {"\xc3\xa9v\xc3\xa9nement", false},  // letters outside ASCII
      {std::string_view("log\0x", 5), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lib::check_event_name(c.name).has_value(), c.valid);
  }
  // emit refuses an invalid name, so a bad entry in this list would be an event that can never be
  // sent.
  for (std::string_view name : events::kAll) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(lib::check_event_name(name));
  }
  EXPECT_TRUE(lib::check_event_name(events::kDeepLinkNewUrl));
}

TEST_F(AppFixture, ABadEventNameIsRefusedAndNothingIsQueued) {
  const auto emitted = app.emit("toast key", "[]");
  ASSERT_FALSE(emitted);
  // The error quotes the refused name, which lets the caller find the faulty emission.
  EXPECT_NE(emitted.error().message.find("toast key"), std::string::npos);
  EXPECT_FALSE(app.listen("", recorder("never")));
  EXPECT_EQ(app.queued(), 0u);
  app.run_pending();
  EXPECT_TRUE(seen.empty());
}

TEST_F(AppFixture, MainThreadWorkAndEventsRunInTheOrderQueuedIncludingWhatTheyQueue) {
  std::vector<std::string> order;
  // The queue starts as first, profile event, second. Delivering the event appends the listener's
  // work behind second, and second then appends the settings event. Both additions still run in
  // this call, in that order.
  ASSERT_TRUE(app.run_on_main_thread([&] { order.push_back("first"); }));
  ASSERT_TRUE(app.listen("profile", [&](std::string_view, std::string_view payload) {
    order.push_back("listener " + std::string(payload));
    // Queued while the queue runs, from inside a delivery: runs in the same call.
    (void)app.run_on_main_thread([&] { order.push_back("posted by listener"); });
  }));
  ASSERT_TRUE(app.emit("profile", "null"));
  ASSERT_TRUE(app.run_on_main_thread([&] {
    order.push_back("second");
    (void)app.emit("settings", "{}");
  }));
  EXPECT_TRUE(order.empty());

  EXPECT_EQ(app.run_pending(), std::nullopt);
  const std::vector<std::string> expected = {"first", "listener null", "second", "posted by listener"};
  EXPECT_EQ(order, expected);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], (Seen{"sink", "settings", "{}"}));
}

TEST_F(AppFixture, FailingWorkLeavesTheRestQueued) {
  int ran = 0;
  ASSERT_TRUE(app.run_on_main_thread([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(app.run_on_main_thread([&] { ++ran; }));
  // The throwing item has left the queue by the time the exception gets out: of two items one
  // remains. The next run therefore goes on with the counter instead of failing again.
  EXPECT_THROW(app.run_pending(), std::runtime_error);
  EXPECT_EQ(app.queued(), 1u);
  app.run_pending();
  EXPECT_EQ(ran, 1);
}

TEST(App, ManagedStateByTypeFirstRegistrationStays) {
  program::App app;
  // Asking before anything is registered gives a null pointer, not an error.
  EXPECT_EQ(state::try_app_state(app), nullptr);
  EXPECT_EQ(window::try_tray_state(app), nullptr);

  auto state = std::make_shared<state::AppState>(program::system_app_parts());
  EXPECT_TRUE(app.manage(state));
  // A second object of the same type is refused and the first stays, so pointers already handed
  // out keep naming the managed object.
  EXPECT_FALSE(app.manage(std::make_shared<state::AppState>(program::system_app_parts())));
  EXPECT_EQ(state::try_app_state(app), state);
  EXPECT_EQ(app.managed<state::AppState>(), state);
  // Another type is its own slot.
  EXPECT_EQ(app.managed<window::TrayState>(), nullptr);

  auto tray = std::make_shared<window::TrayState>();
  EXPECT_TRUE(app.manage(tray));
  EXPECT_EQ(window::try_tray_state(app), tray);
  EXPECT_EQ(state::try_app_state(app), state);
}

TEST(App, ExitAndRestartRequestsEndTheLoopInOrder) {
  program::App app;
  std::vector<std::string> order;
  ASSERT_TRUE(app.run_on_main_thread([&] { order.push_back("before"); }));
  // The request takes its place in the queue, so the work posted before it still runs.
  app.request_exit(3);
  ASSERT_TRUE(app.run_on_main_thread([&] { order.push_back("after"); }));
  app.request_restart();

  EXPECT_EQ(app.run_pending(), (lib::ExitRequest{3, false}));
  EXPECT_EQ(order, std::vector<std::string>{"before"});
  // What came after the accepted request waits for the next run.
  EXPECT_EQ(app.queued(), 2u);
  EXPECT_EQ(app.run_pending(), (lib::ExitRequest{std::nullopt, true}));
  EXPECT_EQ(order, (std::vector<std::string>{"before", "after"}));
}

TEST(App, TheExitFilterCanDeclineARequest) {
  program::App app;
  std::vector<lib::ExitRequest> asked;
  // As the run-loop exit handling does while the window is being re-created: no code, no exit.
  app.set_exit_filter([&](const lib::ExitRequest& exit) {
    asked.push_back(exit);
    return exit.code.has_value() || exit.restart;
  });
  app.request(lib::ExitRequest{});
  int ran = 0;
  ASSERT_TRUE(app.run_on_main_thread([&] { ++ran; }));
  // Code 0 is still a code: has_value() is true for it, so the filter accepts this request.
  app.request_exit(0);

  EXPECT_EQ(app.run_pending(), (lib::ExitRequest{0, false}));
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(asked, (std::vector<lib::ExitRequest>{{}, {0, false}}));
}

TEST(App, RunWaitsForWorkFromOtherThreadsUntilAnExitIsRequested) {
  program::App app;
  std::vector<int> done;
  std::thread poster([&] {
    // The index is captured by value because the work may run after the loop has moved on. done is
    // touched only by the thread inside run().
    for (int i = 0; i < 3; ++i) (void)app.run_on_main_thread([&done, i] { done.push_back(i); });
    app.request_exit(7);
  });
  // The queue may be empty when this starts, so run() has to wait for the poster instead of
  // returning as run_pending does.
  const lib::ExitRequest exit = app.run();
  poster.join();
  EXPECT_EQ(exit, (lib::ExitRequest{7, false}));
  EXPECT_EQ(done, (std::vector<int>{0, 1, 2}));
}

TEST(App, EmissionFromManyThreadsAtOnceLosesAndReordersNothing) {
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  program::App app;
  // Written on the main thread only (the one running the loop).
  std::vector<std::vector<int>> by_thread(kThreads);
  app.set_event_sink([&](std::string_view event, std::string_view payload) {
    // The names are e0 to e7, so the last character gives the index. This holds for at most ten
    // threads.
    const int thread = event.back() - '0';
    by_thread[static_cast<std::size_t>(thread)].push_back(std::stoi(std::string(payload)));
  });
  std::vector<std::thread> emitters;
  for (int t = 0; t < kThreads; ++t) {
    emitters.emplace_back([&app, t] {
      const std::string name = "e" + std::to_string(t);
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(app.emit(name, std::to_string(i)));
    });
  }
  // Joins the emitters before asking for the exit, which puts the request behind all 16000 events.
  // It needs its own thread because this one is busy in run().
  std::thread closer([&] {
    for (auto& e : emitters) e.join();
    app.request_exit(0);
  });
  app.run();
  closer.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    const auto& got = by_thread[static_cast<std::size_t>(t)];
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kEach));
    // Events from one thread must arrive in the order sent; how the threads interleave is left
    // open.
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
  }
}
