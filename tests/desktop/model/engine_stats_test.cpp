/*
 * Feeds successive snapshots of cumulative byte counters to split_clash_totals and checks how the
 * growth is divided between proxy and direct. Each test keeps one ClashSplit across its calls,
 * because a snapshot is measured against the totals and connection counters that the previous one
 * left there. The local Conn and Snapshot types keep the tables short; snapshot_of expands them,
 * and proxy_rule tells the splitter which connections count as proxy. Snapshots therefore have to
 * be fed in order, and the table test judges only the state after the last one.
 */
#include "desktop/model/engine_stats.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Both byte fields are running counters, not growth since the previous snapshot; the splitter
// works out the difference by id.
struct Conn {
  std::string id;
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  bool proxy = true;
};

// The totals are optional so that a case can leave one out; the missing value is passed on
// unchanged.
struct Snapshot {
  std::optional<std::uint64_t> up;
  std::optional<std::uint64_t> down;
  std::vector<Conn> conns;
};

engine_stats::ClashSnapshot snapshot_of(const Snapshot& s) {
  engine_stats::ClashSnapshot out;
  out.uploadTotal = s.up;
  out.downloadTotal = s.down;
  for (const Conn& c : s.conns) {
    engine_stats::ClashConn conn;
    conn.id = c.id;
    conn.upload = c.up;
    conn.download = c.down;
    // A chain with a single entry, so the back() in proxy_rule finds exactly this name.
    conn.chains = {c.proxy ? "out-proxy" : "out-direct"};
    out.connections.push_back(std::move(conn));
  }
  return out;
}

// back() needs a non-empty chain, which snapshot_of guarantees by giving each connection one
// entry.
bool proxy_rule(const engine_stats::ClashConn& c) { return c.chains.back() == "out-proxy"; }

}  // namespace

TEST(ClashSplit, ProxyAndDirectFromConnectionsAndGrandTotals) {
  struct Case {
    std::string_view name;
    std::vector<Snapshot> snapshots;  // all but the last are the history
    engine_stats::UpDown total;
    engine_stats::UpDown proxy;
    bool last_taken = true;
    std::map<std::string, engine_stats::ConnCounters> counters{};  // checked when not empty
  };
  // Two cases worked through. Nothing listed moved: all of the first 100 is direct, then the
  // totals grow by 600 and 200 while "d" stands still, so proxy ends at 600 and 200. Total below
  // the previous one: 300 after 5000 is taken as new growth, giving 5300. The saturation case
  // follows the same path, since adding 5 to a download total already at 2^64 - 1 must stay there
  // instead of wrapping to 4.
  const Case cases[] = {
      {.name = "a connection whose counter went down contributes 0 and keeps the new base",
       .snapshots = {{1000, 0, {{"c", 1000, 0, true}}}, {1000, 0, {{"c", 400, 0, true}}}},
       .total = {1000, 0},
       .proxy = {1000, 0},
       .counters = {{"c", {.upload = 400, .download = 0, .deltaUp = 0, .deltaDown = 0, .proxy = true}}}},
      {.name = "unlisted bytes are shared as the listed connections moved",
       .snapshots = {{1000, 0, {{"p", 500, 0, true}, {"d", 500, 0, false}}},
                     {11000, 0, {{"p", 3500, 0, true}, {"d", 1500, 0, false}}}},
       // 500 + 3,000 listed + 4,500 of the 6,000 unlisted.
       .total = {11000, 0},
       .proxy = {8000, 0}},
      {.name = "the same in the download direction",
       .snapshots = {{0, 0, {}}, {0, 10000, {{"p", 0, 3000, true}, {"d", 0, 1000, false}}}},
       .total = {0, 10000},
       .proxy = {0, 7500}},
      {.name = "nothing listed moved: the whole growth is proxy",
       .snapshots = {{100, 100, {{"d", 100, 100, false}}}, {700, 300, {{"d", 100, 100, false}}}},
       .total = {700, 300},
       .proxy = {600, 200}},
      {.name = "a grand total below the previous one is taken whole",
       .snapshots = {{5000, 5000, {}}, {300, 200, {}}},
       .total = {5300, 5200},
       .proxy = {5300, 5200}},
      {.name = "the first snapshot counts everything reported so far",
       .snapshots = {{5000, 0, {{"p", 1000, 0, true}, {"d", 3000, 0, false}}}},
       // 1,000 listed proxy plus a quarter of the 1,000 unlisted.
       .total = {5000, 0},
       .proxy = {1250, 0}},
      {.name = "a snapshot without both totals changes nothing",
       .snapshots = {{100, 100, {{"p", 100, 100, true}}}, {std::nullopt, 900, {{"p", 900, 900, true}}}},
       .total = {100, 100},
       .proxy = {100, 100},
       .last_taken = false,
       .counters = {{"p", {.upload = 100, .download = 100, .deltaUp = 100, .deltaDown = 100, .proxy = true}}}},
      {.name = "an upload total alone changes nothing",
       .snapshots = {{900, std::nullopt, {{"p", 900, 0, true}}}},
       .total = {0, 0},
       .proxy = {0, 0},
       .last_taken = false},
      {.name = "an empty id and a repeated id are not counted",
       .snapshots = {{1000, 0, {{"", 700, 0, true}, {"a", 100, 0, false}, {"a", 900, 0, true}}}},
       // Listed: 100 direct; the 900 rest all follows the direct share.
       .total = {1000, 0},
       .proxy = {0, 0},
       .counters = {{"a", {.upload = 100, .download = 0, .deltaUp = 100, .deltaDown = 0, .proxy = false}}}},
      {.name = "counters near 2^64 saturate and proxy stays within the total",
       .snapshots = {{kMax, kMax, {{"a", kMax, kMax, true}, {"b", kMax, kMax, true}}},
                     {kMax - 1, 5, {{"a", kMax, kMax, true}, {"b", kMax, kMax, true}}}},
       .total = {kMax, kMax},
       .proxy = {kMax, kMax}},
      {.name = "a hostile connection total cannot push proxy above the total",
       .snapshots = {{10, 10, {{"a", kMax, kMax, true}}}},
       .total = {10, 10},
       .proxy = {10, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_stats::ClashSplit split;
    bool taken = false;
    // Each call overwrites the flag, so only the result for the last snapshot is compared; earlier
    // ones just build up the state.
    for (const Snapshot& s : c.snapshots) taken = engine_stats::split_clash_totals(split, snapshot_of(s), proxy_rule);
    EXPECT_EQ(taken, c.last_taken);
    EXPECT_EQ(split.total, c.total);
    EXPECT_EQ(split.proxyTotal, c.proxy);
    // The subtraction cannot wrap, because in each case the expected proxy share is at most the
    // total.
    EXPECT_EQ(split.direct(), (engine_stats::UpDown{c.total.up - c.proxy.up, c.total.down - c.proxy.down}));
    if (!c.counters.empty()) EXPECT_EQ(split.counters, c.counters);
  }
}

// Follows one connection that is listed, then absent, then listed again with the same counter.
TEST(ClashSplit, ConnectionsMissingFromASnapshotAreForgotten) {
  engine_stats::ClashSplit split;
  ASSERT_TRUE(engine_stats::split_clash_totals(split, snapshot_of({100, 0, {{"a", 100, 0, true}}}), proxy_rule));
  ASSERT_TRUE(engine_stats::split_clash_totals(split, snapshot_of({100, 0, {}}), proxy_rule));
  EXPECT_TRUE(split.counters.empty());
  // Back again, it counts whole: its 100 bytes are listed growth, the grand total's 0 growth adds
  // nothing, and proxy never passes the total.
  ASSERT_TRUE(engine_stats::split_clash_totals(split, snapshot_of({100, 0, {{"a", 100, 0, true}}}), proxy_rule));
  // Had the old base of 100 survived the empty snapshot, the growth here would be 100 - 100 = 0.
  EXPECT_EQ(split.counters.at("a").deltaUp, 100u);
  EXPECT_EQ(split.total, (engine_stats::UpDown{100, 0}));
  EXPECT_EQ(split.proxyTotal, (engine_stats::UpDown{100, 0}));
}
