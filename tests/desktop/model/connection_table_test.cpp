#include "desktop/model/connection_table.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/poison.hpp"

namespace {

using connection_table::RouteClass;
using connection_table::RouteVerdict;

std::optional<connection_table::ConnectionRow> row_of(connection_table::ConnectionTable& table, const std::string& host,
                                                      const std::optional<std::string>& process) {
  auto rows = table.rows.lock();
  const auto it = rows->find({host, process});
  if (it == rows->end()) return std::nullopt;
  return it->second;
}

}  // namespace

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
  EXPECT_EQ(row_of(table, "example.com", "curl")->upload, 5u);
  EXPECT_EQ(row_of(table, "example.com", "curl")->download, 9u);
  EXPECT_EQ(row_of(table, "example.com", "curl")->count, 2u);
}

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
  for (int i = 0; i < 600; ++i)
    connection_table::record_connection(table, "h" + std::to_string(i), 443, std::nullopt, RouteClass::proxy, 0, 0,
                                        true, 1000 + i);
  // h0 is seen again, so h1 is now the oldest.
  connection_table::record_connection(table, "h0", 443, std::nullopt, RouteClass::proxy, 0, 0, true, 5000);
  connection_table::record_connection(table, "new", 443, std::nullopt, RouteClass::proxy, 0, 0, true, 5001);
  EXPECT_EQ(table.rows.lock()->size(), 600u);
  EXPECT_FALSE(row_of(table, "h1", std::nullopt));
  EXPECT_TRUE(row_of(table, "h0", std::nullopt));
  EXPECT_TRUE(row_of(table, "new", std::nullopt));
}

TEST(ConnectionRows, ANewRowSeenAtTheSameMomentAsAllOthersStays) {
  connection_table::ConnectionTable table;
  for (int i = 0; i < 601; ++i)
    connection_table::record_connection(table, "h" + std::to_string(i), 443, std::nullopt, RouteClass::proxy, 0, 0,
                                        true, 7);
  EXPECT_EQ(table.rows.lock()->size(), 600u);
  EXPECT_TRUE(row_of(table, "h600", std::nullopt));
}

TEST(ConnectionRows, APoisonedTableIsLeftAlone) {
  connection_table::ConnectionTable table;
  test_support::fail_while_holding(table.rows);
  connection_table::record_connection(table, "example.com", 443, std::nullopt, RouteClass::proxy, 0, 0, true, 1);
  EXPECT_TRUE(table.rows.lock()->empty());
}

TEST(RouteVerdicts, EmptiedOnceAboveTheLimitAndEmptyHostsSkipped) {
  connection_table::ConnectionTable table;
  std::vector<std::string> hosts;
  for (int i = 0; i <= 4096; ++i) hosts.push_back("h" + std::to_string(i));
  connection_table::note_route_verdicts(table, hosts, 443, RouteClass::direct);
  EXPECT_EQ(table.routeVerdicts.lock()->size(), 4097u);
  const std::vector<std::string> next{"", "a.example"};
  connection_table::note_route_verdicts(table, next, 53, std::nullopt);
  const auto verdicts = table.routeVerdicts.lock();
  ASSERT_EQ(verdicts->size(), 1u);
  EXPECT_FALSE(verdicts->at({"a.example", 53}).has_value());
}
