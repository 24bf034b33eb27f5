#include "desktop/connection_table.hpp"

#include <algorithm>

#include "core/base/json/json.hpp"
#include "core/base/json/members.hpp"

namespace connections {

std::string_view route_name(RouteClass route) {
  switch (route) {
    case RouteClass::proxy:
      return "proxy";
    case RouteClass::direct:
      return "direct";
    default:
      return "block";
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
  // Rows seen at the same moment keep the table's key order.
  std::vector<std::pair<std::size_t, ConnectionRow>> numbered;
  {
    auto held = table.rows.lock();
    if (held.poisoned()) return {};
    numbered.reserve(held->size());
    for (const auto& [key, row] : *held) numbered.emplace_back(numbered.size(), row);
  }
  std::ranges::sort(numbered, [](const auto& a, const auto& b) {
    if (a.second.lastSeen != b.second.lastSeen) return a.second.lastSeen > b.second.lastSeen;
    return a.first < b.first;
  });
  std::vector<ConnectionRow> rows;
  rows.reserve(numbered.size());
  for (auto& [index, row] : numbered) rows.push_back(std::move(row));
  return rows;
}

void clear_rows(ConnectionTable& table) {
  auto held = table.rows.lock();
  if (!held.poisoned()) held->clear();
}

}  // namespace connections
