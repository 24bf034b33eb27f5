/*
 * Checks the table of connections, kept by host and program, and the cell with the counts of the
 * latest snapshot. Two sources feed them: the engine's controller, whose chains also leave a route
 * verdict for a host or address and port, and the TUN front, which takes its routes mostly from
 * those verdicts. The front's first snapshot sets tunFrontFeeds, and from then on the controller's
 * snapshots add verdicts alone. reset_for_connect ends that state and forgets the connections
 * seen. Table-driven cases replay such sequences through run_update_case.
 */
#include "desktop/model/connection_table.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/model/engine_stats.hpp"
#include "support/poison.hpp"

namespace {

using connection_counts::ConnectionCounts;
using connection_table::RouteClass;
using connection_table::RouteVerdict;
using connection_table::VerdictKey;

// Hands out a copy made under the lock, so the caller can read it after the lock is gone. A
// connection without a known program has a key of its own, with nullopt as the process.
std::optional<connection_table::ConnectionRow> row_of(connection_table::ConnectionTable& table, const std::string& host,
                                                      const std::optional<std::string>& process) {
  auto rows = table.rows.lock();
  const auto it = rows->find({host, process});
  if (it == rows->end()) return std::nullopt;
  return it->second;
}

}  // namespace

// Direct is found anywhere in the tag and in any case, block needs an exact name, and a DNS tag
// gives no class at all. Whatever is left, the empty tag included, is proxy.
TEST(RouteClasses, TagsByNameAndByWhatTheyContain) {
  struct Case {
    std::string_view tag;
    RouteVerdict expected;
  };
  const Case cases[] = {
      {"DIRECT", RouteClass::direct},
      {"g-direct", RouteClass::direct},
      {"to-Freedom-2", RouteClass::direct},  // any tag naming freedom or direct
      {"panel-direct-out", RouteClass::direct},
      {"REJECT", RouteClass::block},
      {"block", RouteClass::block},
      {"g-block", RouteClass::block},
      {"blocked-sites", RouteClass::proxy},  // only the exact block names block
      {"dns-out", std::nullopt},
      {"DNS", std::nullopt},
      {"g-dns-out", std::nullopt},
      {"b-0", RouteClass::proxy},  // a balancer member
      {"", RouteClass::proxy},
      {"proxy", RouteClass::proxy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(connection_table::classify_outbound_tag(c.tag), c.expected);
  }
}

// The port is not part of the key. The four calls make three rows: firefox, curl, and the one
// without a program; curl's second call, on port 80, updates its row and raises the count to 2.
TEST(ConnectionRows, OneRowPerHostAndProgram) {
  connection_table::ConnectionTable table;
  connection_table::record_connection(table, "example.com", 443, "firefox", RouteClass::proxy, 0, 0, true, 10);
  connection_table::record_connection(table, "example.com", 443, "curl", RouteClass::proxy, 0, 0, true, 11);
  connection_table::record_connection(table, "example.com", 80, "curl", RouteClass::proxy, 5, 7, true, 12);
  connection_table::record_connection(table, "example.com", 8443, std::nullopt, RouteClass::direct, 0, 0, true, 13);
  EXPECT_EQ(table.rows.lock()->size(), 3u);
  const auto curl = row_of(table, "example.com", "curl");
  ASSERT_TRUE(curl);
  EXPECT_EQ(curl->port, 80);  // the latest port
  EXPECT_EQ(curl->count, 2u);
  EXPECT_EQ(curl->lastSeen, 12);
  EXPECT_EQ(curl->upload, 5u);
  // The counters keep the largest value reported, never a sum; a repeat is not a new connection.
  connection_table::record_connection(table, "example.com", 80, "curl", RouteClass::proxy, 3, 9, false, 14);
  // The reported 3 is below the stored 5 and changes nothing, while 9 is above the stored 7 and
  // replaces it.
  EXPECT_EQ(row_of(table, "example.com", "curl")->upload, 5u);
  EXPECT_EQ(row_of(table, "example.com", "curl")->download, 9u);
  EXPECT_EQ(row_of(table, "example.com", "curl")->count, 2u);
}

// Proxy is what a row shows while no class is known, not a decision: the first real class replaces
// it. A later report without a class must not undo that, so direct stays after the third call.
TEST(ConnectionRows, ARowWithoutClassReadsProxyUntilOneArrives) {
  connection_table::ConnectionTable table;
  connection_table::record_connection(table, "example.org", 53, std::nullopt, std::nullopt, 0, 0, true, 1);
  EXPECT_EQ(row_of(table, "example.org", std::nullopt)->route, RouteClass::proxy);
  connection_table::record_connection(table, "example.org", 53, std::nullopt, RouteClass::direct, 0, 0, true, 2);
  EXPECT_EQ(row_of(table, "example.org", std::nullopt)->route, RouteClass::direct);
  connection_table::record_connection(table, "example.org", 53, std::nullopt, std::nullopt, 0, 0, true, 3);
  EXPECT_EQ(row_of(table, "example.org", std::nullopt)->route, RouteClass::direct);
}

TEST(ConnectionRows, TheRowAboveSixHundredEvictsTheLeastRecentlySeen) {
  connection_table::ConnectionTable table;
  // Fills the table exactly to its limit, with times from 1000 for h0 to 1599 for h599, so that
  // each row has its own age.
  for (int i = 0; i < 600; ++i)
    connection_table::record_connection(table, "h" + std::to_string(i), 443, std::nullopt, RouteClass::proxy, 0, 0,
                                        true, 1000 + i);
  // h0 is seen again, so h1 is now the oldest.
  connection_table::record_connection(table, "h0", 443, std::nullopt, RouteClass::proxy, 0, 0, true, 5000);
  // This is row 601, so one has to go: h1, last seen at 1001, because h0 has moved from 1000 to
  // 5000.
  connection_table::record_connection(table, "new", 443, std::nullopt, RouteClass::proxy, 0, 0, true, 5001);
  EXPECT_EQ(table.rows.lock()->size(), 600u);
  EXPECT_FALSE(row_of(table, "h1", std::nullopt));
  EXPECT_TRUE(row_of(table, "h0", std::nullopt));
  EXPECT_TRUE(row_of(table, "new", std::nullopt));
}

// With equal times the age cannot choose, and the row just added must not be the one that goes, or
// a new connection would never appear. Which of the older rows is dropped is left open.
TEST(ConnectionRows, ANewRowSeenAtTheSameMomentAsAllOthersStays) {
  connection_table::ConnectionTable table;
  for (int i = 0; i < 601; ++i)
    connection_table::record_connection(table, "h" + std::to_string(i), 443, std::nullopt, RouteClass::proxy, 0, 0,
                                        true, 7);
  EXPECT_EQ(table.rows.lock()->size(), 600u);
  EXPECT_TRUE(row_of(table, "h600", std::nullopt));
}

// After a failure under the lock the contents may be half changed, so record_connection writes
// nothing. The test can still lock the table to look inside.
TEST(ConnectionRows, APoisonedTableIsLeftAlone) {
  connection_table::ConnectionTable table;
  test_support::fail_while_holding(table.rows);
  connection_table::record_connection(table, "example.com", 443, std::nullopt, RouteClass::proxy, 0, 0, true, 1);
  EXPECT_TRUE(table.rows.lock()->empty());
}

TEST(RouteVerdicts, EmptiedOnceAboveTheLimitAndEmptyHostsSkipped) {
  connection_table::ConnectionTable table;
  std::vector<std::string> hosts;
  // The upper bound is inclusive, which makes 4097 hosts. The batch is kept whole although it ends
  // above the limit; the next call finds the map too large, empties it and then stores its own
  // host, so one entry is left.
  for (int i = 0; i <= 4096; ++i) hosts.push_back("h" + std::to_string(i));
  connection_table::note_route_verdicts(table, hosts, 443, RouteClass::direct);
  EXPECT_EQ(table.routeVerdicts.lock()->size(), 4097u);
  const std::vector<std::string> next{"", "a.example"};
  connection_table::note_route_verdicts(table, next, 53, std::nullopt);
  const auto verdicts = table.routeVerdicts.lock();
  ASSERT_EQ(verdicts->size(), 1u);
  // A stored verdict without a class differs from a missing one: at() finds the entry, and its
  // value is empty. The TUN front skips a connection with the first and records one with the
  // second.
  EXPECT_FALSE(verdicts->at({"a.example", 53}).has_value());
}

TEST(ConnectionRows, ProcessNamesFromPaths) {
  struct Case {
    std::string_view text;
    std::optional<std::string> name;
  };
  // Both kinds of slash separate, and blanks are trimmed before and after the split: "/usr/bin/
  // spaced " first loses its last blank, then leaves " spaced", then "spaced". If nothing remains,
  // as after a closing backslash, there is no name rather than an empty one.
  const Case cases[] = {
      {R"(C:\Program Files\App\app.exe)", "app.exe"},
      {"/usr/bin/curl", "curl"},
      {"app.exe (1234)", "app.exe"},
      {R"(C:\Tools\app.exe (1234))", "app.exe"},
      {"  ", std::nullopt},
      {"", std::nullopt},
      {R"(C:\Tools\)", std::nullopt},
      {"  /usr/bin/curl \t", "curl"},
      {"/opt/a (b)/c", "c"},          // the suffix is cut only at the end
      {"/opt/tool (x86)", "tool"},    // any parenthesised suffix goes
      {"(1234)", "(1234)"},           // no blank before the parenthesis: kept
      {"/usr/bin/ spaced ", "spaced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(connection_table::process_name(c.text), c.name);
  }
}

// Only "udp", in any case, counts as UDP; "udp6", "quic" and the empty text go to tcp. Block and
// no class raise neither proxy nor direct, so those two need not add up to tcp plus udp.
TEST(ConnectionRows, CountsByNetworkAndRoute) {
  struct Case {
    std::string_view network;
    RouteVerdict route;
    ConnectionCounts expected;
  };
  const Case cases[] = {
      {"udp", RouteClass::proxy, {.tcp = 0, .udp = 1, .proxy = 1, .direct = 0}},
      {"UDP", RouteClass::direct, {.tcp = 0, .udp = 1, .proxy = 0, .direct = 1}},
      {"uDp", RouteClass::block, {.tcp = 0, .udp = 1, .proxy = 0, .direct = 0}},
      {"tcp", std::nullopt, {.tcp = 1, .udp = 0, .proxy = 0, .direct = 0}},
      {"quic", RouteClass::proxy, {.tcp = 1, .udp = 0, .proxy = 1, .direct = 0}},
      {"udp6", RouteClass::proxy, {.tcp = 1, .udp = 0, .proxy = 1, .direct = 0}},
      {"", RouteClass::direct, {.tcp = 1, .udp = 0, .proxy = 0, .direct = 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.network);
    ConnectionCounts counts;
    connection_table::count_connection(counts, c.network, c.route);
    EXPECT_EQ(counts, c.expected);
  }
}

namespace {

// A connection in short form: the defaults describe a proxied TCP connection to port 443, so a
// case spells out just the fields it is about.
struct Conn {
  std::string id{};
  std::string host{};
  std::uint16_t port = 443;
  std::string chain = "proxy";  // "" for no chain at all
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::optional<std::string> process{};
  std::string network = "tcp";
  std::string ip{};
};

engine_stats::ClashSnapshot snapshot_of(const std::vector<Conn>& conns) {
  engine_stats::ClashSnapshot snapshot;
  for (const Conn& c : conns) {
    engine_stats::ClashConn conn;
    conn.id = c.id;
    conn.upload = c.upload;
    conn.download = c.download;
    // The tag under test stands last, behind a group name. The expected direct, block and DNS
    // results hold only if the group in front does not decide the class.
    if (!c.chain.empty()) conn.chains = {"group", c.chain};
    conn.metadata = {.network = c.network,
                     .host = c.host,
                     .destinationIP = c.ip,
                     .destinationPort = c.port,
                     .processPath = c.process};
    snapshot.connections.push_back(std::move(conn));
  }
  return snapshot;
}

// Serves as an expected row and, in rows_before, as one to record first. In the second role the
// count is not read: each such row is recorded once and starts at 1.
struct Row {
  std::string host;
  std::optional<std::string> process;
  std::uint16_t port;
  RouteClass route;
  std::uint32_t count;
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
};

// What happens before a snapshot: verdicts the access log notes, and the connect run's reset.
struct Step {
  // A step applies its reset first, then the logged verdicts, and hands over these connections
  // last, whatever the order of the fields.
  std::vector<Conn> conns{};
  std::vector<std::pair<VerdictKey, RouteVerdict>> logged{};
  bool reset_before = false;
};

// The checks differ in strictness: rows must match the whole table, counts must equal the cell,
// and verdicts must be present while others may exist beside them. Counts left out mean that the
// cell was not written, which is not the same as zeros.
struct UpdateCase {
  std::string_view name{};
  std::vector<Step> steps{};
  std::vector<Row> rows{};                    // the whole table afterwards
  std::optional<ConnectionCounts> counts{};  // the cell afterwards
  std::vector<std::pair<VerdictKey, RouteVerdict>> verdicts{};  // present afterwards
  bool front_feeds = false;                 // set before the first step
  std::vector<Row> rows_before{};           // recorded before the first step
};

using Update = void (*)(connection_table::ConnectionTable&, connection_table::CountsCell&,
                        const engine_stats::ClashSnapshot&, std::int64_t);

void run_update_case(const UpdateCase& c, Update update) {
  SCOPED_TRACE(c.name);
  connection_table::ConnectionTable table;
  connection_table::CountsCell counts;
  // True puts the table in the state after the front's first snapshot, so a case can start there
  // without replaying one.
  table.tunFrontFeeds.store(c.front_feeds);
  for (const Row& r : c.rows_before)
    connection_table::record_connection(table, r.host, r.port, r.process, r.route, r.upload, r.download, true, 1);
  // Later than the time 1 of the rows recorded before; each step then adds one, so the first
  // snapshot comes at 101.
  std::int64_t now = 100;
  for (const Step& step : c.steps) {
    if (step.reset_before) connection_table::reset_for_connect(table);
    for (const auto& [key, verdict] : step.logged) {
      const std::string hosts[] = {key.first};
      connection_table::note_route_verdicts(table, hosts, key.second, verdict);
    }
    update(table, counts, snapshot_of(step.conns), ++now);
  }
  {
    auto rows = table.rows.lock();
    // Equal sizes together with a lookup of each wanted row rule out extra rows.
    EXPECT_EQ(rows->size(), c.rows.size());
    for (const Row& want : c.rows) {
      SCOPED_TRACE(want.host + " " + want.process.value_or("(none)"));
      const auto it = rows->find({want.host, want.process});
      // The reads below need a valid iterator. A failed ASSERT leaves this function alone, so the
      // caller's loop still runs the remaining cases.
      ASSERT_NE(it, rows->end());
      EXPECT_EQ(it->second.port, want.port);
      EXPECT_EQ(it->second.route, want.route);
      EXPECT_EQ(it->second.count, want.count);
      EXPECT_EQ(it->second.upload, want.upload);
      EXPECT_EQ(it->second.download, want.download);
    }
  }
  // Compares the optional itself: nullopt is a cell no snapshot has filled, ConnectionCounts{} a
  // snapshot with nothing to count.
  EXPECT_EQ(*counts.lock(), c.counts);
  auto verdicts = table.routeVerdicts.lock();
  for (const auto& [key, verdict] : c.verdicts) {
    SCOPED_TRACE(key.first + ":" + std::to_string(key.second));
    const auto it = verdicts->find(key);
    ASSERT_NE(it, verdicts->end());
    EXPECT_EQ(it->second, verdict);
  }
}

}  // namespace

TEST(ConnectionRows, EngineControllerSnapshots) {
  const Conn ten_times{.id = "c1", .host = "a.example", .upload = 0, .download = 0, .process = "app.exe"};
  std::vector<Step> ten;
  for (std::uint64_t i = 1; i <= 10; ++i) {
    Conn c = ten_times;
    // The uploads run 10, 20, 30, 40, 900, 60 and so on to 100, so the row must keep 900 and not
    // the last value. The downloads only grow and end at 200. The id stays "c1", which makes it
    // one connection.
    c.upload = i == 5 ? 900 : i * 10;  // one report larger than the later ones
    c.download = i * 20;
    ten.push_back({.conns = {c}});
  }
  // Rows add up over the snapshots, while the counts describe the latest one alone: three
  // snapshots with an empty id give a row count of 3 but tcp = 1. An id counts as seen while it
  // was in the snapshot before, so a gap or a reset makes it new again. A DNS chain leaves
  // verdicts without a class for its host and address but neither a row nor a count, which is why
  // three connections give tcp = 2.
  const UpdateCase cases[] = {
      {.name = "the same host from two programs: two rows",
       .steps = {{.conns = {{.id = "1", .host = "a.example", .process = R"(C:\x\firefox.exe)"},
                            {.id = "2", .host = "a.example", .process = "/usr/bin/curl"}}}},
       .rows = {{"a.example", "firefox.exe", 443, RouteClass::proxy, 1},
                {"a.example", "curl", 443, RouteClass::proxy, 1}},
       .counts = ConnectionCounts{.tcp = 2, .udp = 0, .proxy = 2, .direct = 0}},
      {.name = "the same host and program on two ports: one row with the latest port",
       .steps = {{.conns = {{.id = "1", .host = "a.example", .port = 443, .process = "curl"},
                            {.id = "2", .host = "a.example", .port = 8443, .process = "curl"}}}},
       .rows = {{"a.example", "curl", 8443, RouteClass::proxy, 2}},
       .counts = ConnectionCounts{.tcp = 2, .udp = 0, .proxy = 2, .direct = 0}},
      {.name = "ten snapshots of one connection: counted once, the largest bytes",
       .steps = ten,
       .rows = {{"a.example", "app.exe", 443, RouteClass::proxy, 1, 900, 200}},
       .counts = ConnectionCounts{.tcp = 1, .udp = 0, .proxy = 1, .direct = 0}},
      {.name = "an empty id is new at every snapshot",
       .steps = {{.conns = {{.host = "a.example"}}},
                 {.conns = {{.host = "a.example"}}},
                 {.conns = {{.host = "a.example"}}}},
       .rows = {{"a.example", std::nullopt, 443, RouteClass::proxy, 3}},
       .counts = ConnectionCounts{.tcp = 1, .udp = 0, .proxy = 1, .direct = 0}},
      {.name = "a connection gone for a snapshot is new when it comes back",
       .steps = {{.conns = {{.id = "1", .host = "a.example"}}},
                 {.conns = {}},
                 {.conns = {{.id = "1", .host = "a.example"}}}},
       .rows = {{"a.example", std::nullopt, 443, RouteClass::proxy, 2}},
       .counts = ConnectionCounts{.tcp = 1, .udp = 0, .proxy = 1, .direct = 0}},
      {.name = "the connect run forgets the seen ids",
       .steps = {{.conns = {{.id = "1", .host = "a.example"}}},
                 {.conns = {{.id = "1", .host = "a.example"}}, .reset_before = true}},
       .rows = {{"a.example", std::nullopt, 443, RouteClass::proxy, 2}},
       .counts = ConnectionCounts{.tcp = 1, .udp = 0, .proxy = 1, .direct = 0}},
      {.name = "the address stands in for an empty host; neither: skipped",
       .steps = {{.conns = {{.id = "1", .host = "", .port = 80, .ip = "192.0.2.7"},
                            {.id = "2", .host = "", .port = 81, .ip = ""}}}},
       .rows = {{"192.0.2.7", std::nullopt, 80, RouteClass::proxy, 1}},
       .counts = ConnectionCounts{.tcp = 1, .udp = 0, .proxy = 1, .direct = 0}},
      {.name = "verdicts for the host and the address; a DNS chain is noted only",
       .steps = {{.conns = {{.id = "1", .host = "a.example", .port = 443, .chain = "DIRECT", .ip = "192.0.2.1"},
                            {.id = "2", .host = "b.example", .port = 853, .chain = "dns-out", .ip = "192.0.2.2"},
                            {.id = "3", .host = "c.example", .port = 80, .chain = "REJECT"}}}},
       .rows = {{"a.example", std::nullopt, 443, RouteClass::direct, 1},
                {"c.example", std::nullopt, 80, RouteClass::block, 1}},
       .counts = ConnectionCounts{.tcp = 2, .udp = 0, .proxy = 0, .direct = 1},
       .verdicts = {{{"a.example", 443}, RouteClass::direct},
                    {{"192.0.2.1", 443}, RouteClass::direct},
                    {{"b.example", 853}, std::nullopt},
                    {{"192.0.2.2", 853}, std::nullopt},
                    {{"c.example", 80}, RouteClass::block}}},
      {.name = "no chain reads as proxy",
       .steps = {{.conns = {{.id = "1", .host = "a.example", .chain = ""}}}},
       .rows = {{"a.example", std::nullopt, 443, RouteClass::proxy, 1}},
       .counts = ConnectionCounts{.tcp = 1, .udp = 0, .proxy = 1, .direct = 0}},
      {.name = "udp in any case, every other network tcp",
       .steps = {{.conns = {{.id = "1", .host = "a.example", .network = "UDP"},
                            {.id = "2", .host = "b.example", .network = "udp"},
                            {.id = "3", .host = "c.example", .network = ""},
                            {.id = "4", .host = "d.example", .network = "quic"}}}},
       .rows = {{"a.example", std::nullopt, 443, RouteClass::proxy, 1},
                {"b.example", std::nullopt, 443, RouteClass::proxy, 1},
                {"c.example", std::nullopt, 443, RouteClass::proxy, 1},
                {"d.example", std::nullopt, 443, RouteClass::proxy, 1}},
       .counts = ConnectionCounts{.tcp = 2, .udp = 2, .proxy = 4, .direct = 0}},
      {.name = "while the TUN front feeds the table only verdicts are noted",
       .steps = {{.conns = {{.id = "1", .host = "a.example", .chain = "direct"}}}},
       .rows = {},
       .counts = std::nullopt,
       .verdicts = {{{"a.example", 443}, RouteClass::direct}},
       .front_feeds = true},
  };
  for (const UpdateCase& c : cases) run_update_case(c, connection_table::update_from_snapshot);
}

// Unlike the controller's, the front's chains settle a route only when they say direct; otherwise
// the class comes from the verdicts noted beforehand. Without any verdict the connection is
// recorded without a class: its row reads proxy, but the cell counts it under tcp or udp alone, as
// d.example and new.example show.
TEST(ConnectionRows, TunFrontSnapshots) {
  // A class is remembered by connection id. Once known, it stays: in the case with uploads 5 and
  // 9, the verdict turns from direct to proxy and the row remains direct. While none is known, the
  // verdict is looked up again at the next snapshot. A connection skipped because its verdict has
  // no class is not marked as seen, so it counts as new when it is first recorded, and its count
  // ends at 1 after three snapshots. Program names are compared whole, so "xray-helper.exe" is
  // kept although "xray (77)" is dropped.
  const UpdateCase cases[] = {
      {.name = "the first snapshot drops the access lines' rows without a program",
       .steps = {{.conns = {{.id = "1", .host = "new.example", .process = "app.exe"}}}},
       .rows = {{"kept.example", "curl", 80, RouteClass::direct, 1},
                {"new.example", "app.exe", 443, RouteClass::proxy, 1}},
       .counts = ConnectionCounts{.tcp = 1, .udp = 0, .proxy = 0, .direct = 0},
       .rows_before = {{"logged.example", std::nullopt, 443, RouteClass::proxy, 1},
                       {"kept.example", "curl", 80, RouteClass::direct, 1}}},
      {.name = "a later snapshot leaves rows without a program alone",
       .steps = {{.conns = {}}},
       .rows = {{"logged.example", std::nullopt, 443, RouteClass::proxy, 1}},
       .counts = ConnectionCounts{},
       .front_feeds = true,
       .rows_before = {{"logged.example", std::nullopt, 443, RouteClass::proxy, 1}}},
      {.name = "DNS and the engines' own connections are neither counted nor recorded",
       .steps = {{.conns = {{.id = "1", .host = "dns.example", .port = 53, .process = "app.exe"},
                            {.id = "2", .host = "a.example", .process = R"(C:\cores\xray.exe)"},
                            {.id = "3", .host = "b.example", .process = R"(C:\cores\SING-BOX.EXE)"},
                            {.id = "4", .host = "c.example", .process = "/usr/bin/mihomo"},
                            {.id = "5", .host = "d.example", .process = "xray (77)"},
                            {.id = "6", .host = "e.example", .process = "xray-helper.exe"}}}},
       .rows = {{"e.example", "xray-helper.exe", 443, RouteClass::proxy, 1}},
       .counts = ConnectionCounts{.tcp = 1, .udp = 0, .proxy = 0, .direct = 0}},
      {.name = "the access log's verdict for the host, else for the address; none skips",
       .steps = {{.conns = {{.id = "1", .host = "a.example", .port = 443, .ip = "192.0.2.1"},
                            {.id = "2", .host = "b.example", .port = 443, .ip = "192.0.2.2"},
                            {.id = "3", .host = "c.example", .port = 443},
                            {.id = "4", .host = "d.example", .port = 443, .network = "udp"}},
                  .logged = {{{"a.example", 443}, RouteClass::direct},
                             {{"192.0.2.1", 443}, RouteClass::block},
                             {{"192.0.2.2", 443}, RouteClass::block},
                             {{"c.example", 443}, std::nullopt}}}},
       .rows = {{"a.example", std::nullopt, 443, RouteClass::direct, 1},
                {"b.example", std::nullopt, 443, RouteClass::block, 1},
                {"d.example", std::nullopt, 443, RouteClass::proxy, 1}},
       .counts = ConnectionCounts{.tcp = 2, .udp = 1, .proxy = 0, .direct = 1}},
      {.name = "a direct chain beats the verdict; DIRECT in any case",
       .steps = {{.conns = {{.id = "1", .host = "a.example", .chain = "DIRECT"}},
                  .logged = {{{"a.example", 443}, RouteClass::proxy}}}},
       .rows = {{"a.example", std::nullopt, 443, RouteClass::direct, 1}},
       .counts = ConnectionCounts{.tcp = 1, .udp = 0, .proxy = 0, .direct = 1}},
      {.name = "a remembered class is reused though the verdict changed",
       .steps = {{.conns = {{.id = "1", .host = "a.example", .upload = 5}},
                  .logged = {{{"a.example", 443}, RouteClass::direct}}},
                 {.conns = {{.id = "1", .host = "a.example", .upload = 9}},
                  .logged = {{{"a.example", 443}, RouteClass::proxy}}}},
       .rows = {{"a.example", std::nullopt, 443, RouteClass::direct, 1, 9, 0}},
       .counts = ConnectionCounts{.tcp = 1, .udp = 0, .proxy = 0, .direct = 1}},
      {.name = "a remembered none is decided again when the verdict arrives",
       .steps = {{.conns = {{.id = "1", .host = "a.example"}}},
                 {.conns = {{.id = "1", .host = "a.example"}}, .logged = {{{"a.example", 443}, RouteClass::direct}}}},
       .rows = {{"a.example", std::nullopt, 443, RouteClass::direct, 1}},
       .counts = ConnectionCounts{.tcp = 1, .udp = 0, .proxy = 0, .direct = 1}},
      {.name = "a skipped connection is new when it is recorded later",
       .steps = {{.conns = {{.id = "1", .host = "a.example"}}, .logged = {{{"a.example", 443}, std::nullopt}}},
                 {.conns = {{.id = "1", .host = "a.example"}}, .logged = {{{"a.example", 443}, RouteClass::proxy}}},
                 {.conns = {{.id = "1", .host = "a.example"}}}},
       .rows = {{"a.example", std::nullopt, 443, RouteClass::proxy, 1}},
       .counts = ConnectionCounts{.tcp = 1, .udp = 0, .proxy = 1, .direct = 0}},
      {.name = "the connect run forgets the remembered classes",
       .steps = {{.conns = {{.id = "1", .host = "a.example", .process = "app.exe"}},
                  .logged = {{{"a.example", 443}, RouteClass::block}}},
                 {.conns = {{.id = "1", .host = "a.example", .process = "app.exe"}}, .reset_before = true}},
       .rows = {{"a.example", "app.exe", 443, RouteClass::block, 2}},
       .counts = ConnectionCounts{.tcp = 1, .udp = 0, .proxy = 0, .direct = 0}},
  };
  for (const UpdateCase& c : cases) run_update_case(c, connection_table::update_from_tun_front);
}

// Follows the handover between the two sources on one table: the controller fills it, the front
// takes over even with an empty snapshot, and the controller then adds verdicts alone until the
// next connect run.
TEST(ConnectionRows, TheFrontsFirstSnapshotTurnsTheEngineControllerToVerdictsOnly) {
  connection_table::ConnectionTable table;
  connection_table::CountsCell counts;
  connection_table::update_from_snapshot(table, counts, snapshot_of({{.id = "1", .host = "a.example"}}), 1);
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(*counts.lock(), (ConnectionCounts{.tcp = 1, .udp = 0, .proxy = 1, .direct = 0}));
  connection_table::update_from_tun_front(table, counts, snapshot_of({}), 2);
  EXPECT_TRUE(table.tunFrontFeeds.load());
  EXPECT_TRUE(table.rows.lock()->empty());  // the engine's rows had no program
  // With the front in charge, this connection may change neither the rows nor the counts, yet its
  // verdict must arrive, under its address too, since the front looks routes up there.
  connection_table::update_from_snapshot(
      table, counts, snapshot_of({{.id = "2", .host = "b.example", .chain = "direct", .ip = "192.0.2.9"}}), 3);
  EXPECT_TRUE(table.rows.lock()->empty());
  EXPECT_EQ(*counts.lock(), ConnectionCounts{});  // the front's counts stay
  EXPECT_EQ(table.routeVerdicts.lock()->at({"192.0.2.9", 443}), RouteClass::direct);
  // Clearing the flag lets the controller fill the rows again in a run where no front has reported
  // yet.
  connection_table::reset_for_connect(table);
  EXPECT_FALSE(table.tunFrontFeeds.load());
}
