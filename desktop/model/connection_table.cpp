#include "desktop/model/connection_table.hpp"

#include <algorithm>

#include "core/base/json/json.hpp"
#include "core/base/json/members.hpp"
#include "core/base/stable_sort.hpp"
#include "core/base/text.hpp"

namespace connection_table {

std::string_view route_name(RouteClass route) {
  switch (route) {
    case RouteClass::proxy: return "proxy";
    case RouteClass::direct: return "direct";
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
    auto held = table.rows.lock();
    if (held.poisoned()) return rows;
    rows.reserve(held->size());
    for (const auto& [key, row] : *held) rows.push_back(row);
  }
  // Rows seen at the same moment keep the table's key order.
  ordering::stable_sort_by(rows, &ConnectionRow::lastSeen, std::ranges::greater{});
  return rows;
}

RouteVerdict classify_outbound_tag(std::string_view tag) {
  const std::string lower = text::to_lower(tag);
  if (lower == "dns" || lower == "dns-out" || lower == "g-dns-out") return std::nullopt;
  if (lower == "block" || lower == "reject" || lower == "g-block") return RouteClass::block;
  if (lower.find("direct") != std::string::npos || lower.find("freedom") != std::string::npos)
    return RouteClass::direct;
  return RouteClass::proxy;
}

void record_connection(ConnectionTable& table, std::string_view host, std::uint16_t port,
                       const std::optional<std::string>& process, RouteVerdict route, std::uint64_t upload,
                       std::uint64_t download, bool is_new, std::int64_t now_ms) {
  auto held = table.rows.lock();
  if (held.poisoned()) return;
  RowKey key{std::string(host), process};
  auto [it, inserted] = held->try_emplace(key);
  ConnectionRow& row = it->second;
  if (inserted) {
    row.host = key.first;
    row.process = process;
    row.route = route.value_or(RouteClass::proxy);
  }
  if (is_new) ++row.count;
  if (route) row.route = *route;
  row.port = port;
  row.lastSeen = now_ms;
  row.upload = std::max(row.upload, upload);
  row.download = std::max(row.download, download);
  if (held->size() > kMaxConnectionRows) {
    // Never the row just touched: among rows seen at the same moment it must survive.
    auto oldest = held->end();
    for (auto at = held->begin(); at != held->end(); ++at)
      if (at != it && (oldest == held->end() || at->second.lastSeen < oldest->second.lastSeen)) oldest = at;
    held->erase(oldest);
  }
}

void note_route_verdicts(ConnectionTable& table, std::span<const std::string> hosts, std::uint16_t port,
                         RouteVerdict route) {
  auto held = table.routeVerdicts.lock();
  if (held.poisoned()) return;
  if (held->size() > kMaxRouteVerdicts) held->clear();
  for (const std::string& host : hosts)
    if (!host.empty()) (*held)[{host, port}] = route;
}

void clear_route_verdicts(ConnectionTable& table) {
  auto held = table.routeVerdicts.lock();
  if (!held.poisoned()) held->clear();
}

void clear_rows(ConnectionTable& table) {
  auto held = table.rows.lock();
  if (!held.poisoned()) held->clear();
}

void reset_for_connect(ConnectionTable& table) {
  table.tunFrontFeeds.store(false);
  if (auto routes = table.id_routes.lock(); !routes.poisoned()) routes->clear();
  clear_route_verdicts(table);
}

}  // namespace connection_table
