/*
 * Covers the state shared by the updater's commands and the small helpers around it: the route
 * list, the JSON form of a pending update and the marker files. The pending update and the notices
 * are each reached through their own lock, while `check_lock` is one that coroutines wait for
 * without blocking the thread.
 */
#include "desktop/updater/updater_state.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>

#include "support/temp_dir.hpp"

// The direct route comes first in every case, and the proxy is added only if it parses. Port 99999
// is above 65535, so that proxy is dropped and the direct route remains.
TEST(UpdateRoutes, DirectFirstThenAParsingEngineProxy) {
  using updater::Route;
  struct Case {
    std::string name;
    std::optional<std::string> proxy;
    std::vector<Route> routes;
  } cases[] = {
      {"no engine proxy", std::nullopt, {std::nullopt}},
      {"engine proxy", "socks5h://127.0.0.1:10808", {std::nullopt, "socks5h://127.0.0.1:10808"}},
      {"unparsable proxy", "socks5h://127.0.0.1:99999", {std::nullopt}},
      {"no scheme", "127.0.0.1:10808x", {std::nullopt}},
      {"empty text", "", {std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(updater::update_routes(c.proxy), c.routes);
  }
}

// Notes made only of blanks become null, but other notes are kept untrimmed: "  x" stays "  x".
// The date is taken only from a textual `pub_date` in an object; a number or an array manifest
// gives null instead of failing.
TEST(UpdateInfo, JsonFormKeepsItsOrderAndNulls) {
  struct Case {
    std::string name;
    std::optional<std::string> notes;
    json::Value manifest;
    std::string json;
  } cases[] = {
      {"all present", "Fixes", json::Value::parse(R"({"pub_date":"2024-05-01T10:00:00Z"})"),
       R"({"version":"0.4.0","notes":"Fixes","date":"2024-05-01T10:00:00Z"})"},
      {"blank notes", "  \n", json::Value::object(), R"({"version":"0.4.0","notes":null,"date":null})"},
      {"leading blanks stay", "  x", json::Value::object(), R"({"version":"0.4.0","notes":"  x","date":null})"},
      {"no-break space is blank too", "\u00a0", json::Value::object(),
       R"({"version":"0.4.0","notes":null,"date":null})"},
      {"no notes", std::nullopt, json::Value::object(), R"({"version":"0.4.0","notes":null,"date":null})"},
      {"numeric date", "x", json::Value::parse(R"({"pub_date":1714557600})"),
       R"({"version":"0.4.0","notes":"x","date":null})"},
      {"manifest not an object", "x", json::Value::parse(R"(["pub_date"])"),
       R"({"version":"0.4.0","notes":"x","date":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const updater::PendingUpdate pending{
        .version = "0.4.0", .notes = c.notes, .raw_manifest = c.manifest, .installer_url = "", .route = std::nullopt};
    EXPECT_EQ(updater::serialize_update_info(updater::update_info(pending)), c.json);
  }
}

TEST(UpdaterState, StartsIdle) {
  updater::UpdaterState state;
  EXPECT_FALSE(*state.pending.lock());
  EXPECT_TRUE(state.notices.lock()->empty());
  EXPECT_FALSE(state.busy);
  EXPECT_TRUE(state.check_lock.try_lock().owns_lock());
}

TEST(UpdaterState, CheckLockQueuesTasksInOrder) {
  boost::asio::io_context io;
  updater::UpdaterState state;
  std::vector<std::string> steps;
  auto holder = state.check_lock.try_lock();
  ASSERT_TRUE(holder.owns_lock());
  // The tasks first run inside io.poll(), when the loop variable is gone, so `name` is captured by
  // value. The objects captured by reference outlive both tasks.
  for (const char* name : {"check", "install"}) {
    boost::asio::co_spawn(
        io,
        [&, name]() -> boost::asio::awaitable<void> {
          auto held = co_await state.check_lock.lock();
          steps.push_back(std::string(name) + " in");
          co_await boost::asio::post(io, boost::asio::use_awaitable);  // holds it across a suspension
          steps.push_back(std::string(name) + " out");
        },
        boost::asio::detached);
  }
  io.poll();  // a waiting task keeps the context busy, so run() would not return
  EXPECT_TRUE(steps.empty());  // both wait for the holder
  EXPECT_FALSE(state.check_lock.try_lock().owns_lock());
  // Assigning an empty guard releases the lock and lets the first waiter in. poll() left the
  // context with work outstanding, so run() can continue without a restart().
  holder = {};
  io.run();
  // If the lock were given up at the suspension, "install in" would land between "check in" and
  // "check out".
  EXPECT_EQ(steps, (std::vector<std::string>{"check in", "check out", "install in", "install out"}));
  EXPECT_TRUE(state.check_lock.try_lock().owns_lock());
}

TEST(UpdaterFiles, ResumeMarkerAndBootMarker) {
  test_support::TempDir dir;
  EXPECT_EQ(updater::resume_marker_path(dir.path()), dir / "resume-after-update");
  updater::remove_boot_pending(dir / "run");  // missing folder: ignored
  std::filesystem::create_directories(dir / "run");
  // The temporary stream is closed at the end of the statement, so no handle is open when the file
  // is removed.
  std::ofstream(dir / "run" / "boot-pending") << "1";
  updater::remove_boot_pending(dir / "run");
  EXPECT_FALSE(std::filesystem::exists(dir / "run" / "boot-pending"));
}
