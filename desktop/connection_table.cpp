/*
 * Reads, serializes and empties the connection table. Each map in the table has its own lock, and
 * none is held while another is taken. A poisoned lock makes a function skip that part instead of
 * failing. Listing works on copies of the rows, and reset_for_connect prepares the per-connection
 * parts for a new run.
 */
#include "desktop/connection_table.hpp"

#include <algorithm>

#include "core/base/json/json.hpp"
#include "core/base/json/members.hpp"
#include "core/base/stable_sort.hpp"

namespace connections {

std::string_view route_name(RouteClass route) {
  switch (route) {
    case RouteClass::proxy: return "proxy";
    case RouteClass::direct: return "direct";
    // A value outside the enumeration also reads as block.
    default: return "block";
  }
}

void write_connection_row(json::Writer& out, const ConnectionRow& row) {
  out.begin_object();
  json::json_field_str(out, "host", row.host);
  json::json_field_u16(out, "port", row.port);
  json::json_field_opt_string(out, "process", row.process);
  json::json_field_str(out, "route", route_name(row.route));
  json::json_field_u64(out, "count", row.count);
  json::json_field_i64(out, "lastSeen", row.lastSeen);
  json::json_field_u64(out, "upload", row.upload);
  json::json_field_u64(out, "download", row.download);
  out.end_object();
}

std::vector<ConnectionRow> rows_newest_first(ConnectionTable& table) {
  std::vector<ConnectionRow> rows;
  {
    // The lock covers the copying; the sort below works on the copies after it is released.
    auto held = table.rows.lock();
    if (held.poisoned()) return rows;
    rows.reserve(held->size());
    for (const auto& [key, row] : *held) rows.push_back(row);
  }
  // Rows seen at the same moment keep the table's key order.
  ordering::stable_sort_by(rows, &ConnectionRow::lastSeen, std::ranges::greater{});
  return rows;
}

void clear_rows(ConnectionTable& table) {
  auto held = table.rows.lock();
  if (!held.poisoned()) held->clear();
}

void clear_route_verdicts(ConnectionTable& table) {
  auto verdicts = table.route_verdicts.lock();
  if (!verdicts.poisoned()) verdicts->clear();
}

// The rows stay, so the list of recent connections survives a reconnect.
void reset_for_connect(ConnectionTable& table) {
  table.tun_front_feeds.store(false);
  if (auto counts = table.net_counts.lock(); !counts.poisoned()) counts->reset();
  if (auto routes = table.id_routes.lock(); !routes.poisoned()) routes->clear();
  clear_route_verdicts(table);
}

}  // namespace connections
