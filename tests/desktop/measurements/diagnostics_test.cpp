/*
 * Checks how facts about the installation and the connection become diagnostic rows, each with an
 * id, a status and, where useful, a detail text and a suggested action. Most checks get their
 * facts as plain arguments, so the tests need neither a network nor a live connection; only the
 * one for the core files writes to a temporary directory. Tables of cases pin the limits between
 * the statuses and which fact wins when several apply. The last test covers the JSON form of the
 * rows.
 */
#include "desktop/measurements/diagnostics.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "core/base/exe_names.hpp"
#include "core/base/json/json.hpp"
#include "support/temp_dir.hpp"

namespace {

using diagnostics::CheckStatus;
using diagnostics::DiagnosticCheck;
using Text = std::optional<std::string>;
using Action = std::optional<std::string_view>;

// A program's file name on this system ("xray.exe" on Windows, "xray" on Linux).
std::string exe(std::string_view stem) { return exe_names::exe_file(stem); }

// Builds an expected row. Detail and action default to absent, so a case that leaves them out also
// demands that the result has none.
DiagnosticCheck check(std::string_view id, CheckStatus status, Text detail = std::nullopt,
                      Action action = std::nullopt) {
  return {.id = id, .status = status, .detail = std::move(detail), .action = action};
}

// One missing file is enough for a problem. The detail names the missing files, joined with a
// comma and a space in the order of the table of files, not of the directory. With xray and
// geosite.dat missing it reads "xray, geosite.dat" on Linux.
TEST(Diagnostics, Cores) {
  struct Case {
    std::string_view name;
    std::vector<std::string> present;
    settings::EngineKind engine;
    DiagnosticCheck expected;
  } cases[] = {
      {"all there",
       {exe("xray"), exe("sing-box"), "geoip.dat", "geosite.dat"},
       settings::EngineKind::xray,
       check("cores", CheckStatus::ok)},
      {"two missing, in the table's order",
       {exe("sing-box"), "geoip.dat"},
       settings::EngineKind::xray,
       check("cores", CheckStatus::problem, exe("xray") + ", geosite.dat", "reinstall")},
      // mihomo is looked for only when it is the engine.
      {"mihomo as the engine",
       {exe("xray"), exe("sing-box"), "geoip.dat", "geosite.dat"},
       settings::EngineKind::mihomo,
       check("cores", CheckStatus::problem, exe("mihomo"), "reinstall")},
      {"mihomo not needed",
       {exe("xray"), exe("sing-box"), "geoip.dat", "geosite.dat"},
       settings::EngineKind::sing_box,
       check("cores", CheckStatus::ok)},
      // A Windows name is another file on Linux.
      {"engines under their Windows names",
       {"xray.exe", "sing-box.exe", "geoip.dat", "geosite.dat"},
       settings::EngineKind::xray,
       exe_names::kWindows ? check("cores", CheckStatus::ok)
                           : check("cores", CheckStatus::problem, "xray, sing-box", "reinstall")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so files of an earlier one cannot make up for a missing file.
    test_support::TempDir dir;
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the check looks for it.
    for (const auto& file : c.present) std::ofstream(dir / file) << "x";
    // Two steps are tested together: the first lists what is missing, the second turns that list
    // into a row.
    EXPECT_EQ(diagnostics::cores_check(diagnostics::missing_core_files(dir.path(), c.engine)), c.expected);
  }
}

TEST(Diagnostics, DirectDns) {
  // An address that could not be parsed is shown with the reason code after a colon.
  EXPECT_EQ(diagnostics::direct_dns_unparsed("dns.example", "dns_udp_needs_ip"),
            check("direct_dns", CheckStatus::problem, "dns.example: dns_udp_needs_ip", "pick_dns"));
  // A measured time makes the row ok and is shown in milliseconds. Without one, as in the next
  // check, the row is a problem and the error text takes its place.
  EXPECT_EQ(diagnostics::direct_dns_check("77.88.8.8", 12, ""),
            check("direct_dns", CheckStatus::ok, "77.88.8.8 · 12 ms"));
  EXPECT_EQ(diagnostics::direct_dns_check("77.88.8.8", std::nullopt, "timeout"),
            check("direct_dns", CheckStatus::problem, "77.88.8.8 — timeout", "pick_dns"));
}

// The offset is in milliseconds and its size decides, not its sign: below 20,000 is ok, from there
// a warning, from 60,000 a problem. The detail gives whole seconds cut towards zero with the sign
// kept, so 19,999 shows as 19 and -19,999 as -19. An unknown offset skips the check.
TEST(Diagnostics, Clock) {
  struct Case {
    std::optional<std::int64_t> offset;
    DiagnosticCheck expected;
  } cases[] = {
      {0, check("clock", CheckStatus::ok, "0")},
      {19'999, check("clock", CheckStatus::ok, "19")},
      {20'000, check("clock", CheckStatus::warning, "20", "time_settings")},
      {59'999, check("clock", CheckStatus::warning, "59", "time_settings")},
      {60'000, check("clock", CheckStatus::problem, "60", "time_settings")},
      {-19'999, check("clock", CheckStatus::ok, "-19")},
      {-25'000, check("clock", CheckStatus::warning, "-25", "time_settings")},
      // The smallest offset has no positive counterpart.
      {std::numeric_limits<std::int64_t>::min(),
       check("clock", CheckStatus::problem, "-9223372036854775", "time_settings")},
      {std::nullopt, check("clock", CheckStatus::skipped, "unknown")},
  };
  for (const auto& c : cases) {
    // An absent offset has no number to print, so the label names it instead.
    SCOPED_TRACE(c.offset ? std::to_string(*c.offset) : "none");
    EXPECT_EQ(diagnostics::clock_check(c.offset), c.expected);
  }
}

// An expired subscription is a problem even with locations left, and a failed refresh with
// locations is only a warning. When all is well the detail is the number of locations. Without a
// link nothing can be refreshed, so the row for "none" suggests no action.
TEST(Diagnostics, Subscription) {
  // This is in milliseconds while the expiry is in seconds. 1,600,000,000 becomes
  // 1,600,000,000,000, which is before now and so expired; 1,800,000,000 lies after it. The very
  // large case, times 1000, would be 9.3e18 and exceed a signed 64-bit number.
  constexpr std::uint64_t kNow = 1'700'000'000'000;
  struct Case {
    std::string_view name;
    // Facts that a case does not name keep their defaults: no link, no locations, no error.
    diagnostics::SubscriptionFacts facts;
    DiagnosticCheck expected;
  } cases[] = {
      {"expired with locations",
       {.has_url = true, .locations = 3, .expire = 1'600'000'000},
       check("subscription", CheckStatus::problem, "expired", "renew")},
      {"an expiry of 0 is none",
       {.has_url = true, .locations = 3, .expire = 0},
       check("subscription", CheckStatus::ok, "3")},
      // Beyond the millisecond range: far away, never expired.
      {"an expiry too large for milliseconds",
       {.has_url = true, .locations = 3, .expire = 9'300'000'000'000'000},
       check("subscription", CheckStatus::ok, "3")},
      {"not yet expired",
       {.has_url = true, .locations = 3, .expire = 1'800'000'000},
       check("subscription", CheckStatus::ok, "3")},
      {"no locations", {.has_url = true}, check("subscription", CheckStatus::problem, "empty", "refresh")},
      {"a failed refresh",
       {.has_url = true, .locations = 2, .last_error = "http 403"},
       check("subscription", CheckStatus::warning, "http 403", "refresh")},
      {"no link, no locations", {}, check("subscription", CheckStatus::problem, "none")},
      {"no link, local locations", {.locations = 4}, check("subscription", CheckStatus::ok, "4")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(diagnostics::subscription_check(c.facts, kNow), c.expected);
  }
}

// Elevated rights settle the matter first, and system proxy mode needs none. For TUN without them
// the service must be both chosen and running; the last two cases each lack one of these and end
// as a problem.
TEST(Diagnostics, Admin) {
  using settings::ConnectionMode;
  struct Case {
    std::string_view name;
    bool elevated;
    ConnectionMode mode;
    bool use_service, running;
    DiagnosticCheck expected;
  } cases[] = {
      {"elevated", true, ConnectionMode::tun, false, false, check("admin", CheckStatus::ok)},
      {"system proxy needs no rights", false, ConnectionMode::system_proxy, false, false,
       check("admin", CheckStatus::skipped)},
      {"TUN through the running service", false, ConnectionMode::tun, true, true,
       check("admin", CheckStatus::ok, "service")},
      {"TUN, service not running", false, ConnectionMode::tun, true, false,
       check("admin", CheckStatus::problem, std::nullopt, "relaunch_admin")},
      {"TUN without the service", false, ConnectionMode::tun, false, true,
       check("admin", CheckStatus::problem, std::nullopt, "relaunch_admin")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(diagnostics::admin_check(c.elevated, c.mode, c.use_service, c.running), c.expected);
  }
}

TEST(Diagnostics, ConflictsAndConnection) {
  using connection_status::ConnectionState;
  // Two processes with one name are mentioned once. The names are also sorted, as the next check
  // shows with clash before winws.
  EXPECT_EQ(diagnostics::conflicts_check({"openvpn.exe", "openvpn.exe"}),
            check("conflicts", CheckStatus::warning, "openvpn.exe"));
  EXPECT_EQ(diagnostics::conflicts_check({"winws.exe", "clash.exe"}),
            check("conflicts", CheckStatus::warning, "clash.exe, winws.exe"));
  EXPECT_EQ(diagnostics::conflicts_check({}), check("conflicts", CheckStatus::ok));

  // The location's name is shown only while connected; in the error state below the same name is
  // passed in but must not appear.
  EXPECT_EQ(diagnostics::connection_check(ConnectionState::connected, "Berlin"),
            check("connection", CheckStatus::ok, "Berlin"));
  EXPECT_EQ(diagnostics::connection_check(ConnectionState::error, "Berlin"),
            check("connection", CheckStatus::problem, std::nullopt, "connect"));
  // Not being connected is a warning and not a problem, with the same suggested action as after an
  // error.
  for (const auto state : {ConnectionState::disconnected, ConnectionState::connecting, ConnectionState::disconnecting})
    EXPECT_EQ(diagnostics::connection_check(state, std::nullopt),
              check("connection", CheckStatus::warning, std::nullopt, "connect"));
}

// In TUN mode the proxy port and text do not matter; otherwise the system proxy must be exactly
// our address with the given port, and "-" stands for none set. For the leak check, a given reason
// to skip wins over any result: "split" is reported although ipv4 was found. An absent list of
// families means that nothing could be learned, an empty one that nothing leaked.
TEST(Diagnostics, TheRunningConnection) {
  struct Case {
    std::string_view name;
    // Computed while the table is being built, so the loop below has only to compare.
    DiagnosticCheck got;
    DiagnosticCheck expected;
  } cases[] = {
      {"mode: TUN", diagnostics::mode_check(true, 0, std::nullopt), check("mode", CheckStatus::ok, "tun")},
      {"mode: proxy off", diagnostics::mode_check(false, 10809, std::nullopt),
       check("mode", CheckStatus::problem, "-", "reconnect")},
      {"mode: ours", diagnostics::mode_check(false, 10809, "127.0.0.1:10809"),
       check("mode", CheckStatus::ok, "system_proxy")},
      {"mode: another port", diagnostics::mode_check(false, 10809, "127.0.0.1:9999"),
       check("mode", CheckStatus::problem, "127.0.0.1:9999", "reconnect")},
      {"adapter up", diagnostics::adapter_check(true, true), check("adapter", CheckStatus::ok)},
      {"adapter down", diagnostics::adapter_check(true, false),
       check("adapter", CheckStatus::problem, std::nullopt, "reconnect")},
      {"adapter in proxy mode", diagnostics::adapter_check(false, false),
       check("adapter", CheckStatus::skipped, "system_proxy")},
      {"traffic", diagnostics::traffic_check(87), check("traffic", CheckStatus::ok, "87 ms")},
      {"a dead tunnel", diagnostics::traffic_check(std::nullopt),
       check("traffic", CheckStatus::problem, std::nullopt, "other_node")},
      {"leak in proxy mode", diagnostics::leak_check(false, std::nullopt, std::vector<std::string>{}),
       check("leak", CheckStatus::skipped, "system_proxy")},
      {"leak: the probe goes around", diagnostics::leak_check(true, "split", std::vector<std::string>{"ipv4"}),
       check("leak", CheckStatus::skipped, "split")},
      {"leak: routing", diagnostics::leak_check(true, "routing", std::nullopt),
       check("leak", CheckStatus::skipped, "routing")},
      {"leak: cannot tell", diagnostics::leak_check(true, std::nullopt, std::nullopt),
       check("leak", CheckStatus::skipped, "unavailable")},
      {"no leak", diagnostics::leak_check(true, std::nullopt, std::vector<std::string>{}),
       check("leak", CheckStatus::ok)},
      {"both families leak", diagnostics::leak_check(true, std::nullopt, std::vector<std::string>{"ipv4", "ipv6"}),
       check("leak", CheckStatus::problem, "ipv4, ipv6", "reconnect")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.expected);
  }
}

TEST(Diagnostics, JsonWritesEveryKeyWithNulls) {
  const std::vector<DiagnosticCheck> checks = {check("clock", CheckStatus::warning, "-25", "time_settings"),
                                               diagnostics::skipped("mode")};
  json::Writer compact;
  diagnostics::write_checks(compact, checks);
  // Absent texts are written as null and not left out, so a reader finds the same four keys in
  // each row.
  EXPECT_EQ(compact.take(), R"([{"id":"clock","status":"warning","detail":"-25","action":"time_settings"},)"
                            R"({"id":"mode","status":"skipped","detail":null,"action":null}])");
  json::Writer pretty(2);
  // Only the first row is written, which keeps the indented text short.
  diagnostics::write_checks(pretty, std::span(checks).first(1));
  EXPECT_EQ(pretty.take(),
            "[\n  {\n    \"id\": \"clock\",\n    \"status\": \"warning\",\n    \"detail\": \"-25\",\n    \"action\": "
            "\"time_settings\"\n  }\n]");
}

}  // namespace
