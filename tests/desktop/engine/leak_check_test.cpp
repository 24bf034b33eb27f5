/*
 * Checks how engine::check_leak waits, looks and reports. It pauses five seconds on the test's
 * clock, runs the detect coroutine once, then writes one log line and, for a leak, also sends a
 * toast. The generation passed in ties the check to one connection: if engine_generation moves on
 * during the pause, nothing is looked up, and if it moves during the lookups, a leak or a clean
 * result is dropped. The last test puts the real detection behind the same environment.
 */
#include "desktop/engine/leak_check.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "desktop/state/app_state.hpp"
#include "desktop/state/log_sink.hpp"
#include "support/disconnect_env.hpp"
#include "support/https_server.hpp"
#include "support/run_fakes.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Labels = std::vector<std::string>;

constexpr std::uint64_t kGeneration = 11;
constexpr std::string_view kSkipped = "Проверка утечек пропущена: нет curl или сервисы «мой IP» не ответили напрямую";
constexpr std::string_view kClean = "Проверка утечек: трафик программ идёт через туннель";

class LeakCheck : public test_support::DisconnectEnv {
 protected:
  void SetUp() override {
    DisconnectEnv::SetUp();
    app->engine_generation.store(kGeneration);
    // Pauses of the check end when the test calls advance(), not by real time.
    run_world->pause_with = sleeper.sleep();
  }

  // Only the detection differs between tests. The app handle is a shared one, so its events
  // outlive a run and have to be cleared before the next.
  engine::LeakCheckEnv env(std::function<boost::asio::awaitable<net::LeakResult>()> detect) {
    return {.pause = run_world, .detect = std::move(detect), .handles = &tests::shared_app_handle_cell()};
  }
  // The lines logged since the test began.
  std::vector<std::string> new_lines() const {
    // The log is not cleared between rows, so lines_before must be taken just before a check
    // starts.
    auto all = log_lines();
    return {all.begin() + static_cast<std::ptrdiff_t>(lines_before), all.end()};
  }
  static std::vector<std::string> toasts() {
    std::vector<std::string> out;
    for (const auto& e : tests::shared_app_handle().events())
      if (e.name == "toast-key") out.push_back(e.payload);
    return out;
  }

  std::shared_ptr<test_support::ScriptedRun> run_world = std::make_shared<test_support::ScriptedRun>();
  std::size_t lines_before = 0;
};

TEST_F(LeakCheck, OneLineForEachOutcome) {
  struct Case {
    std::string_view name;
    // No value means the comparison could not be made, an empty list means it was made and found
    // nothing, and labels name what leaked.
    net::LeakResult result;
    bool reconnect_while_waiting;
    // The generation changes inside detect, after the pause. A skipped comparison is still logged
    // then, while a leak or a clean result says nothing.
    bool reconnect_while_looking;
    std::vector<std::string> lines;
    std::vector<std::string> toasts;
  };
  const std::string leak_v4 = "Утечка мимо туннеля: ipv4";
  const Case cases[] = {
      {"skipped", std::nullopt, false, false, {std::string(kSkipped)}, {}},
      {"skipped, then a reconnect", std::nullopt, false, true, {std::string(kSkipped)}, {}},
      {"ipv4 leaks", Labels{"ipv4"}, false, false, {leak_v4}, {R"(["leak.detected","ipv4"])"}},
      {"both leak",
       Labels{"ipv4", "ipv6"},
       false,
       false,
       {"Утечка мимо туннеля: ipv4, ipv6"},
       {R"(["leak.detected","ipv4, ipv6"])"}},
      {"no leak", Labels{}, false, false, {std::string(kClean)}, {}},
      {"a reconnect within the first 5 s", Labels{"ipv4"}, true, false, {}, {}},
      {"a reconnect during the lookups", Labels{"ipv4"}, false, true, {}, {}},
      {"a reconnect during clean lookups", Labels{}, false, true, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tests::shared_app_handle().clear();
    app->engine_generation.store(kGeneration);
    lines_before = log_lines().size();
    int detects = 0;
    // The coroutine uses detects and c by reference, so the wait for done below has to finish
    // before this iteration ends.
    auto done = start(engine::check_leak(app, kGeneration, env([&]() -> boost::asio::awaitable<net::LeakResult> {
                                           ++detects;
                                           if (c.reconnect_while_looking) app->engine_generation.store(kGeneration + 1);
                                           co_return c.result;
                                         })));
    if (c.reconnect_while_waiting) {
      // 4999 ms + 1 ms make the full 5 s. The reconnect falls just before the last millisecond, so
      // the check must look at the generation again after the pause, and detect is never called.
      advance(4999ms);
      app->engine_generation.store(kGeneration + 1);
      advance(1ms);
    } else {
      advance(4999ms);
      // One millisecond early, the lookups must not have begun.
      EXPECT_EQ(detects, 0);
      advance(1ms);
    }
    spin_until([&] { return *done; });
    EXPECT_EQ(detects, c.reconnect_while_waiting ? 0 : 1);
    EXPECT_EQ(new_lines(), c.lines);
    EXPECT_EQ(toasts(), c.toasts);
  }
}

// With the real comparison: no curl.exe on the machine, so nothing is called clean or leaking.
TEST_F(LeakCheck, MissingCurlIsSkippedWithoutAToast) {
  test_support::TempDir here;
  test_support::HttpsServer server(here.path(),
                                   {"api4.ipify.org", "api6.ipify.org", "ipv4.icanhazip.com", "ipv6.icanhazip.com"});
  server.route("/", test_support::Route("198.51.100.4"));
  boost::asio::thread_pool pool{4};
  // The probes reach the local server through connect_to and accept its certificate through
  // ca_file, so the direct lookups need no network.
  net::ExitProbeEnv probes{.blocking = pool.get_executor(),
                           .http = {.resolve = {}, .connect_to = server.connect_to(), .ca_file = server.ca_file()},
                           .offsets = std::make_shared<net::ClockOffsets>(clock),
                           .clock = clock,
                           .sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(1ms); },
                           .launcher = std::make_shared<platform::Launcher>(),
                           .machine = {.drive_root = here.path() / "empty drive"}};
  tests::shared_app_handle().clear();
  lines_before = log_lines().size();
  auto done = start(engine::check_leak(app, kGeneration, env([probes] { return net::detect_tunnel_leak(probes); })));
  advance(5s);
  spin_until([&] { return *done; });
  EXPECT_EQ(new_lines(), std::vector<std::string>{std::string(kSkipped)});
  EXPECT_TRUE(toasts().empty());
}

}  // namespace
