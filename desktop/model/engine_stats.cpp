/*
 * Turns the traffic answers of running engines into records, prints those records back as JSON,
 * and divides a controller's byte totals between proxy and direct. Reading goes through nested
 * field readers, one per record, and an error in an inner one fails the whole document. The split
 * works across calls: each snapshot is compared with the counters and grand totals kept in the
 * caller's ClashSplit, which is then updated for the next one. Snapshots must therefore be passed
 * in the order they were taken, with one ClashSplit per controller.
 */
#include "desktop/model/engine_stats.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/base/json/reader.hpp"

namespace engine_stats {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A hostile controller's counters must never wrap a sum back to something small.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

// Records are objects with named keys here; the reader's array form of a record is refused.
json::Status read_object_struct(json::Reader in, std::string_view name, std::initializer_list<json::Field> fields) {
  if (in.kind() == json::Kind::array) return std::unexpected(in.invalid_type(fmt::format("struct {}", name)));
  return in.read_struct(name, fields);
}

json::Result<XrayCounter> read_xray_counter(json::Reader in) {
  XrayCounter c;
  auto done = read_object_struct(in, "XrayCounter",
                                 {json::with_default("uplink", c.uplink), json::with_default("downlink", c.downlink)});
  return json::finish(std::move(done), c);
}

json::Result<XrayStats> read_xray_stats(json::Reader in) {
  XrayStats s;
  auto done = read_object_struct(in, "XrayStats", {json::with_default("outbound", s.outbound, [](json::Reader map) {
                                   // A tag given twice fails the read, so one counter can't
                                   // silently replace the other.
                                   return map.read_map(read_xray_counter, json::Reader::RepeatedKeys::refuse);
                                 })});
  return json::finish(std::move(done), std::move(s));
}

json::Result<XrayVars> read_xray_vars(json::Reader in) {
  XrayVars v;
  // The only required key here: a document without "stats" is an error, while an empty "stats"
  // object gives an empty outbound map.
  auto done = read_object_struct(in, "XrayVars", {json::required("stats", v.stats, read_xray_stats)});
  return json::finish(std::move(done), std::move(v));
}

// Digits with at most one leading "+", fitting 16 bits; anything else is no port.
std::uint16_t port_from_text(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // At most five digits keeps the value at 99999 or less, so the 32-bit sum below can't overflow
  // before the final range test. "+443" gives 443, "65536" gives 0.
  if (text.empty() || text.size() > 5) return 0;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value <= 0xFFFF ? static_cast<std::uint16_t>(value) : 0;
}

// A port as a number or a string: out of range or not a port gives 0; a fraction, a flag, an
// array or an object is unreadable.
json::Result<std::uint16_t> read_lenient_port(json::Reader in) {
  switch (in.kind()) {
    case json::Kind::unsigned_integer: {
      auto v = in.read_u64();
      if (!v) return std::unexpected(std::move(v).error());
      // An out-of-range port such as 70000 becomes 0 instead of an error, so one odd connection
      // doesn't cost the whole snapshot.
      return *v <= 0xFFFF ? static_cast<std::uint16_t>(*v) : std::uint16_t{0};
    }
    case json::Kind::negative_integer: {
      // The number is read although its value is dropped, so that a failure to read it is still
      // reported.
      auto v = in.read_i64();
      if (!v) return std::unexpected(std::move(v).error());
      return std::uint16_t{0};
    }
    case json::Kind::string: {
      auto s = in.read_string();
      if (!s) return std::unexpected(std::move(s).error());
      return port_from_text(*s);
    }
    case json::Kind::null:
      if (in.is_null()) return std::uint16_t{0};
      break;  // cut short: the typed read below reports the syntax error
    case json::Kind::floating:
      // Reading first lets a malformed number report its own error; a well-formed fraction then
      // gets the type error.
      if (auto v = in.read_f64(); !v) return std::unexpected(std::move(v).error());
      return std::unexpected(in.invalid_type("port as a number or a string"));
    default: return std::unexpected(in.invalid_type("port as a number or a string"));
  }
  // Reached only when the value began like null but is_null() said no. The last return covers a
  // read that succeeds all the same, so this path never yields a port.
  auto v = in.read_u64();
  if (!v) return std::unexpected(std::move(v).error());
  return std::unexpected(in.invalid_type("port as a number or a string"));
}

json::Result<ClashMeta> read_clash_meta(json::Reader in) {
  ClashMeta m;
  auto done = read_object_struct(in, "ClashMeta",
                                 {json::with_default("network", m.network), json::with_default("host", m.host),
                                  json::with_default("destinationIP", m.destinationIP),
                                  json::with_default("destinationPort", m.destinationPort, read_lenient_port),
                                  json::with_default("processPath", m.processPath)});
  return json::finish(std::move(done), std::move(m));
}

json::Result<ClashConn> read_clash_conn(json::Reader in) {
  ClashConn c;
  auto done = read_object_struct(in, "ClashConn",
                                 {json::with_default("id", c.id), json::with_default("upload", c.upload),
                                  json::with_default("download", c.download), json::with_default("chains", c.chains),
                                  json::with_default("metadata", c.metadata, read_clash_meta)});
  return json::finish(std::move(done), std::move(c));
}

json::Result<ClashSnapshot> read_clash_snapshot(json::Reader in) {
  ClashSnapshot s;
  auto done = read_object_struct(
      in, "ClashSnapshot",
      {json::with_default("uploadTotal", s.uploadTotal), json::with_default("downloadTotal", s.downloadTotal),
       json::with_default("connections", s.connections,
                          [](json::Reader list) { return list.read_list(read_clash_conn); })});
  return json::finish(std::move(done), std::move(s));
}

// A missing total is written as null, because 0 would read as a real total.
void write_optional_u64(json::Writer& out, std::string_view key, const std::optional<std::uint64_t>& value) {
  out.key(key);
  if (value)
    out.unsigned_integer(*value);
  else
    out.null();
}

}  // namespace

json::Result<XrayVars> parse_xray_vars(std::string_view body) { return json::read(body, read_xray_vars); }

json::Result<ClashSnapshot> parse_clash_snapshot(std::string_view body) {
  return json::read(body, read_clash_snapshot);
}

void write_xray_vars(json::Writer& out, const XrayVars& vars) {
  out.begin_object();
  out.key("stats");
  out.begin_object();
  out.key("outbound");
  out.begin_object();
  for (const auto& [tag, counter] : vars.stats.outbound) {
    out.key(tag);
    out.begin_object();
    out.key("uplink");
    out.unsigned_integer(counter.uplink);
    out.key("downlink");
    out.unsigned_integer(counter.downlink);
    out.end_object();
  }
  out.end_object();
  out.end_object();
  out.end_object();
}

// The keys match those read_clash_snapshot looks for, so a change to one needs the other. The port
// is printed as a number even when it arrived as a string.
void write_clash_snapshot(json::Writer& out, const ClashSnapshot& snapshot) {
  out.begin_object();
  write_optional_u64(out, "uploadTotal", snapshot.uploadTotal);
  write_optional_u64(out, "downloadTotal", snapshot.downloadTotal);
  out.key("connections");
  out.begin_array();
  for (const ClashConn& c : snapshot.connections) {
    out.begin_object();
    out.key("id");
    out.string(c.id);
    out.key("upload");
    out.unsigned_integer(c.upload);
    out.key("download");
    out.unsigned_integer(c.download);
    out.key("chains");
    out.begin_array();
    for (const std::string& chain : c.chains) out.string(chain);
    out.end_array();
    out.key("metadata");
    out.begin_object();
    out.key("network");
    out.string(c.metadata.network);
    out.key("host");
    out.string(c.metadata.host);
    out.key("destinationIP");
    out.string(c.metadata.destinationIP);
    out.key("destinationPort");
    out.unsigned_integer(c.metadata.destinationPort);
    out.key("processPath");
    if (c.metadata.processPath)
      out.string(*c.metadata.processPath);
    else
      out.null();
    out.end_object();
    out.end_object();
  }
  out.end_array();
  out.end_object();
}

bool split_clash_totals(ClashSplit& split, const ClashSnapshot& snapshot, const ProxyRule& is_proxy) {
  // Tested before anything is touched, which is what leaves the split unchanged on false.
  if (!snapshot.uploadTotal || !snapshot.downloadTotal) return false;
  std::map<std::string, ConnCounters> fresh;
  UpDown moved, moved_proxy;  // what the listed connections grew by, all and proxy only
  for (const ClashConn& c : snapshot.connections) {
    const bool proxy = is_proxy(c);
    // A connection without an id can't be matched between snapshots, and a repeated id counts
    // once, by its first entry. Bytes skipped here still show in the grand totals and are shared
    // out below.
    if (c.id.empty() || fresh.contains(c.id)) continue;
    // A connection not seen before has moved all its bytes since the last snapshot, so its deltas
    // start as its full counters.
    ConnCounters counters{
        .upload = c.upload, .download = c.download, .deltaUp = c.upload, .deltaDown = c.download, .proxy = proxy};
    if (auto before = split.counters.extract(c.id)) {
      const ConnCounters& old = before.mapped();
      // A connection counter that went down adds nothing, which also avoids unsigned wraparound.
      counters.deltaUp = c.upload >= old.upload ? c.upload - old.upload : 0;
      counters.deltaDown = c.download >= old.download ? c.download - old.download : 0;
    }
    moved.up = add_saturating(moved.up, counters.deltaUp);
    moved.down = add_saturating(moved.down, counters.deltaDown);
    if (proxy) {
      moved_proxy.up = add_saturating(moved_proxy.up, counters.deltaUp);
      moved_proxy.down = add_saturating(moved_proxy.down, counters.deltaDown);
    }
    fresh.emplace(c.id, counters);
  }
  // Ids no longer listed are forgotten here, so one that comes back counts as new.
  split.counters = std::move(fresh);

  // Books one direction. Say the total goes from 1000 to 1600 while listed connections moved 400,
  // of which 300 by proxy: delta is 600, rest is 200, share is 200 * 300 / 400 = 150, so the proxy
  // total grows by 450 and direct by 150.
  auto account = [](std::uint64_t current, std::uint64_t previous, std::uint64_t listed, std::uint64_t listed_proxy,
                    std::uint64_t& total, std::uint64_t& proxy_total) {
    // A grand total below the last one is taken as a count begun again from zero: after 5000, a
    // reading of 300 adds 300.
    const std::uint64_t delta = current >= previous ? current - previous : current;
    total = add_saturating(total, delta);
    // The bytes of connections that closed since the last snapshot, shared as this snapshot's
    // movers were; all proxy when nothing listed moved.
    const std::uint64_t rest = delta > listed ? delta - listed : 0;
    // With nothing listed moving, the ratio becomes 1/1, which also keeps the division below from
    // dividing by zero.
    const std::uint64_t numerator = listed == 0 ? 1 : listed_proxy;
    const std::uint64_t denominator = listed == 0 ? 1 : listed;
    // The product of two 64-bit values needs 128 bits. The result fits 64 again, because
    // listed_proxy is never above listed and the share so never exceeds rest.
    const auto share = static_cast<std::uint64_t>(static_cast<unsigned __int128>(rest) * numerator / denominator);
    // Listed connections can move more than the grand total did; the cap then keeps proxy within
    // total, so direct() can't wrap below zero.
    proxy_total = std::min(total, add_saturating(add_saturating(proxy_total, listed_proxy), share));
  };
  // Runs after the loop, since it needs the finished sums. On a fresh split the previous totals
  // are 0, so the first snapshot counts in full.
  account(*snapshot.uploadTotal, split.previous.up, moved.up, moved_proxy.up, split.total.up, split.proxyTotal.up);
  account(*snapshot.downloadTotal, split.previous.down, moved.down, moved_proxy.down, split.total.down,
          split.proxyTotal.down);
  // Must follow both account calls, which still compare against the old totals.
  split.previous = {*snapshot.uploadTotal, *snapshot.downloadTotal};
  return true;
}

}  // namespace engine_stats
