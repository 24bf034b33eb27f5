/*
 * Exercises the clean-up of a system proxy that a marker file says was set by an earlier owner. A
 * test typically writes a marker, registers the RunOnce value, sets the current proxy and calls
 * reclaim_system_proxy, then compares what is left. The result depends on whether the marker can
 * be read, whether its owner still runs, whether the proxy is still the marker's server, and
 * whether the restore succeeds. Where a marker exists and both are checked, it and its RunOnce
 * value stay or go together.
 */
#include "desktop/engine/proxy_reclaim.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "desktop/engine/system_proxy.hpp"
#include "support/proxy_host.hpp"

namespace {

using test_support::ProxyHostEnv;

// This text and kOwner must match the server and pid written by marker(), otherwise the proxy and
// process cases no longer refer to the same marker.
constexpr std::string_view kOurs = "127.0.0.1:10809";
constexpr std::uint32_t kOwner = 777;

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  // An output stream does not create missing directories. The temporary stream below closes at the
  // end of its statement, so the bytes are in the file before the reclaim reads it.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The fixed head has no closing brace; rest supplies the remaining keys and the brace. By default
// the owner started at 5 and the previous settings equal pac().
std::string marker(
    std::string_view rest =
        R"(,"started":5,"previous":{"flags":5,"server":null,"bypass":null,"autoconfigUrl":"http://wpad/wpad.dat"}})") {
  return std::string(R"({"server":"127.0.0.1:10809","pid":777)") + std::string(rest);
}

enum class Proxy { ours, other, off };

engine::ProxySnapshot pac() {
  return {.flags = 5,
          .server = std::nullopt,
          .bypass = std::nullopt,
          .autoconfigUrl = "http://wpad/wpad.dat",
          .https = std::nullopt,
          .kind = std::nullopt};
}

struct ReclaimFixture : ::testing::Test {
  ProxyHostEnv env;

  // Sets up one round from scratch, so a loop can call it again after a reclaim removed the marker
  // and the RunOnce value. Flags 3 put the server text in force; flags 1 leave the same text
  // without effect.
  void prepare(std::string_view text, Proxy proxy) {
    write_file(env.marker_path(), text);
    engine::set_proxy_cleanup_runonce(*env.host, true);
    if (proxy == Proxy::ours) env.set_proxy(3, std::string(kOurs));
    if (proxy == Proxy::other) env.set_proxy(3, "192.0.2.1:3128");
    // The proxy switched off while the text stays behind.
    if (proxy == Proxy::off) env.set_proxy(1, std::string(kOurs));
  }
  bool marker_left() const { return std::filesystem::exists(env.marker_path()); }
  bool runonce_left() const { return env.runonce().has_value(); }
};

// Even a forced call relies on the marker: without one, our own server stays in force and the
// RunOnce value is kept.
TEST_F(ReclaimFixture, NoMarkerChangesNothing) {
  engine::set_proxy_cleanup_runonce(*env.host, true);
  env.set_proxy(3, std::string(kOurs));
  engine::reclaim_system_proxy(*env.host, env.run_dir(), true);
  EXPECT_TRUE(runonce_left());
  EXPECT_EQ(env.flags(), 3u);
}

TEST_F(ReclaimFixture, UnreadableMarkersGoWithTheirRunOnceAndTheProxyStays) {
  // Each text breaks a different rule: valid JSON, a server, a pid, a pid that is not negative, no
  // repeated key, nothing but blanks after the object, and flags inside previous.
  const std::string_view cases[] = {
      "not json",
      R"({"pid":777})",
      R"({"server":"127.0.0.1:10809"})",
      R"({"server":"127.0.0.1:10809","pid":-1})",
      R"({"server":"127.0.0.1:10809","pid":777,"pid":777})",
      R"({"server":"127.0.0.1:10809","pid":777} {})",
      R"({"server":"127.0.0.1:10809","pid":777,"previous":{"server":"x"}})",
  };
  for (const auto text : cases) {
    SCOPED_TRACE(text);
    prepare(text, Proxy::ours);
    engine::reclaim_system_proxy(*env.host, env.run_dir(), false);
    EXPECT_FALSE(marker_left());
    EXPECT_FALSE(runonce_left());
    EXPECT_EQ(env.flags(), 3u);
  }
  // No round announced a settings change, so the proxy was left alone and not rewritten with equal
  // values.
  EXPECT_TRUE(env.wininet->announcements().empty());
}

// One stray byte after a complete marker makes the file invalid as UTF-8. Unlike text that is
// merely bad JSON, such a file is kept along with its RunOnce value, even when forced.
TEST_F(ReclaimFixture, AMarkerThatIsNotUtf8IsNotTouched) {
  prepare(marker() + "\xff", Proxy::ours);
  engine::reclaim_system_proxy(*env.host, env.run_dir(), true);
  EXPECT_TRUE(marker_left());
  EXPECT_TRUE(runonce_left());
  EXPECT_EQ(env.flags(), 3u);
}

// An owner lives if its pid runs with the recorded start time: 5 against 5 lives, 5 against 6 is
// another process. If the marker has no start time, a running pid is enough; if the running
// process has none to read, the owner counts as gone. With the owner gone or the call forced, the
// settings are restored if our server is still in force; otherwise the user's choice stays and the
// marker is dropped.
TEST_F(ReclaimFixture, OwnerAndProxyDecide) {
  struct Case {
    std::string_view name;
    std::string text;
    bool force;
    std::map<std::uint32_t, std::optional<std::uint64_t>> running;
    Proxy proxy;
    // What follows: the settings restored, and the marker with its RunOnce value gone.
    bool restored;
    bool removed;
  };
  // The pid and the start time both match a running process here, yet the proxy is restored: a
  // marker with our own id does not count as held by a living owner.
  const std::string own_pid_marker =
      R"({"server":"127.0.0.1:10809","pid":4242,"started":5,"previous":{"flags":5,"autoconfigUrl":"http://wpad/wpad.dat"}})";
  const std::string unknown_keys =
      marker(R"(,"x":[1],"started":5,"previous":{"flags":5,"autoconfigUrl":"http://wpad/wpad.dat","y":2}})") + " \n";
  // Name, marker, force, running processes, proxy, restored, removed.
  const Case cases[] = {
      {"owner gone", marker(), false, {}, Proxy::ours, true, true},
      {"unknown keys and blanks after", unknown_keys, false, {}, Proxy::ours, true, true},
      // Our own id, reused after a crash.
      {"own pid", own_pid_marker, false, {{4242, 5}}, Proxy::ours, true, true},
      {"id reused by another process", marker(), false, {{kOwner, 6}}, Proxy::ours, true, true},
      {"start time unreadable", marker(), false, {{kOwner, std::nullopt}}, Proxy::ours, true, true},
      {"owner lives", marker(), false, {{kOwner, 5}}, Proxy::ours, false, false},
      {"owner lives, no start time recorded",
       marker(R"(,"started":null,"previous":null})"),
       false,
       {{kOwner, 9}},
       Proxy::ours,
       false,
       false},
      {"forced with a living owner", marker(), true, {{kOwner, 5}}, Proxy::ours, true, true},
      {"the user set another server", marker(), false, {}, Proxy::other, false, true},
      {"proxy switched off", marker(), false, {}, Proxy::off, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.running = c.running;
    prepare(c.text, c.proxy);
    // Taken after prepare(), so a round that restores nothing is compared with the exact settings
    // the reclaim found.
    const auto before = env.settings();
    engine::reclaim_system_proxy(*env.host, env.run_dir(), c.force);
    if (c.restored) {
      EXPECT_EQ(env.settings(), pac());
    } else {
      EXPECT_EQ(env.settings(), before);
    }
    EXPECT_EQ(marker_left(), !c.removed);
    EXPECT_EQ(runonce_left(), !c.removed);
  }
}

// Without earlier settings to return to, the fallback is a direct connection: flags go from 3 to
// 1.
TEST_F(ReclaimFixture, WithoutPreviousOnlyTheDirectFlagIsWritten) {
  prepare(marker(R"(,"started":null,"previous":null})"), Proxy::ours);
  engine::reclaim_system_proxy(*env.host, env.run_dir(), false);
  const auto after = env.settings();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->flags, 1u);
  // Only the flags option was written: the server text stays, switched off.
  EXPECT_EQ(after->server, std::string(kOurs));
  // The registry reader reports no server although the text is still stored, because the proxy is
  // switched off.
  EXPECT_EQ(platform::read_system_proxy_server(*env.registry), std::nullopt);
  EXPECT_FALSE(marker_left());
}

// The marker holds the user's earlier settings, so dropping it after a refused write would lose
// them.
TEST_F(ReclaimFixture, AFailedRestoreKeepsMarkerAndRunOnceForTheNextTry) {
  prepare(marker(), Proxy::ours);
  env.wininet->faults().set = platform::kErrorAccessDenied;
  engine::reclaim_system_proxy(*env.host, env.run_dir(), true);
  EXPECT_TRUE(marker_left());
  EXPECT_TRUE(runonce_left());
  EXPECT_EQ(env.flags(), 3u);

  // There is no new prepare() here: the second call works from the marker the first one kept and
  // brings the flags from 3 to 5.
  env.wininet->faults().set = 0;
  engine::reclaim_system_proxy(*env.host, env.run_dir(), true);
  EXPECT_FALSE(marker_left());
  EXPECT_FALSE(runonce_left());
  EXPECT_EQ(env.flags(), 5u);
}

}  // namespace
