#pragma once
// The table of recent connections the statistics tasks fill and the connections screen lists:
// one row per destination host and local program.
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/base/guarded.hpp"
#include "desktop/model/connection_counts.hpp"

namespace engine_stats {
struct ClashSnapshot;
}

namespace json {
class Writer;
}

namespace connection_table {

enum class RouteClass : std::uint8_t { proxy, direct, block };

struct ConnectionRow {
  std::string host{};
  std::uint16_t port = 0;               // of the latest connection
  std::optional<std::string> process{};  // the local program, when known
  RouteClass route = RouteClass::proxy;
  std::uint32_t count = 0;
  std::int64_t lastSeen = 0;            // Unix milliseconds
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
};

// A row is one host as one program reached it; a missing program is a key of its own.
using RowKey = std::pair<std::string, std::optional<std::string>>;

// A route verdict of the engine's access log; none for DNS traffic.
using RouteVerdict = std::optional<RouteClass>;
using VerdictKey = std::pair<std::string, std::uint16_t>;

// Which local program owns a local port, kept between access lines so that a burst of lines costs
// one look at the system's connection table.
struct AttributionCache {
  std::map<std::uint16_t, std::uint32_t> ports;  // local TCP port to owning process id
  std::optional<std::int64_t> snapshotAt;       // monotonic milliseconds of the last snapshot
  // (process id, creation time) to the executable's name: a reused id has another start time.
  std::map<std::pair<std::uint32_t, std::optional<std::uint64_t>>, std::string> names;
};

struct ConnectionTable {
  guarded::Guarded<std::map<RowKey, ConnectionRow>> rows;
  // (host, port) to the route the engine's access log reported; emptied when it grows too big.
  guarded::Guarded<std::map<VerdictKey, RouteVerdict>> routeVerdicts;
  // Set once the TUN front's controller feeds the table; the access log then only notes verdicts.
  std::atomic<bool> tunFrontFeeds{false};
  guarded::Guarded<AttributionCache> attribution;
  // Reset by every connect run: connection id to the route the last TUN front snapshot decided
  // (none: no class).
  guarded::Guarded<std::map<std::string, std::optional<RouteClass>>> id_routes;
  // The connection ids of the engine's own controller's last snapshot; reset by every connect run.
  guarded::Guarded<std::unordered_set<std::string>> seenIds;
};

// Where a snapshot's open connections are counted (the application state's cell).
using CountsCell = guarded::Guarded<std::optional<connection_counts::ConnectionCounts>>;

inline constexpr std::size_t kMaxConnectionRows = 600;
inline constexpr std::size_t kMaxRouteVerdicts = 4096;

// Case-insensitive: DNS tags give none; block, direct and anything naming "direct" or "freedom"
// their class; every other tag, the empty one included, proxy.
RouteVerdict classify_outbound_tag(std::string_view tag);

// Adds or updates the row of (host, process): a new row starts as `route` (proxy when none); the
// counters keep the largest value seen; above 600 rows the least recently seen goes. A poisoned
// table is left alone.
void record_connection(ConnectionTable& table, std::string_view host, std::uint16_t port,
                       const std::optional<std::string>& process, RouteVerdict route, std::uint64_t upload,
                       std::uint64_t download, bool is_new, std::int64_t now_ms);

// Notes the verdict of each non-empty host at `port`; a map above 4096 entries is emptied first.
void note_route_verdicts(ConnectionTable& table, std::span<const std::string> hosts, std::uint16_t port,
                         RouteVerdict route);
void clear_route_verdicts(ConnectionTable& table);

// The program's name from a process path ("C:\x\app.exe", "/usr/bin/curl", "app.exe (1234)");
// none for a text of blanks.
std::optional<std::string> process_name(std::string_view path);

// One connection into `counts`: udp for "udp" in any ASCII case, tcp otherwise; and its route.
void count_connection(connection_counts::ConnectionCounts& counts, std::string_view network, RouteVerdict route);

// A snapshot of the engine's own controller: every connection notes its route verdict; while the
// TUN front does not feed the table, the connections are recorded and counted into `counts`.
void update_from_snapshot(ConnectionTable& table, CountsCell& counts, const engine_stats::ClashSnapshot& snapshot,
                          std::int64_t now_ms);

// A snapshot of the service's TUN front: from its first one on it feeds the table (the access
// lines' rows without a program go). DNS and the engines' own connections are left out; a
// connection's class comes from its chain or the access log's verdicts and is remembered by id.
void update_from_tun_front(ConnectionTable& table, CountsCell& counts, const engine_stats::ClashSnapshot& snapshot,
                           std::int64_t now_ms);

// "proxy", "direct" or "block".
std::string_view route_name(RouteClass route);

// {"host","port","process","route","count","lastSeen","upload","download"}, compact.
void write_connection_row(json::Writer& out, const ConnectionRow& row);

// Copies of every row, the most recently seen first; rows seen at the same time keep the table's
// order. Empty when the lock is poisoned.
std::vector<ConnectionRow> rows_newest_first(ConnectionTable& table);

// Removes every row; a poisoned table is left as it is.
void clear_rows(ConnectionTable& table);

// The connect run's reset: front feeds off, no id routes, no seen ids, no route verdicts.
void reset_for_connect(ConnectionTable& table);

}  // namespace connection_table
