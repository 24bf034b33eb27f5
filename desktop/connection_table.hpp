#pragma once
// The table of recent connections the statistics tasks fill and the connections screen lists:
// one row per destination host and local program.
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/guarded.hpp"

namespace json {
class Writer;
}

namespace connections {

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

// Connection counts of one controller snapshot.
struct NetCounts {
  std::uint32_t tcp = 0;
  std::uint32_t udp = 0;
  std::uint32_t proxy = 0;
  std::uint32_t direct = 0;
  bool operator==(const NetCounts&) const = default;
};

struct ConnectionTable {
  guarded::Guarded<std::map<RowKey, ConnectionRow>> rows;
  // Per connection, reset by every connect run.
  // Connection id to the route the last TUN front snapshot decided (none: no class).
  guarded::Guarded<std::map<std::string, std::optional<RouteClass>>> id_routes;
  // (host, port) to the route the engine's access log last reported.
  guarded::Guarded<std::map<std::pair<std::string, std::uint16_t>, std::optional<RouteClass>>> route_verdicts;
  guarded::Guarded<std::optional<NetCounts>> net_counts;
  // Set once the TUN front's controller delivered a snapshot in this connection.
  std::atomic<bool> tun_front_feeds{false};
};

// "proxy", "direct" or "block".
std::string_view route_name(RouteClass route);

// {"host","port","process","route","count","lastSeen","upload","download"}, compact.
void write_connection_row(json::Writer& out, const ConnectionRow& row);

// Copies of every row, the most recently seen first; rows seen at the same time keep the table's
// order. Empty when the lock is poisoned.
std::vector<ConnectionRow> rows_newest_first(ConnectionTable& table);

// Removes every row; a poisoned table is left as it is.
void clear_rows(ConnectionTable& table);

// Empties the route verdicts; a poisoned map is left as it is.
void clear_route_verdicts(ConnectionTable& table);
// The connect run's reset: front feeds off, no counts, no id routes, no route verdicts.
void reset_for_connect(ConnectionTable& table);

}  // namespace connections
