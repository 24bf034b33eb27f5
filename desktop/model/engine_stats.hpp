#pragma once
// What the running engines answer about traffic: xray's metrics document and the /connections
// snapshot of a Clash-compatible controller, read strictly; and the split of a controller's grand
// totals into proxy and direct bytes.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/json.hpp"

namespace engine_stats {

struct XrayCounter {
  std::uint64_t uplink = 0;
  std::uint64_t downlink = 0;
  bool operator==(const XrayCounter&) const = default;
};

struct XrayStats {
  std::map<std::string, XrayCounter> outbound;  // by outbound tag
  bool operator==(const XrayStats&) const = default;
};

struct XrayVars {
  XrayStats stats;
  bool operator==(const XrayVars&) const = default;
};

struct ClashMeta {
  std::string network;
  std::string host;
  std::string destinationIP;
  std::uint16_t destinationPort = 0;
  std::optional<std::string> processPath;
  bool operator==(const ClashMeta&) const = default;
};

struct ClashConn {
  std::string id;
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::vector<std::string> chains;  // the last one carried the connection
  ClashMeta metadata;
  bool operator==(const ClashConn&) const = default;
};

struct ClashSnapshot {
  std::optional<std::uint64_t> uploadTotal;
  std::optional<std::uint64_t> downloadTotal;
  std::vector<ClashConn> connections;
  bool operator==(const ClashSnapshot&) const = default;
};

// Keys not listed are skipped; a repeated key, a counter that is not an unsigned 64-bit integer,
// a text that is not a string, or anything after the value but white space fails the read.
json::Result<XrayVars> parse_xray_vars(std::string_view body);
json::Result<ClashSnapshot> parse_clash_snapshot(std::string_view body);

// The records as the q58-core tool prints them, compact.
void write_xray_vars(json::Writer& out, const XrayVars& vars);
void write_clash_snapshot(json::Writer& out, const ClashSnapshot& snapshot);

struct ConnCounters {
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::uint64_t deltaUp = 0;
  std::uint64_t deltaDown = 0;
  bool proxy = false;
  bool operator==(const ConnCounters&) const = default;
};

struct UpDown {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  bool operator==(const UpDown&) const = default;
};

// One controller's running totals, kept by the poller that reads it.
struct ClashSplit {
  std::map<std::string, ConnCounters> counters;  // the previous snapshot's connections by id
  UpDown previous;                               // grand totals of the last snapshot that had both
  UpDown total;
  UpDown proxyTotal;  // never above `total`
  UpDown direct() const { return {total.up - proxyTotal.up, total.down - proxyTotal.down}; }
};

// Whether a connection counts as proxy traffic; each controller has its own rule.
using ProxyRule = std::function<bool(const ClashConn&)>;

// Adds the snapshot's growth to `split`: listed connections by their own deltas, the bytes of
// connections no longer listed in the share of this snapshot's movers. Sums saturate at 2^64-1.
// False, and nothing changed, when the snapshot lacks either grand total.
bool split_clash_totals(ClashSplit& split, const ClashSnapshot& snapshot, const ProxyRule& is_proxy);

}  // namespace engine_stats
