/*
 * Fixes the JSON form of speed measurements and verdicts, and checks the computed verdict against
 * fixtures shared with the interface. One sample record feeds the writing, reading and refusal
 * tests, so a change to it moves the expected text and the error columns too. The last test goes
 * the whole way: it reads measurements from a fixture file, computes the verdict, writes it and
 * compares it with the one stored beside them.
 */
#include "core/checks/speed_verdict.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/base/json/reader.hpp"
#include "core/checks/speed_measurements.hpp"
#include "support/paths.hpp"

namespace {

using speedtest::SpeedMeasurements;

// Mixes filled, empty and untouched members so that the written form shows each of them. tun,
// server and tunnel are left at their defaults, which come out as false, null and null.
SpeedMeasurements full_record() {
  SpeedMeasurements m;
  m.connected = true;
  m.nodeName = "🇩🇪 Germany";
  m.gateway = "192.0.2.1";
  m.local = speedtest::PingStats{.sent = 6, .received = 6, .avgMs = 2, .minMs = 1, .jitterMs = 1};
  m.internet = {{"search.example", {.sent = 5, .received = 4, .avgMs = 20, .minMs = 15, .jitterMs = std::nullopt}}};
  m.dnsDirect = {.server = "198.51.100.53", .ms = std::nullopt, .error = "timeout"};
  m.dnsSystem = {.server = "system", .ms = 9, .error = std::nullopt};
  m.downloadDirect = {
      .host = "speed.example", .bps = 80'000'000, .bytes = 50'000'000, .error = std::nullopt, .url = "https://x/"};
  m.downloadVpn = speedtest::DownloadSample{
      .host = std::nullopt, .bps = std::nullopt, .bytes = 0, .error = "proxy", .url = std::nullopt};
  m.tcpWindow = speedtest::TcpWindow::disabled_by_policy;
  return m;
}

TEST(SpeedMeasurements, WritesEveryKeyInOrderWithNullsAndLeavesTheUrlOut) {
  // The text is compared exactly, so key order and the absence of white space are part of the
  // form. Empty optionals must appear as null and not be dropped, because the reader refuses a
  // sample whose error key is missing.
  EXPECT_EQ(
      speedtest::measurements_json(full_record()),
      R"({"connected":true,"tun":false,"nodeName":"🇩🇪 Germany","gateway":"192.0.2.1",)"
      R"("local":{"sent":6,"received":6,"avgMs":2,"minMs":1,"jitterMs":1},)"
      R"("internet":[{"host":"search.example","stats":{"sent":5,"received":4,"avgMs":20,"minMs":15,"jitterMs":null}}],)"
      R"("server":null,"dnsDirect":{"server":"198.51.100.53","ms":null,"error":"timeout"},)"
      R"("dnsSystem":{"server":"system","ms":9,"error":null},"tunnel":null,)"
      R"("downloadDirect":{"host":"speed.example","bps":80000000,"bytes":50000000,"error":null},)"
      R"("downloadVpn":{"host":null,"bps":null,"bytes":0,"error":"proxy"},"tcpWindow":"disabled_by_policy"})");
}

TEST(SpeedMeasurements, ReadsWhatItWrites) {
  SpeedMeasurements written = full_record();
  // Goes through the text form and back, so a member that is written but not read, or read into
  // the wrong place, shows up as a difference.
  const auto read = json::read(speedtest::measurements_json(written), speedtest::read_measurements);
  ASSERT_TRUE(read) << read.error().text();
  written.downloadDirect.url.reset();  // not part of the written form
  EXPECT_EQ(*read, written);
}

TEST(SpeedMeasurements, RefusesWhatIsNotItsForm) {
  const std::string good = speedtest::measurements_json(full_record());
  struct Case {
    std::string_view name;
    std::string from, to;  // the first `from` in the written record becomes `to`
    std::string error;
  };
  // Columns count bytes and point at where the reader noticed the fault. In the first row the
  // value "no" fills columns 25 to 28, so 28 is its closing quote. The flag in nodeName counts as
  // 8 bytes, which puts the end of -6 at column 100. A missing key is noticed at the closing brace
  // of its object, so the row with "x" reports column 561, the end of the text, and the unknown
  // key itself is no error.
  const Case cases[] = {
      {"a flag of another type", R"("tun":false)", R"("tun":"no")",
       "invalid type: string \"no\", expected a boolean at line 1 column 28"},
      {"a count out of range", R"("sent":6)", R"("sent":-6)",
       "invalid value: integer `-6`, expected u32 at line 1 column 100"},
      {"an unknown window state", R"("disabled_by_policy")", R"("off")",
       "unknown variant `off`, expected one of `normal`, `disabled`, `disabled_by_policy` at line 1 column 572"},
      {"a missing key", R"("tcpWindow":"disabled_by_policy")", R"("x":1)",
       "missing field `tcpWindow` at line 1 column 561"},
      {"a sample without its error", R"(,"error":"proxy")", "", "missing field `error` at line 1 column 538"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = good;
    const auto at = text.find(c.from);
    // Guards the replace below, which would throw for npos. It fails when the record no longer
    // contains the text that a row wants to change.
    ASSERT_NE(at, std::string::npos);
    text.replace(at, c.from.size(), c.to);
    const auto read = json::read(text, speedtest::read_measurements);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), c.error);
  }
}

TEST(SpeedVerdict, WritesPrimaryNotesActionsInOrder) {
  const speedtest::SpeedVerdict v{.primary = speedtest::Primary::vpn_unreachable,
                                  .notes = {speedtest::Note::server_loss, speedtest::Note::tcp_window_policy},
                                  .actions = {speedtest::Action::reconnect, speedtest::Action::other_location}};
  EXPECT_EQ(speedtest::verdict_json(v), R"({"primary":"vpn_unreachable","notes":["server_loss","tcp_window_policy"],)"
                                        R"("actions":["reconnect","other_location"]})");
}

// What the interface shows in its tests is what the program computes for those measurements.
TEST(SpeedVerdict, TheInterfacesFixturesHoldTheVerdictOfTheirMeasurements) {
  // Climbs two levels from the test fixtures folder and goes down into the interface's own
  // fixtures, so this test depends on the layout of the source tree.
  const auto folder =
      std::filesystem::path(test_support::fixtures_dir()).parent_path().parent_path() / "ui" / "tests" / "fixtures";
  // Counts the matching files. Without it, a renamed set of fixtures would leave the loop with
  // nothing to check and the test would still pass.
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("diagnose_speed-") || entry.path().extension() != ".json") continue;
    SCOPED_TRACE(name);
    ++seen;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const auto tree = json::parse_value(text.str());
    ASSERT_TRUE(tree);
    const auto measurements = json::read_tree((*tree)["measurements"], speedtest::read_measurements);
    ASSERT_TRUE(measurements) << measurements.error().text();
    // The written verdict is parsed again so that two trees are compared. White space and line
    // breaks in the fixture therefore do not matter.
    EXPECT_EQ(json::Value::parse(speedtest::verdict_json(speedtest::speed_verdict(*measurements))), (*tree)["verdict"]);
  }
  EXPECT_GT(seen, 0);
}

}  // namespace
