/*
 * Checks how pick_direct_dns chooses a direct DNS server from the current setting and the presets,
 * and what it leaves behind. PickEnv puts the current server into the in-memory settings and
 * registers scripted probes, then the command runs and its result is read back from the answer,
 * the settings, settings.json and the published events. The probes log the servers they were asked
 * for, which shows where the race began and that none was asked twice.
 */
#include "desktop/commands/direct_dns_pick.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/base/json/reader.hpp"
#include "desktop/engine/start_options.hpp"
#include "desktop/state/app_state.hpp"
#include "fakes/scripted_command_neighbours.hpp"
#include "support/command_env.hpp"
#include "support/net_failures.hpp"
#include "support/poison.hpp"

namespace {

using invoke::Answer;

// Text that is not JSON makes value() throw, so a missing settings file fails the test instead of
// comparing as empty.
json::Value parse(std::string_view text) { return json::parse_value(text).value(); }

// Probes that answer for the listed servers (by their text) and fail for every other one, and
// note each server asked.
struct Answering {
  std::shared_ptr<fakes::ScriptedProbes> probes = std::make_shared<fakes::ScriptedProbes>();
  // Guards the log, since queries may overlap on the runtime's threads; the test takes it too
  // before reading. Being a mutex, it also keeps the struct from being copied or moved, so the
  // captured this stays valid.
  std::mutex mutex;
  std::vector<std::string> asked;

  explicit Answering(std::map<std::string, std::uint32_t> answers) {
    probes->on_time_dns_query = [this, answers](dns::DnsServer server) -> boost::asio::awaitable<net::TimedQuery> {
      const std::string text = engine::dns_server_text(server);
      {
        std::lock_guard lock(mutex);
        asked.push_back(text);
      }
      // The number is merely reported, not waited for, so a server with 90 replies here as
      // promptly as one with 1.
      if (const auto found = answers.find(text); found != answers.end()) co_return found->second;
      co_return std::unexpected(test_support::net_error_of("timed out"));
    };
  }
};

struct PickEnv {
  tests::CommandEnv env;
  Answering answering;

  PickEnv(std::string current, std::map<std::string, std::uint32_t> answers) : answering(std::move(answers)) {
    // Written straight to memory, so settings.json does not exist until the command itself saves.
    // The failure test relies on that.
    env.app->settings.write()->dns.direct = std::move(current);
    (void)env.handle->manage<measurements::MachineProbes>(answering.probes);
  }
  Answer pick() { return env.call("pick_direct_dns", json::Value::object()); }
  std::string stored() { return env.app->settings.read()->dns.direct; }
  // The marker tells a file that cannot be read from one that is empty.
  std::string disk() { return env.files.read_file(env.dir / "settings.json").value_or("<missing>"); }
};

TEST(PickDirectDns, TheFirstAnsweringCandidateInListOrderIsStoredAndPublished) {
  struct Case {
    std::string_view name;
    std::string current;
    std::map<std::string, std::uint32_t> answers;
    std::string expected;
    std::string first_asked;
  } cases[] = {
      // The current server wins over a faster preset, in its canonical text.
      {"current answers", "udp://192.0.2.53:53", {{"192.0.2.53", 90}, {"77.88.8.8", 1}}, "192.0.2.53", "192.0.2.53"},
      {"current silent", "192.0.2.53", {{"1.1.1.1", 5}, {"8.8.8.8", 1}}, "1.1.1.1", "192.0.2.53"},
      // A host name is no direct server: the race starts with 77.88.8.8.
      {"host name", "dns.example", {{"77.88.8.8", 30}}, "77.88.8.8", "77.88.8.8"},
      {"preset text kept",
       "dns.example",
       {{"https://77.88.8.8/dns-query", 3}},
       "https://77.88.8.8/dns-query",
       "77.88.8.8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PickEnv pick(c.current, c.answers);
    const Answer got = pick.pick();
    // The answer is a JSON string, hence the added quotes.
    ASSERT_EQ(got, Answer("\"" + c.expected + "\""));
    EXPECT_EQ(pick.stored(), c.expected);
    EXPECT_EQ(parse(pick.disk())["dns"]["direct"], c.expected.c_str());
    EXPECT_EQ(pick.env.event_names(), std::vector<std::string>{"settings"});
    std::lock_guard lock(pick.answering.mutex);
    ASSERT_FALSE(pick.answering.asked.empty());
    EXPECT_EQ(pick.answering.asked.front(), c.first_asked);
    // Each candidate once: the current 77.88.8.8 makes the first preset a duplicate.
    const std::set<std::string> distinct(pick.answering.asked.begin(), pick.answering.asked.end());
    // A repeated query would make the set smaller than the log.
    EXPECT_EQ(distinct.size(), pick.answering.asked.size());
  }
}

// Each case breaks a different step: finding a server, taking the settings lock, and saving the
// file.
TEST(PickDirectDns, FailuresStoreNothingAndPublishNothing) {
  struct Case {
    std::string_view name;
    bool poison;
    bool fail_write;
    std::map<std::string, std::uint32_t> answers;
    std::string code;
  } cases[] = {
      {"no network", false, false, {}, "dns_none_working"},
      {"settings lock poisoned", true, false, {{"77.88.8.8", 4}}, "internal"},
      {"settings.json cannot be written", false, true, {{"77.88.8.8", 4}}, "io"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PickEnv pick("192.0.2.53", c.answers);
    // Must come after PickEnv has written the current server, because the lock is unusable from
    // here on. That is also why stored() is skipped for this case below.
    if (c.poison) test_support::fail_while_holding(pick.env.app->settings);
    if (c.fail_write) pick.env.files.fail_rename = std::make_error_code(std::errc::permission_denied);
    const Answer got = pick.pick();
    ASSERT_FALSE(got.has_value());
    const json::Value error = parse(got.error());
    EXPECT_EQ(error["code"], c.code.c_str());
    if (c.code == "dns_none_working") EXPECT_EQ(error["message"], "");
    if (c.code == "internal") EXPECT_EQ(error["message"], "settings lock");
    // The failing rename is still in force, so saving another file yields the error text to expect
    // without spelling out the system's wording. A different name leaves settings.json missing for
    // the next check.
    if (c.code == "io")
      EXPECT_EQ(error["message"],
                pick.env.store.write_json_atomic(pick.env.dir / "x.json", json::Value()).error().message);
    EXPECT_EQ(pick.disk(), "<missing>");
    EXPECT_TRUE(pick.env.handle->events().empty());
    // A failed save must not leave the new server in memory, where it would differ from the disk.
    if (!c.poison) EXPECT_EQ(pick.stored(), "192.0.2.53");
  }
}

// With no probes registered the command refuses with an error and does not make probes of its own.
TEST(PickDirectDns, WithoutProbesNothingIsAsked) {
  tests::CommandEnv bare;
  EXPECT_EQ(bare.call("pick_direct_dns", json::Value::object()),
            Answer(std::unexpected(std::string(R"({"code":"internal","message":"not available"})"))));
  EXPECT_TRUE(bare.handle->events().empty());
}

}  // namespace
