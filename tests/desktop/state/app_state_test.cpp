/*
 * Checks the shared application state: lookups and snapshots that copy data out from under a lock,
 * the values they fall back to once that lock is poisoned, the millisecond clock, the engine lock
 * and the app handle cell. Poisoned means that a holder failed while it had the lock, which the
 * tests bring about with fail_while_holding. The fixture is built anew for each of its tests, with
 * a manual clock and four known nodes. One test runs real threads to show that settings writers
 * take turns and that readers see whole records.
 */
#include "desktop/state/app_state.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include <boost/asio/use_future.hpp>

#include "desktop/program/app_loader.hpp"
#include "desktop/runtime/runtime.hpp"
#include "fakes/recording_app_handle.hpp"
#include "fakes/recording_engine_lock.hpp"
#include "support/poison.hpp"
#include "support/stop_unless.hpp"

namespace {

Node node(std::string id, std::string name) {
  Node n;
  n.id = std::move(id);
  n.name = std::move(name);
  return n;
}

struct StateFixture : ::testing::Test {
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(1'700'000'000'000);
  state::AppState app{program::system_app_parts()};

  StateFixture() {
    app.runtime = std::make_shared<state::RuntimeState>(clock);
    // The write guard lives until the constructor ends, so the lock is free again when a test body
    // starts.
    auto profile = app.profile.write();
    // "a" twice: the first match wins.
    profile->nodes = {node("b", "B"), node("a", "first a"), node("a", "second a"), node("ab", "AB")};
  }
};

std::vector<std::string> names(const std::vector<std::optional<Node>>& found) {
  std::vector<std::string> out;
  for (const auto& n : found) out.push_back(n ? n->name : "<none>");
  return out;
}

}  // namespace

// The result has one slot for each requested id, in request order: "a", "zz", "a" gives a node, an
// empty slot and the same node again. A missing id must not shorten the result, because position
// is what ties an answer to its id.
TEST_F(StateFixture, NodesByIdsCopiesTheFirstExactMatch) {
  struct Case {
    std::string_view name;
    std::vector<std::string> ids;
    std::vector<std::string> expected;
  } cases[] = {
      {"repeated and missing", {"a", "zz", "a"}, {"first a", "<none>", "first a"}},
      {"no prefix or case matching", {"A", "a ", "", "ab"}, {"<none>", "<none>", "<none>", "AB"}},
      {"empty request", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(names(state::nodes_by_ids(app, c.ids)), c.expected);
  }
}

TEST_F(StateFixture, NodesByIdsReturnsCopies) {
  const std::vector<std::string> ids = {"a"};
  auto found = state::nodes_by_ids(app, ids);
  found[0]->name = "changed";
  // Index 1 is "first a", since "b" comes before it in the fixture's list.
  EXPECT_EQ(app.profile.read()->nodes[1].name, "first a");
}

// Both ids are in the fixture's profile, so the empty slots come from the poisoned lock and not
// from a failed match.
TEST_F(StateFixture, PoisonedProfileLockGivesNoneForEveryId) {
  test_support::fail_while_holding(app.profile);
  const std::vector<std::string> ids = {"a", "b"};
  EXPECT_EQ(names(state::nodes_by_ids(app, ids)), (std::vector<std::string>{"<none>", "<none>"}));
}

TEST_F(StateFixture, SettingsSnapshotIsACopyOrTheDefaultsWhenPoisoned) {
  {
    // The inner block drops the write guard before the snapshot below reads the same settings on
    // this thread.
    auto live = app.settings.write();
    live->subscriptionUrl = "https://provider.example/sub";
    live->mode = settings::ConnectionMode::system_proxy;
  }
  auto copy = state::settings_snapshot(app);
  EXPECT_EQ(copy.subscriptionUrl, "https://provider.example/sub");
  copy.favorites.push_back("x");
  EXPECT_TRUE(app.settings.read()->favorites.empty());

  test_support::fail_while_holding(app.settings);
  // The record was changed above, so equality with the defaults shows that the fallback doesn't
  // hand out what the poisoned lock guards.
  EXPECT_EQ(state::settings_snapshot(app), settings::default_settings());
}

TEST_F(StateFixture, ConnectionStatusSnapshotFallsBackToDisconnected) {
  // Set to connected first, so that the later disconnected answer can't be mistaken for the value
  // the state simply started with.
  app.runtime->connection_status.write()->status = connection_status::ConnectionState::connected;
  EXPECT_EQ(state::connection_status_snapshot(*app.runtime).status, connection_status::ConnectionState::connected);
  test_support::fail_while_holding(app.runtime->connection_status);
  const auto status = state::connection_status_snapshot(*app.runtime);
  EXPECT_EQ(status.status, connection_status::ConnectionState::disconnected);
  EXPECT_FALSE(status.nodeId.has_value());
  EXPECT_FALSE(status.stage.has_value());
}

// The clock is signed and the result unsigned, so times before 1970 are clamped: a plain
// conversion of -1 would wrap to 18446744073709551615.
TEST(StateClock, NowMsIsUnsignedAndZeroBefore1970) {
  struct Case {
    std::int64_t clock_ms;
    std::uint64_t expected;
  } cases[] = {{1, 1}, {0, 0}, {-1, 0}, {-86'400'000, 0}, {1'700'000'000'123, 1'700'000'000'123}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clock_ms);
    EXPECT_EQ(state::now_ms(platform::ManualClock(c.clock_ms)), c.expected);
  }
}

TEST_F(StateFixture, SettingsWritersTakeTurnsAndReadersSeeWholeRecords) {
  // Each writer stores a record whose two ports are equal; a reader that saw a mixture would
  // find them different.
  {
    // The ports are made equal before the reader starts; otherwise a snapshot taken ahead of the
    // first store could count as a mixture.
    auto live = app.settings.write();
    live->httpPort = live->socksPort;
  }
  std::atomic<bool> done{false};
  std::atomic<int> inside{0}, overlaps{0};
  auto writer = [&](std::uint16_t base) {
    for (std::uint16_t i = 0; i < 300; ++i) {
      // Held to the end of the iteration, so copy, change and store form one turn. Without it two
      // writers could copy the same record, and the later store would discard the earlier one.
      auto turn = app.settings_save.lock();
      // fetch_add returns the count before the addition, so anything but 0 means the other writer
      // is inside its turn.
      if (inside.fetch_add(1) != 0) ++overlaps;
      auto next = state::settings_snapshot(app);
      next.socksPort = next.httpPort = static_cast<std::uint16_t>(base + i);
      *app.settings.write() = std::move(next);
      inside.fetch_sub(1);
    }
  };
  // A plain int is enough: only the reader thread changes it, and the test reads it after joining
  // that thread.
  int mixtures = 0;
  std::thread reader([&] {
    while (!done) {
      const auto s = state::settings_snapshot(app);
      if (s.socksPort != s.httpPort) ++mixtures;
    }
  });
  std::thread a(writer, 1000), b(writer, 20000);
  a.join();
  b.join();
  // Set after both writers are joined, so the reader keeps sampling for as long as records are
  // being stored.
  done = true;
  reader.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(mixtures, 0);
}

TEST(RuntimeState, StartsEmptyWithTheEngineLockGiven) {
  auto engine = std::make_shared<fakes::RecordingEngineLock>();
  state::RuntimeState runtime(std::make_shared<platform::ManualClock>(), engine);
  EXPECT_FALSE(runtime.window_visible.load());
  EXPECT_TRUE(runtime.log_ring.lock()->empty());
  // The local variable named runtime doesn't get in the way here, because a name before :: is
  // looked up only among namespaces, types and templates.
  runtime::Runtime rt(1, 1);
  auto no_session = boost::asio::co_spawn(
      rt.executor(),
      [&runtime]() -> runtime::Task<bool> {
        auto guard = co_await state::lock_engine(runtime);
        co_return guard->session == nullptr;
      },
      boost::asio::use_future);
  EXPECT_TRUE(test_support::get_within(std::move(no_session)));
  // One recorded taking shows that lock_engine went through the lock passed to the constructor.
  EXPECT_EQ(engine->taken.load(), 1);
}

// Emitting through an empty cell counts as success, so callers needn't know whether set-up is
// done. A second set returns false and leaves the first handle in place, while a refusal by that
// handle does reach the caller as an error.
TEST(AppHandleCell, EmptyCellEmitsNothingAndTheFirstHandleStays) {
  lib::AppHandleCell cell;
  EXPECT_TRUE(cell.emit("settings", "{}").has_value());
  auto first = std::make_shared<fakes::RecordingAppHandle>();
  auto second = std::make_shared<fakes::RecordingAppHandle>();
  EXPECT_TRUE(cell.set(first));
  EXPECT_FALSE(cell.set(second));
  EXPECT_TRUE(cell.emit("settings", R"({"a":1})").has_value());
  ASSERT_EQ(first->events().size(), 1u);
  EXPECT_EQ(first->events()[0].payload, R"({"a":1})");
  first->refuse_with = "window closed";
  EXPECT_EQ(cell.emit("settings", "{}").error().message, "window closed");
  EXPECT_TRUE(second->events().empty());
}

TEST(AppHandle, TryAppStateIsNoneBeforeSetUp) {
  fakes::RecordingAppHandle handle;
  EXPECT_EQ(state::try_app_state(handle), nullptr);
  auto state = std::make_shared<state::AppState>(program::system_app_parts());
  handle.manage(state);
  // Compares pointers: the handle must give back the very object it was given, not a copy of it.
  EXPECT_EQ(state::try_app_state(handle), state);
}
