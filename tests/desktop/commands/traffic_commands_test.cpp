/*
 * Exercises the commands behind the traffic views by calling them by name and comparing the JSON
 * text they answer, so member order and number format count as well. Connection rows, the sample
 * ring, hourly usage and certificate pins live in the application state, each behind its own lock,
 * and the tests fill or inspect them there directly. Usage and pins are also kept in files, and
 * the tests check that memory and file agree after loading, clearing and failing writes. The LAN
 * address comes from a replaceable network interface registered with the application handle.
 */
#include "desktop/commands/traffic_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "desktop/net/lan_address.hpp"
#include "desktop/storage/cert_pins.hpp"
#include "support/command_env.hpp"
#include "support/poison.hpp"

namespace {

using connection_table::ConnectionRow;
using connection_table::RouteClass;
using invoke::Answer;

constexpr std::int64_t kHourMs = 3'600'000;

// Reads bytes without newline translation, so files can be compared exactly. A file that cannot be
// opened gives an empty string, not an error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces any earlier content. The temporary stream closes at the end of the statement, so the
// text is on disk before the next command reads it.
void write_file(const std::filesystem::path& path, std::string_view text) { std::ofstream(path) << text; }

class TrafficCommands : public ::testing::Test {
 protected:
  tests::CommandEnv env;

  // The runtime exposes its clock as const, while tests need to set the time. The cast to a
  // reference throws std::bad_cast if the environment uses another kind of clock.
  platform::ManualClock& clock() {
    return const_cast<platform::ManualClock&>(dynamic_cast<const platform::ManualClock&>(*env.app->runtime->clock));
  }
  // The key is host and process, without port or route. Two rows that differ only in those share a
  // key, and emplace keeps the first.
  void add_row(ConnectionRow row) {
    auto rows = env.app->connection_table.rows.lock();
    rows->emplace(connection_table::RowKey{row.host, row.process}, row);
  }
  // The four counters are the same in all samples, so samples differ only by their time and tests
  // can name them by it.
  void add_sample(std::int64_t at) {
    env.app->traffic_history.lock()->push({.at = at, .up = 1, .down = 2, .directUp = 3, .directDown = 4});
  }
  std::vector<std::string> logged() {
    std::vector<std::string> texts;
    for (const auto& entry : *env.app->runtime->log_ring.lock()) texts.push_back(entry.text);
    return texts;
  }
};

// ---- Connection table

TEST_F(TrafficCommands, ConnectionsComeNewestFirstWithEveryMember) {
  add_row({.host = "a.example",
           .port = 443,
           .process = "firefox",
           .route = RouteClass::direct,
           .count = 3,
           .lastSeen = 1000,
           .upload = 10,
           .download = 20});
  // Keyed before a.example by host, so only the sort can put it first.
  add_row({.host = "0.example",
           .port = 80,
           .process = std::nullopt,
           .route = RouteClass::block,
           .count = 1,
           .lastSeen = 2000,
           .upload = 18446744073709551615u,
           .download = 0});
  // The upload of 18446744073709551615 is the largest unsigned 64-bit value. It must come out
  // digit for digit, which a detour through a double would not give.
  EXPECT_EQ(env.call("get_connections", json::Value::object()),
            Answer(R"([{"host":"0.example","port":80,"process":null,"route":"block","count":1,"lastSeen":2000,)"
                   R"("upload":18446744073709551615,"download":0},)"
                   R"({"host":"a.example","port":443,"process":"firefox","route":"direct","count":3,)"
                   R"("lastSeen":1000,"upload":10,"download":20}])"));
}

// Two rows share the time 5. Although b.example is added first, the table orders by host, so
// a.example must come before it, and the sort must be stable to keep that.
TEST_F(TrafficCommands, RowsSeenAtTheSameTimeKeepTheTableOrder) {
  add_row({.host = "b.example", .lastSeen = 5});
  add_row({.host = "a.example", .lastSeen = 5});
  add_row({.host = "c.example", .lastSeen = 9});
  const auto rows = connection_table::rows_newest_first(env.app->connection_table);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].host, "c.example");
  EXPECT_EQ(rows[1].host, "a.example");
  EXPECT_EQ(rows[2].host, "b.example");
}

TEST_F(TrafficCommands, EveryRouteClassHasItsName) {
  struct Case {
    RouteClass route;
    std::string_view name;
  } cases[] = {{RouteClass::proxy, "proxy"}, {RouteClass::direct, "direct"}, {RouteClass::block, "block"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(connection_table::route_name(c.route), c.name);
  }
}

TEST_F(TrafficCommands, ClearingEmptiesTheTable) {
  add_row({.host = "a.example", .lastSeen = 1});
  EXPECT_EQ(env.call("clear_connections", json::Value::object()), Answer("null"));
  EXPECT_EQ(env.call("get_connections", json::Value::object()), Answer("[]"));
}

// With the lock poisoned, both commands still answer normally but leave the rows alone. The row
// found at the end shows that the empty list came from the lock's state and not from an empty
// table.
TEST_F(TrafficCommands, APoisonedTableListsNothingAndKeepsItsRows) {
  add_row({.host = "a.example", .lastSeen = 1});
  test_support::fail_while_holding(env.app->connection_table.rows);
  EXPECT_EQ(env.call("get_connections", json::Value::object()), Answer("[]"));
  EXPECT_EQ(env.call("clear_connections", json::Value::object()), Answer("null"));
  EXPECT_EQ(env.app->connection_table.rows.lock()->size(), 1u);
}

// ---- Traffic samples

TEST_F(TrafficCommands, HistoryAnswersTheSamplesAfterSince) {
  for (std::int64_t at : {1000, 2000, 3000}) add_sample(at);
  // The comparison is strictly "later than since". The largest unsigned value must select nothing:
  // turned into a signed 64-bit number it would be -1, and all three samples would come back.
  struct Case {
    std::string_view name;
    json::Value args;
    std::vector<std::int64_t> ats;
  } cases[] = {
      {"no since: every sample, oldest first", json::Value::object(), {1000, 2000, 3000}},
      {"since null", {{"since", nullptr}}, {1000, 2000, 3000}},
      {"since the newest: nothing new", {{"since", 3000}}, {}},
      {"a sample at exactly since is dropped", {{"since", 2000}}, {3000}},
      {"between samples", {{"since", 1999}}, {2000, 3000}},
      {"since 0", {{"since", 0}}, {1000, 2000, 3000}},
      {"beyond any time", {{"since", 18446744073709551615u}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Writer expected;
    expected.begin_array();
    // The expected text uses the program's own writer, so this test covers only the selection. The
    // next test pins the written form itself.
    for (std::int64_t at : c.ats) traffic_ring::write_traffic_sample(expected, {at, 1, 2, 3, 4});
    expected.end_array();
    EXPECT_EQ(env.call("traffic_history", c.args), Answer(expected.take()));
  }
}

TEST_F(TrafficCommands, ASampleIsWrittenWithItsMembersInOrder) {
  add_sample(1700000000000);
  EXPECT_EQ(env.call("traffic_history", json::Value::object()),
            Answer(R"([{"at":1700000000000,"up":1,"down":2,"directUp":3,"directDown":4}])"));
}

// Pushing 601 samples into a ring of 600 drops exactly the first, so the times run from 2 to 601.
TEST_F(TrafficCommands, TheRingKeepsTheLatest600Samples) {
  for (std::int64_t at = 1; at <= 601; ++at) add_sample(at);
  const auto samples = traffic_ring::samples_since(env.app->traffic_history, std::nullopt);
  ASSERT_EQ(samples.size(), traffic_ring::kTrafficRingCapacity);
  EXPECT_EQ(samples.front().at, 2);
  EXPECT_EQ(samples.back().at, 601);
}

TEST_F(TrafficCommands, APoisonedRingAnswersNoSamples) {
  add_sample(1000);
  test_support::fail_while_holding(env.app->traffic_history);
  EXPECT_EQ(env.call("traffic_history", json::Value::object()), Answer("[]"));
}

// ---- Hourly usage

std::string usage_with_hours(std::initializer_list<std::uint64_t> hours) {
  storage::UsageHours map;
  // The hour doubles as the upload figure, so buckets that got mixed up would show in the text.
  for (std::uint64_t h : hours) map[h] = {.up = h, .down = 1, .directUp = 2, .directDown = 3};
  return storage::write_usage(map);
}

TEST_F(TrafficCommands, UsageKeeps1488HoursAndDropsOlderBuckets) {
  const std::uint64_t now_hour = 500000;
  // Gives 1800000001234 ms. Divided by the milliseconds of an hour this is hour 500000 with 1234
  // ms left over, so the command has to round down.
  clock().set_now_ms(static_cast<std::int64_t>(now_hour) * kHourMs + 1234);
  // The buckets are 498511, 498512 and 500000. The limit includes its own edge: a bucket exactly
  // 1488 hours old stays and one an hour older goes.
  const std::string stored = usage_with_hours({now_hour - 1489, now_hour - 1488, now_hour});
  write_file(env.dir / "usage.json", stored);

  EXPECT_EQ(env.call("traffic_usage", json::Value::object()), Answer(usage_with_hours({now_hour - 1488, now_hour})));
  // Pruning the answer is no change to save: the file stays and the store is not unsaved.
  EXPECT_EQ(read_file(env.dir / "usage.json"), stored);
  const auto usage = env.app->usage.lock();
  EXPECT_TRUE(usage->loaded);
  EXPECT_FALSE(usage->dirty);
  EXPECT_EQ(usage->hour, now_hour);
}

// The clock is not set here: hour 7 survives the pruning because the environment's clock starts no
// later than hour 1495, which is 7 + 1488. The second file is ignored because the store is already
// loaded.
TEST_F(TrafficCommands, UsageIsLoadedOncePerRun) {
  write_file(env.dir / "usage.json", usage_with_hours({7}));
  EXPECT_EQ(env.call("traffic_usage", json::Value::object()), Answer(usage_with_hours({7})));
  write_file(env.dir / "usage.json", usage_with_hours({8}));
  EXPECT_EQ(env.call("traffic_usage", json::Value::object()), Answer(usage_with_hours({7})));
}

// One bucket lacking a member makes the whole file unreadable, not just that bucket. A missing
// file is the ordinary first start: no file is moved and no line is written.
TEST_F(TrafficCommands, AMissingOrUnreadableUsageFileIsAnEmptyHistory) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> file;
  } cases[] = {
      {"missing", std::nullopt},
      {"not JSON", "{"},
      {"a bucket without directUp", R"({"hours":{"1":{"up":1,"down":1,"directDown":1}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Usage is loaded once per run, so each file needs an environment that has not loaded any yet.
    tests::CommandEnv fresh;
    if (c.file) write_file(fresh.dir / "usage.json", *c.file);
    EXPECT_EQ(fresh.call("traffic_usage", json::Value::object()), Answer(R"({"hours":{}})"));
    // An unparsable file is moved aside, with the store's line, so no save can overwrite it.
    const auto broken = fresh.dir / "usage.broken.json";
    EXPECT_EQ(std::filesystem::exists(broken), c.file.has_value());
    EXPECT_EQ(fresh.errors.str().empty(), !c.file.has_value());
    if (c.file) {
      EXPECT_NE(fresh.errors.str().find("usage.json"), std::string::npos) << fresh.errors.str();
      std::ifstream moved(broken);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(moved), {}), *c.file);
    }
  }
}

TEST_F(TrafficCommands, ClearingUsageDeletesTheFileAndEmptiesTheHistory) {
  write_file(env.dir / "usage.json", usage_with_hours({7}));
  env.app->usage.lock()->dirty = true;  // unsaved accounting is dropped with the rest
  EXPECT_EQ(env.call("clear_traffic_usage", json::Value::object()), Answer("null"));
  EXPECT_FALSE(std::filesystem::exists(env.dir / "usage.json"));
  EXPECT_EQ(env.call("traffic_usage", json::Value::object()), Answer(R"({"hours":{}})"));
  // Loaded stays true so that later calls do not go to the file again, and the cleared dirty flag
  // means that nothing dropped here waits to be saved.
  const auto usage = env.app->usage.lock();
  EXPECT_TRUE(usage->loaded);
  EXPECT_FALSE(usage->dirty);
}

TEST_F(TrafficCommands, ClearingUsageIgnoresAFileThatCannotBeDeleted) {
  write_file(env.dir / "usage.json", usage_with_hours({7}));
  env.files.fail_remove = std::make_error_code(std::errc::permission_denied);
  // The command reports success although the file stays on disk. Only the history in memory is
  // certain to be empty afterwards.
  EXPECT_EQ(env.call("clear_traffic_usage", json::Value::object()), Answer("null"));
  // The store was loaded before the clear, so the old file does not come back in this run.
  EXPECT_EQ(env.call("traffic_usage", json::Value::object()), Answer(R"({"hours":{}})"));
}

// Unlike the connection table and the sample ring, which answer an empty list once poisoned, the
// usage store still loads its file and answers with it.
TEST_F(TrafficCommands, APoisonedUsageLockIsUsedAllTheSame) {
  write_file(env.dir / "usage.json", usage_with_hours({7}));
  test_support::fail_while_holding(env.app->usage);
  EXPECT_EQ(env.call("traffic_usage", json::Value::object()), Answer(usage_with_hours({7})));
}

// ---- LAN address

struct FakeLan {
  std::optional<std::string> gateway;
  std::expected<std::string, std::error_code> local;
  std::vector<std::string> asked;
};

TEST_F(TrafficCommands, LanAddressIsThePrivateLocalAddressTowardTheGateway) {
  const auto refused = std::unexpected(std::make_error_code(std::errc::network_unreachable));
  struct Case {
    std::string_view name;
    std::optional<std::string> gateway;
    std::expected<std::string, std::error_code> local;
    Answer expected;
  } cases[] = {
      {"10/8", "192.0.2.1", "10.1.2.3", R"("10.1.2.3")"},
      {"top of 172.16/12", "192.0.2.1", "172.31.0.5", R"("172.31.0.5")"},
      {"192.168/16", "192.0.2.1", "192.168.1.5", R"("192.168.1.5")"},
      {"just past 172.16/12", "192.0.2.1", "172.32.0.1", "null"},
      {"carrier-grade NAT", "192.0.2.1", "100.64.0.2", "null"},
      {"public", "192.0.2.1", "203.0.113.7", "null"},
      {"IPv6", "192.0.2.1", "2001:db8::5", "null"},
      {"socket failure", "192.0.2.1", refused, "null"},
      {"no gateway", std::nullopt, "10.1.2.3", "null"},
  };
  // The scripted gateway and local address; every route asked is noted.
  struct ScriptedLan final : net::LanSeams {
    ScriptedLan(std::optional<std::string> gateway, std::expected<std::string, std::error_code> local,
                std::shared_ptr<std::vector<std::string>> asked)
        : gateway(std::move(gateway)), local(std::move(local)), asked(std::move(asked)) {}
    std::optional<std::string> default_gateway() const override { return gateway; }
    std::expected<std::string, std::error_code> local_address_toward(std::string_view to) const override {
      asked->emplace_back(to);
      return local;
    }
    std::optional<std::string> gateway;
    std::expected<std::string, std::error_code> local;
    // Shared with the test, which reads the list after the command ran. Through the pointer the
    // const method above can add to it.
    std::shared_ptr<std::vector<std::string>> asked;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tests::CommandEnv fresh;
    auto asked = std::make_shared<std::vector<std::string>>();
    fresh.handle->manage<net::LanSeams>(std::make_shared<ScriptedLan>(c.gateway, c.local, asked));
    EXPECT_EQ(fresh.call("lan_address", json::Value::object()), c.expected);
    // The route is asked toward the gateway found, and never without one.
    EXPECT_EQ(*asked, c.gateway ? std::vector<std::string>{*c.gateway} : std::vector<std::string>{});
  }
  // Without seams registered there is nothing to ask.
  tests::CommandEnv bare;
  EXPECT_EQ(bare.call("lan_address", json::Value::object()), "null");
}

// ---- Certificate pins

TEST_F(TrafficCommands, ResetWritesAnEmptyPinFileAndEmptiesTheCache) {
  const auto path = env.dir / "cert-pins.json";
  storage::PinFile pins{{"s.example@198.51.100.1:443", {.cert = std::string(64, 'a'), .key = std::nullopt, .at = 5}}};
  ASSERT_TRUE(storage::save_pins(env.store, path, pins));
  *env.app->cert_pins.write() = storage::clone_pin_map(pins);

  EXPECT_EQ(env.call("reset_cert_pins", json::Value::object()), Answer("null"));
  // The reset overwrites the file with an empty object and does not delete it.
  EXPECT_EQ(read_file(path), "{}");
  EXPECT_TRUE(env.app->cert_pins.read()->empty());
  EXPECT_EQ(logged(), std::vector<std::string>{
                          "Сохранённые сертификаты серверов сброшены: при следующем подключении запомнятся заново"});
}

TEST_F(TrafficCommands, AFailedResetLeavesFileAndCacheAndLogsNothing) {
  const auto path = env.dir / "cert-pins.json";
  storage::PinFile pins{{"s.example@198.51.100.1:443", {.cert = std::string(64, 'a'), .key = std::nullopt, .at = 5}}};
  ASSERT_TRUE(storage::save_pins(env.store, path, pins));
  const std::string before = read_file(path);
  *env.app->cert_pins.write() = storage::clone_pin_map(pins);

  const auto failure = std::make_error_code(std::errc::read_only_file_system);
  // Set only after the pins were saved, because that save goes through the same file operations
  // and would fail as well. The reset then breaks at the rename, and the old file must stay whole.
  env.files.fail_rename = failure;
  EXPECT_EQ(env.call("reset_cert_pins", json::Value::object()),
            Answer(std::unexpected(command_error::serialize_command_error(
                command_error::error_with_message(command_error::Code::internal, failure.message())))));
  EXPECT_EQ(read_file(path), before);
  // The cache may be emptied only once the file is written. Otherwise memory would hold no pins
  // while the file still had them, and the next start would bring them back.
  EXPECT_EQ(*env.app->cert_pins.read(), storage::clone_pin_map(pins));
  EXPECT_TRUE(logged().empty());
}

}  // namespace
