/*
 * Checks the small utility commands by name through a test command environment: the DNS test, rule
 * validation, pings and the statistics snapshot. Scripted probes and rounds are registered on the
 * handle before each fixture test, which then sets the handler it needs and compares the answer,
 * mostly as exact JSON text. Other tests leave these neighbours out to show what the commands
 * answer without them, or put in the program's own probes or geodata check. The follow-up to a
 * switch and the validation of subscription links are called directly as functions.
 */
#include "desktop/commands/utility_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/base/json/json.hpp"
#include "desktop/catalogue/subscription_link.hpp"
#include "desktop/net/dns_check.hpp"
#include "fakes/scripted_command_neighbours.hpp"
#include "platform/system/process_table.hpp"
#include "support/command_env.hpp"
#include "support/dns_server.hpp"
#include "support/net_failures.hpp"
#include "support/stop_unless.hpp"
#include "tests/support/geo_wire.hpp"

namespace {

using invoke::Answer;

// Builds the error text a command answers with, keys in this fixed order because answers are
// compared as text. Nothing is escaped, so neither argument may hold a quote or a backslash. For
// example, code("dns_invalid", "") gives {"code":"dns_invalid","message":""}.
Answer code(std::string_view code, std::string_view message) {
  return std::unexpected(R"({"code":")" + std::string(code) + R"(","message":")" + std::string(message) + R"("})");
}

class Utility : public ::testing::Test {
 protected:
  tests::CommandEnv env;
  std::shared_ptr<fakes::ScriptedProbes> probes = std::make_shared<fakes::ScriptedProbes>();
  std::shared_ptr<fakes::ScriptedRounds> rounds = std::make_shared<fakes::ScriptedRounds>();

  // The type in angle brackets registers each fake as the interface, not as its own class. The
  // fixture keeps its pointers, so a test can still set handlers after this point.
  void SetUp() override {
    (void)env.handle->manage<measurements::MachineProbes>(probes);
    (void)env.handle->manage<measurements::CatalogueRounds>(rounds);
  }

  Answer call(std::string name, json::Value args = json::Value::object()) {
    return env.call(std::move(name), std::move(args));
  }
};

// A program whose handle has neither probes nor rounds registered.
Answer call_without_neighbours(tests::CommandEnv& bare, std::string name, json::Value args = json::Value::object()) {
  return bare.call(std::move(name), std::move(args));
}

TEST_F(Utility, TestDnsParsesFirstAndQueriesOnlyDirectServers) {
  // Atomic because the probe's coroutine may run on another thread than the test.
  std::atomic<int> queries{0};
  net::TimedQuery timed = 23;
  probes->on_time_dns_query = [&](dns::DnsServer server) -> boost::asio::awaitable<net::TimedQuery> {
    ++queries;
    EXPECT_EQ(server.host, "1.1.1.1");
    co_return timed;
  };
  // The last column counts calls to the probe: an address refused for its form must not reach it,
  // and neither may a good address meant for the tunnel.
  struct Case {
    std::string_view address;
    bool direct;
    Answer expected;
    int queries;
  } cases[] = {
      {"1.1.1.1", false, "null", 0},  // through the tunnel: only its form is checked
      {"TLS://1.1.1.1", false, code("dns_dot_unsupported", ""), 0},
      {"TLS://1.1.1.1", true, code("dns_dot_unsupported", ""), 0},
      // The parser's own codes come before the direct check.
      {"https://dns.example/dns-query", true, code("dns_direct_needs_ip", ""), 0},
      {"dns.example", true, code("dns_udp_needs_ip", ""), 0},
      {"dns.example", false, code("dns_udp_needs_ip", ""), 0},
      {"", false, code("dns_invalid", ""), 0},
      {"1.1.1.1", true, "23", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + (c.direct ? " direct" : ""));
    // The counter is shared by all cases, so it starts again from zero for each.
    queries = 0;
    EXPECT_EQ(call("test_dns", {{"address", c.address}, {"direct", c.direct}}), c.expected);
    EXPECT_EQ(queries.load(), c.queries);
  }
}

TEST_F(Utility, TestDnsAnswersTheQueryFailureOrAtLeastOneMillisecond) {
  // A failed query puts its own text into the message of dns_no_answer. A reading of 0 is raised
  // to 1, while 4294967295, the largest unsigned 32-bit number, comes back unchanged.
  struct Case {
    net::TimedQuery timed;
    Answer expected;
  } cases[] = {
      {std::unexpected(test_support::net_error_of("bad_response")), code("dns_no_answer", "bad_response")},
      {std::unexpected(test_support::net_error_of("timed out")), code("dns_no_answer", "timed out")},
      {0u, "1"},
      {4294967295u, "4294967295"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.value_or(c.expected.error()));
    // The coroutine reads the case through the lambda's capture, so the lambda must stay in place
    // until the call has answered. It is replaced no earlier than the next turn of the loop.
    probes->on_time_dns_query = [&c](dns::DnsServer) -> boost::asio::awaitable<net::TimedQuery> { co_return c.timed; };
    EXPECT_EQ(call("test_dns", {{"address", "1.1.1.1"}, {"direct", true}}), c.expected);
  }
  // With no probes registered the direct test answers an ordinary error with a fixed message.
  tests::CommandEnv bare;
  EXPECT_EQ(call_without_neighbours(bare, "test_dns", {{"address", "1.1.1.1"}, {"direct", true}}),
            code("dns_no_answer", "not available"));
}

// The program's own probes query the typed server for real.
TEST(UtilityOfTheProgram, TestDnsTimesALoopbackServer) {
  tests::CommandEnv env;
  const auto clock = std::make_shared<platform::SystemClock>();
  (void)env.handle->manage<measurements::MachineProbes>(std::make_shared<measurements::ProgramMachineProbes>(
      platform::MachineOptions{}, net::program_timed_query_env(clock, env.rt.blocking_executor()),
      std::make_shared<measurements::StatsJob>(std::make_shared<platform::SystemProcessTable>(), clock, std::nullopt),
      env.handles));
  test_support::ScriptedDnsServer server;
  // The scripted reply carries a response code and no address, and the command still answers a
  // time: what counts is that the server replied.
  server.answer(std::string(net::kDnsCheckName), net::kDnsTypeA, test_support::DnsAnswer::code(3));
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  const Answer got = env.call("test_dns", {{"address", address}, {"direct", true}});
  ASSERT_TRUE(got.has_value()) << got.error();
  // The real duration can't be known beforehand, so the test holds it to the lower bound of one
  // millisecond.
  EXPECT_GE(std::stoul(*got), 1u);
  // Exactly one question may reach the server. This check also guards the indexing on the next
  // line.
  ASSERT_EQ(server.questions().size(), 1u);
  EXPECT_EQ(server.questions()[0].name, net::kDnsCheckName);
}

TEST_F(Utility, ValidateRulesListsTheInvalidEntriesForTheSettingsEngine) {
  env.app->settings.write()->core = settings::EngineKind::mihomo;
  // The scripted index knows the single code geoip:ru. The engine is checked inside the callback,
  // which shows that the choice in the settings reaches the lookup.
  env.geodata = std::make_shared<fakes::ScriptedGeodata>([](const std::filesystem::path&, settings::EngineKind engine) {
    EXPECT_EQ(engine, settings::EngineKind::mihomo);
    rules::GeodataIndex index;
    index.geoip = {"ru"};
    return std::optional(index);
  });
  // In the mixed case geoip:ru is known and drops out. The two entries the grammar refuses keep
  // their order, and geoip:zz comes last although it was typed first, since codes are looked up
  // after the grammar check.
  struct Case {
    std::string_view name;
    json::Value entries;
    std::string_view expected;
  } cases[] = {
      {"empty", json::Value::array(), "[]"},
      {"blank and comments", {"", "   ", "# note", "  #indented"}, "[]"},
      // Grammar refusals first, then codes the engine's data lacks, each as written.
      {"mixed", {"geoip:zz", "not a rule", "geoip:ru", "regexp:("}, R"(["not a rule","regexp:(","geoip:zz"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call("validate_rules", {{"entries", c.entries}}), Answer(std::string(c.expected)));
  }
}

// The program's geodata check, reading the cores folder the state names.
TEST_F(Utility, ValidateRulesReadsTheCoresFolder) {
  env.geodata = std::make_shared<state::FileGeodata>(
      std::make_shared<storage::GeodataCheck>(std::make_shared<platform::PosixFileOps>()));
  const json::Value entries = {"geosite:netflix", "example.com"};
  // Without data files a code can't be shown to be missing, so geosite:netflix is not reported.
  EXPECT_EQ(call("validate_rules", {{"entries", entries}}), Answer("[]")) << "no data files";
  // Opening an output file does not create its folder, so the folder has to exist first.
  std::filesystem::create_directories(env.app->cores_dir);
  // The stream is a temporary: it is flushed and closed at the end of the statement, so the file
  // is complete before the command reads it.
  std::ofstream(env.app->cores_dir / "geosite.dat", std::ios::binary) << geo_wire::file_of_codes({"google"});
  std::ofstream(env.app->cores_dir / "geoip.dat", std::ios::binary) << geo_wire::file_of_codes({"ru"});
  // The same check object now sees the new files, so the earlier absence was not remembered. The
  // site file holds google alone, which makes netflix unknown, while example.com names no code and
  // passes.
  EXPECT_EQ(call("validate_rules", {{"entries", entries}}), Answer(R"(["geosite:netflix"])"));
}

TEST_F(Utility, PingsAnswerTheWholeTable) {
  std::mutex mutex;
  // Keeps what each command asked for: a list with one id for ping_node, and no list at all for
  // ping_all, which stands for every location.
  std::vector<std::optional<std::vector<std::string>>> asked;
  rounds->on_ping_locations =
      [&](std::shared_ptr<lib::AppHandle> handle,
          std::optional<std::vector<std::string>> ids) -> boost::asio::awaitable<measurements::LatencyMap> {
    EXPECT_EQ(handle, env.handle);
    std::lock_guard lock(mutex);
    asked.push_back(ids);
    // An id outside the active list leaves the table as it was.
    co_return measurements::LatencyMap{{"a", 12}, {"b", std::nullopt}};
  };
  EXPECT_EQ(call("ping_node", {{"id", "unknown"}}), Answer(R"({"a":12,"b":null})"));
  EXPECT_EQ(call("ping_all"), Answer(R"({"a":12,"b":null})"));
  // Both calls have answered by now and nothing adds to the list any more, so it is read without
  // the lock.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], std::optional(std::vector<std::string>{"unknown"}));
  EXPECT_EQ(asked[1], std::nullopt);
}

TEST(UtilityWithoutNeighbours, PingsAnswerTheCurrentTable) {
  tests::CommandEnv bare;
  // One location with a figure and one without. With no rounds registered both commands return
  // this table as it stands, even for an id it doesn't hold, and the missing figure is written as
  // null.
  bare.app->ping_results.write()->insert({{"n1", 7}, {"n2", std::nullopt}});
  EXPECT_EQ(call_without_neighbours(bare, "ping_node", {{"id", "zz"}}), Answer(R"({"n1":7,"n2":null})"));
  EXPECT_EQ(call_without_neighbours(bare, "ping_all"), Answer(R"({"n1":7,"n2":null})"));
}

TEST_F(Utility, StatsSnapshotWritesEveryKeyInOrder) {
  // The comparison is on text, so it fixes the key order and the number format too: a whole
  // processor figure keeps its fraction (0.0, 100.0), memory has none, and absent parts are
  // written as null, not left out. The byte count of 18000000000 would not fit in 32 bits.
  struct Case {
    std::string_view name;
    measurements::StatsSample stats;
    std::string_view expected;
  } cases[] = {
      {"all figures",
       {.app = measurements::UsageFigures{.cpu = 1.5f, .memory = 2048},
        .core = measurements::UsageFigures{.cpu = 0, .memory = 1},
        .open = measurements::OpenConnections{.tcp = 1, .udp = 2, .proxy = 3, .direct = 4},
        .geoBytes = 18'000'000'000ull,
        .startedAt = 1'767'225'600'000,
        .nextRefreshAt = 1'767'268'800'000},
       R"({"app":{"cpu":1.5,"memory":2048},"core":{"cpu":0.0,"memory":1},)"
       R"("open":{"tcp":1,"udp":2,"proxy":3,"direct":4},"geoBytes":18000000000,)"
       R"("startedAt":1767225600000,"nextRefreshAt":1767268800000})"},
      {"disconnected, no engine",
       {.app = measurements::UsageFigures{.cpu = 100, .memory = 0},
        .core = std::nullopt,
        .open = std::nullopt,
        .geoBytes = 0,
        .startedAt = 5,
        .nextRefreshAt = std::nullopt},
       R"({"app":{"cpu":100.0,"memory":0},"core":null,"open":null,"geoBytes":0,"startedAt":5,"nextRefreshAt":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    probes->on_engine_process_stats = [&c] { return c.stats; };
    EXPECT_EQ(call("stats_snapshot"), Answer(std::string(c.expected)));
  }
}

TEST_F(Utility, StatsSnapshotAnswersInternalWhenItsTaskFails) {
  // The exception must not escape the command: its text becomes the message of an "internal"
  // error.
  probes->on_engine_process_stats = []() -> measurements::StatsSample { throw std::runtime_error("snapshot failed"); };
  EXPECT_EQ(call("stats_snapshot"), code("internal", "snapshot failed"));
}

TEST(UtilityWithoutNeighbours, StatsSnapshotGivesTheTimesOnly) {
  tests::CommandEnv env;
  env.app->settings.write()->subscriptionUrl = "https://sub.example/s";
  env.app->profile.write()->fetchedAt = 1'000;
  const auto answer = call_without_neighbours(env, "stats_snapshot");
  ASSERT_TRUE(answer);
  const auto tree = json::Value::parse(*answer);
  EXPECT_TRUE(tree["app"].is_null());
  EXPECT_TRUE(tree["core"].is_null());
  EXPECT_TRUE(tree["open"].is_null());
  EXPECT_EQ(tree["geoBytes"], 0);
  // The start time is not known to the test, so its type is checked and not its value.
  EXPECT_TRUE(tree["startedAt"].is_number_integer());
  // Twelve hours in milliseconds after the fetch: 1'000 + 43'200'000 = 43'201'000.
  EXPECT_EQ(tree["nextRefreshAt"], 1'000 + 12 * 3'600'000);
}

// The order the follow-up ran its steps in.
struct FollowUp {
  std::mutex mutex;
  std::vector<std::string> steps;
  // Steps are added from the environment's executor while the test waits on its own thread, hence
  // the lock.
  void add(std::string step) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(step));
  }
};

// An engine control that logs each connect into the follow-up's log, so the order shows.
struct LoggedConnect : fakes::RecordingEngineControl {
  explicit LoggedConnect(FollowUp& l) : log(l) {}
  // Held by reference, so the log must outlive every control made from it; the test declares it
  // ahead of its loop.
  FollowUp& log;
  boost::asio::awaitable<std::expected<void, command_error::CommandError>> start_connection(
      bool from_command) override {
    // The two texts differ so that a connect flagged as coming from a command would break the
    // expected lists: the follow-up has to pass false.
    log.add(from_command ? "connect as asked" : "connect");
    // Outcomes are ignored: a failed connect still lets the refresh run.
    co_return std::unexpected(command_error::error_from_texts(command_error::Code::internal, "no engine"));
  }
};

TEST_F(Utility, SwitchFollowUpRunsItsStepsInOrder) {
  FollowUp log;
  // The refresh fails as well, so the cases show that neither step's failure stops the other. The
  // logged text also records that no link was passed, written as "active", and that a ping was
  // asked for.
  rounds->on_run_subscription_refresh =
      [&log](std::shared_ptr<lib::AppHandle>, std::optional<std::string> link,
             bool ping_after) -> boost::asio::awaitable<std::expected<void, command_error::CommandError>> {
    log.add(std::string("refresh ") + (link ? *link : "active") + (ping_after ? " then ping" : ""));
    co_return std::unexpected(command_error::error_from_texts(command_error::Code::network, "x"));
  };
  // The second flag matters only when a reconnect is wanted: the last two cases differ in it and
  // expect the same single step.
  struct Case {
    bool reconnect;
    bool connect_first;
    std::vector<std::string> expected;
  } cases[] = {
      {true, true, {"connect", "refresh active then ping"}},
      {true, false, {"refresh active then ping", "connect"}},
      {false, true, {"refresh active then ping"}},
      {false, false, {"refresh active then ping"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.reconnect) + std::to_string(c.connect_first));
    // The previous task has been waited for, so nothing writes to the log while it is emptied for
    // the next case.
    log.steps.clear();
    state::Context ctx = env.context();
    ctx.engine = std::make_shared<LoggedConnect>(log);
    // Creating the awaitable runs none of its body. The steps begin when co_spawn puts it on the
    // executor, and the future lets the test wait for the end before it reads the log.
    auto task = commands::switch_follow_up(ctx, c.reconnect, c.connect_first);
    test_support::get_within(boost::asio::co_spawn(env.rt.executor(), std::move(task), boost::asio::use_future));
    EXPECT_EQ(log.steps, c.expected);
  }
}

TEST(ValidateSubscriptionUrl, AnswersTheUrlAsTheParserWritesIt) {
  const storage::HostList hosts{"sub.example"};
  struct Case {
    std::string_view name;
    std::string input;
    std::expected<std::string, error_codes::Code> expected;
  } cases[] = {
      {"plain", "https://sub.example/s", "https://sub.example/s"},
      {"trimmed", "  https://sub.example/s\n", "https://sub.example/s"},
      {"scheme and host lower-cased", "HTTPS://SUB.Example/S", "https://sub.example/S"},
      {"empty path", "https://sub.example", "https://sub.example/"},
      {"default port dropped", "https://sub.example:443/s", "https://sub.example/s"},
      {"query kept", "https://sub.example/s?t=1#f", "https://sub.example/s?t=1#f"},
      {"http passes the form check only", "http://sub.example/s",
       std::unexpected(error_codes::Code::subscription_host_not_allowed)},
      {"other host", "https://other.example/s", std::unexpected(error_codes::Code::subscription_host_not_allowed)},
      {"user information", "https://u@sub.example/s",
       std::unexpected(error_codes::Code::subscription_host_not_allowed)},
      {"explicit port", "https://sub.example:8443/s",
       std::unexpected(error_codes::Code::subscription_host_not_allowed)},
      {"not a web link", "ftp://sub.example/s", std::unexpected(error_codes::Code::invalid_url)},
      {"bare host", "sub.example/s", std::unexpected(error_codes::Code::invalid_url)},
      {"empty", "", std::unexpected(error_codes::Code::invalid_url)},
      {"4096 bytes", "https://sub.example/" + std::string(4096 - 20, 'a'),
       "https://sub.example/" + std::string(4096 - 20, 'a')},
      {"4097 bytes", "https://sub.example/" + std::string(4097 - 20, 'a'),
       std::unexpected(error_codes::Code::invalid_url)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Success returns the link as rewritten by the parser, so the result is compared with the
    // normal form and not with the input.
    EXPECT_EQ(catalogue::validate_subscription_url(c.input, hosts), c.expected);
  }
}

}  // namespace
