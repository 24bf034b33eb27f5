/*
 * Keeps recent connections per host and program, with route verdicts and open-connection counts
 * taken from engine snapshots. Two feeds share record_connection: update_from_snapshot writes rows
 * until update_from_tun_front sets tunFrontFeeds; from then on the first only notes verdicts, and
 * the second looks them up for routes its chains do not settle. Each feed keeps the ids of its
 * last snapshot to tell new connections from continuing ones, and reset_for_connect drops those
 * ids, the verdicts and the flag. Every step takes and releases its own lock, so no two locks of
 * the table are held together.
 */
#include "desktop/model/connection_table.hpp"

#include <algorithm>

#include "core/base/json/json.hpp"
#include "core/base/json/members.hpp"
#include "core/base/stable_sort.hpp"
#include "core/base/text.hpp"
#include "core/base/winpath.hpp"
#include "desktop/model/engine_stats.hpp"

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
    // The inner block releases the lock once the rows are copied, so the sort does not hold up the
    // feeds.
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
  // DNS and block tags must match whole, while direct matches anywhere in the tag: "Direct-Out"
  // gives direct, but "my-block" falls through to proxy.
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
  // try_emplace leaves an existing row alone, so `inserted` alone decides whether the identity
  // fields are filled in.
  auto [it, inserted] = held->try_emplace(key);
  ConnectionRow& row = it->second;
  if (inserted) {
    row.host = key.first;
    row.process = process;
    row.route = route.value_or(RouteClass::proxy);
  }
  // The count rises once per connection, not per snapshot. A row created by a connection already
  // known, as after clear_rows, therefore starts at 0.
  if (is_new) ++row.count;
  // A verdict of none keeps the route the row already has, so a class decided earlier is not lost.
  if (route) row.route = *route;
  row.port = port;
  row.lastSeen = now_ms;
  // The largest value is kept, not a sum: connections of 500 and then 300 bytes leave 500.
  row.upload = std::max(row.upload, upload);
  row.download = std::max(row.download, download);
  // A call adds at most one row, so removing one restores the limit. With more than 600 rows there
  // is another one besides `it`, so `oldest` is a real entry when it is erased.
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
  // The size is tested once, before the hosts go in, so one call can take the map slightly past
  // the limit; the next call then empties it.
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
  // The rows themselves stay, so the list of recent connections outlives a reconnect.
  table.tunFrontFeeds.store(false);
  if (auto routes = table.id_routes.lock(); !routes.poisoned()) routes->clear();
  if (auto ids = table.seenIds.lock(); !ids.poisoned()) ids->clear();
  clear_route_verdicts(table);
}

std::optional<std::string> process_name(std::string_view path) {
  std::string_view name = text::trim(path);
  // Only a closing parenthesis at the very end marks a suffix: "C:\x\app.exe (1234)" becomes
  // "app.exe", while "C:\Program Files (x86)\app.exe" skips this cut and loses just its folders.
  if (name.ends_with(')')) {
    if (const auto open = name.rfind(" ("); open != std::string_view::npos) name = name.substr(0, open);
  }
  name = text::trim(winpath::after_last_separator(name));
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

void count_connection(connection_counts::ConnectionCounts& counts, std::string_view network, RouteVerdict route) {
  if (text::iequals_ascii(network, "udp"))
    ++counts.udp;
  else
    ++counts.tcp;
  // Block and none raise neither route counter, so udp plus tcp can exceed proxy plus direct.
  if (route == RouteClass::proxy) ++counts.proxy;
  if (route == RouteClass::direct) ++counts.direct;
}

namespace {

std::string_view network_of(const engine_stats::ClashConn& c) {
  return c.metadata.network.empty() ? std::string_view("tcp") : std::string_view(c.metadata.network);
}

const std::string& host_of(const engine_stats::ClashConn& c) {
  // The result refers into the snapshot's own strings and must not outlive it.
  return c.metadata.host.empty() ? c.metadata.destinationIP : c.metadata.host;
}

RouteVerdict chain_class(const engine_stats::ClashConn& c) {
  // The last chain entry decides; an empty chain is classified as proxy.
  return classify_outbound_tag(c.chains.empty() ? std::string_view("proxy") : std::string_view(c.chains.back()));
}

std::optional<std::string> process_of(const engine_stats::ClashConn& c) {
  if (!c.metadata.processPath) return std::nullopt;
  return process_name(*c.metadata.processPath);
}

// The engines' own connections, which the TUN front sees like any other program's.
bool is_engine_program(const std::optional<std::string>& process) {
  static constexpr std::string_view kEngines[] = {"xray",         "xray.exe", "sing-box",
                                                  "sing-box.exe", "mihomo",   "mihomo.exe"};
  if (!process) return false;
  // The whole name is compared, which works because process_name has already removed folders and
  // suffix.
  return std::ranges::any_of(kEngines, [&](std::string_view name) { return text::iequals_ascii(*process, name); });
}

// The access log's verdict for (host, port), else for (address, port); none when neither is known.
std::optional<RouteVerdict> logged_verdict(ConnectionTable& table, const std::string& host, const std::string& address,
                                           std::uint16_t port) {
  auto held = table.routeVerdicts.lock();
  if (held.poisoned()) return std::nullopt;
  for (const std::string* name : {&host, &address}) {
    // The outer optional says whether a verdict is known, the inner one whether it names a class.
    // A stored none thus comes back as a set value, meaning DNS, and also ends the search before
    // the address is tried.
    if (const auto found = held->find({*name, port}); found != held->end()) return found->second;
  }
  return std::nullopt;
}

void store_counts(CountsCell& cell, const connection_counts::ConnectionCounts& counts) {
  if (auto held = cell.lock(); !held.poisoned()) *held = counts;
}

}  // namespace

void update_from_snapshot(ConnectionTable& table, CountsCell& counts, const engine_stats::ClashSnapshot& snapshot,
                          std::int64_t now_ms) {
  // The set leaves the table for the update: a reader meanwhile sees it empty.
  std::unordered_set<std::string> before;
  if (auto held = table.seenIds.lock(); !held.poisoned()) before = std::exchange(*held, {});
  std::unordered_set<std::string> seen;
  seen.reserve(snapshot.connections.size());
  connection_counts::ConnectionCounts tally;
  for (const engine_stats::ClashConn& c : snapshot.connections) {
    bool is_new = true;
    if (!c.id.empty()) {
      // erase returns 1 for an id of the previous snapshot, so 0 means new. A connection without
      // an id counts as new each time.
      is_new = before.erase(c.id) == 0;
      // The id is kept before the host test, so a connection that gains a host later is not taken
      // for a new one.
      seen.insert(c.id);
    }
    const std::string& host = host_of(c);
    if (host.empty()) continue;
    const RouteVerdict route = chain_class(c);
    // The verdict is stored under both name and address, so the front can find it even when it
    // knows only one of them.
    const std::string hosts[] = {host, c.metadata.destinationIP};
    note_route_verdicts(table, hosts, c.metadata.destinationPort, route);
    // The flag is read for each connection because the front may take over while this loop runs;
    // the verdict has been noted by then either way.
    if (!route || table.tunFrontFeeds.load()) continue;
    count_connection(tally, network_of(c), route);
    record_connection(table, host, c.metadata.destinationPort, process_of(c), route, c.upload, c.download, is_new,
                      now_ms);
  }
  if (auto held = table.seenIds.lock(); !held.poisoned()) *held = std::move(seen);
  // Once the front feeds the table, this partial tally must not overwrite the front's counts.
  if (!table.tunFrontFeeds.load()) store_counts(counts, tally);
}

void update_from_tun_front(ConnectionTable& table, CountsCell& counts, const engine_stats::ClashSnapshot& snapshot,
                           std::int64_t now_ms) {
  // exchange returns the former value, so the clean-up runs only on the first front snapshot after
  // a reset.
  if (!table.tunFrontFeeds.exchange(true)) {
    // The access lines recorded their rows without a program; the front's rows replace them.
    if (auto rows = table.rows.lock(); !rows.poisoned())
      std::erase_if(*rows, [](const auto& entry) { return !entry.second.process; });
  }
  std::map<std::string, RouteVerdict> before;
  if (auto held = table.id_routes.lock(); !held.poisoned()) before = std::exchange(*held, {});
  std::map<std::string, RouteVerdict> decided;
  connection_counts::ConnectionCounts tally;
  for (const engine_stats::ClashConn& c : snapshot.connections) {
    std::optional<RouteVerdict> remembered;
    if (!c.id.empty()) {
      // A remembered none still makes `remembered` set: the connection is not new, but its class
      // is open.
      if (auto entry = before.extract(c.id)) remembered = entry.mapped();
    }
    const bool is_new = !remembered.has_value();
    const std::string& host = host_of(c);
    if (host.empty()) continue;
    const std::uint16_t port = c.metadata.destinationPort;
    if (port == 53) continue;
    auto process = process_of(c);
    if (is_engine_program(process)) continue;

    RouteVerdict route;
    // A class once decided stays for the life of the id. Otherwise a direct chain is believed at
    // once, while other chains defer to the access log. With no log entry the route stays none: a
    // new row shows proxy, and a later logged direct corrects it.
    if (remembered && *remembered) {
      route = *remembered;
    } else if (chain_class(c) == RouteClass::direct) {
      route = RouteClass::direct;
    } else if (const auto logged = logged_verdict(table, host, c.metadata.destinationIP, port)) {
      if (!*logged) continue;  // the access log routed it to DNS
      route = *logged;
    }
    // A class of none is decided again next time, so a later verdict still classifies it.
    if (!c.id.empty()) decided[c.id] = route;
    count_connection(tally, network_of(c), route);
    record_connection(table, host, port, std::move(process), route, c.upload, c.download, is_new, now_ms);
  }
  store_counts(counts, tally);
  // Replacing the whole map forgets closed connections, and those skipped above, which are judged
  // afresh next time.
  if (auto held = table.id_routes.lock(); !held.poisoned()) *held = std::move(decided);
}

}  // namespace connection_table
