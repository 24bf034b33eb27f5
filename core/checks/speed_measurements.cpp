/*
 * Converts one set of speed measurements to JSON and back. Both directions share the field tables
 * for nested records, while the top-level keys are spelled out once in the writer and once in the
 * reader, so a key added or renamed on one side must change on the other.
 */
#include "core/checks/speed_measurements.hpp"

#include <utility>

namespace speedtest {
namespace {

// The caller has already written the key, so an absent value still has to produce something: null,
// which the matching optional reader accepts.
template <class R, std::size_t N>
void write_optional(json::Writer& w, const fields::Table<R, N>& table, const std::optional<R>& value) {
  if (value)
    fields::write(w, table, *value);
  else
    w.null();
}

// The returned reader keeps a reference to the table, so the table must outlive it. The tables
// passed here are namespace-scope constants and do.
template <class R, std::size_t N>
auto optional_reader(const fields::Table<R, N>& table) {
  return [&table](json::Reader in) -> json::Result<std::optional<R>> {
    return in.read_optional([&table](json::Reader value) { return fields::read(value, table); });
  };
}

}  // namespace

void write_measurements(json::Writer& w, const SpeedMeasurements& m) {
  w.begin_object();
  w.key("connected");
  w.boolean(m.connected);
  w.key("tun");
  w.boolean(m.tun);
  w.key("nodeName");
  fields::detail::write_value(w, m.nodeName);
  w.key("gateway");
  fields::detail::write_value(w, m.gateway);
  w.key("local");
  write_optional(w, kPingStatsFields, m.local);
  w.key("internet");
  w.begin_array();
  // Hosts keep their order, and having none gives an empty array, not null.
  for (const HostStats& h : m.internet) fields::write(w, kHostStatsFields, h);
  w.end_array();
  w.key("server");
  write_optional(w, kPingStatsFields, m.server);
  w.key("dnsDirect");
  fields::write(w, kDnsSampleFields, m.dnsDirect);
  w.key("dnsSystem");
  fields::write(w, kDnsSampleFields, m.dnsSystem);
  w.key("tunnel");
  write_optional(w, kPingStatsFields, m.tunnel);
  w.key("downloadDirect");
  // The table has no row for `url`, so that field is lost on a round trip, and a sample that had
  // one no longer compares equal after reading back.
  fields::write(w, kDownloadSampleFields, m.downloadDirect);
  w.key("downloadVpn");
  write_optional(w, kDownloadSampleFields, m.downloadVpn);
  w.key("tcpWindow");
  fields::detail::write_value(w, m.tcpWindow);
  w.end_object();
}

std::string measurements_json(const SpeedMeasurements& m) {
  json::Writer w;
  write_measurements(w, m);
  return w.take();
}

// Fills a local record field by field. A key whose value may be absent is still required, with
// null standing for absence, so leaving it out is an error.
json::Result<SpeedMeasurements> read_measurements(json::Reader in) {
  SpeedMeasurements m;
  // Counterpart of optional_reader for records that must be present. It also captures its table by
  // reference.
  const auto record = [](const auto& table) {
    return [&table](json::Reader value) { return fields::read(value, table); };
  };
  const auto window = [](json::Reader value) -> json::Result<std::optional<TcpWindow>> {
    return value.read_optional(enums::read<TcpWindow>);
  };
  auto done =
      in.read_struct("SpeedMeasurements",
                     {
                         json::required("connected", m.connected),
                         json::required("tun", m.tun),
                         json::required("nodeName", m.nodeName),
                         json::required("gateway", m.gateway),
                         json::required("local", m.local, optional_reader(kPingStatsFields)),
                         json::required("internet", m.internet,
                                        [&](json::Reader value) { return value.read_list(record(kHostStatsFields)); }),
                         json::required("server", m.server, optional_reader(kPingStatsFields)),
                         json::required("dnsDirect", m.dnsDirect, record(kDnsSampleFields)),
                         json::required("dnsSystem", m.dnsSystem, record(kDnsSampleFields)),
                         json::required("tunnel", m.tunnel, optional_reader(kPingStatsFields)),
                         json::required("downloadDirect", m.downloadDirect, record(kDownloadSampleFields)),
                         json::required("downloadVpn", m.downloadVpn, optional_reader(kDownloadSampleFields)),
                         json::required("tcpWindow", m.tcpWindow, window),
                     });
  // The outcome of the read and the filled record go in together, so the caller gets either the
  // measurements or the reader's error.
  return json::finish(std::move(done), std::move(m));
}

}  // namespace speedtest
