/*
 * Converts a proxy marker to JSON text and back. A marker holds a server and a pid and may carry a
 * snapshot under "previous". Writer and reader use the same keys, and both record readers insist
 * on an object before the struct reader runs. Errors travel as results between the inner functions
 * and become an empty optional at the public one.
 */
#include "core/model/proxy_marker.hpp"

#include "core/base/json/json.hpp"
#include "core/base/json/members.hpp"
#include "core/base/json/reader.hpp"

namespace model {

namespace {

void write_snapshot(json::Writer& w, const ProxySnapshot& s) {
  w.begin_object();
  json::json_field_u64(w, "flags", s.flags);
  json::json_field_opt_string(w, "server", s.server);
  json::json_field_opt_string(w, "bypass", s.bypass);
  json::json_field_opt_string(w, "autoconfigUrl", s.autoconfigUrl);
  // These two keys are left out when unset, and read_snapshot takes them as optional, so a
  // snapshot without them still reads back.
  if (s.https) json::json_field_str(w, "https", *s.https);
  if (s.kind) json::json_field_u64(w, "kind", *s.kind);
  w.end_object();
}

// The marker is one object: a record written as an array, which the struct reader would take,
// is refused here.
json::Status expect_object(json::Reader in, std::string_view name) {
  if (in.kind() == json::Kind::object) return {};
  return std::unexpected(in.invalid_type("struct " + std::string(name)));
}

json::Result<ProxySnapshot> read_snapshot(json::Reader in) {
  if (auto ok = expect_object(in, "ProxySnapshot"); !ok) return std::unexpected(ok.error());
  ProxySnapshot s;
  auto done = in.read_struct("ProxySnapshot", {
                                                  json::required("flags", s.flags),
                                                  json::optional("server", s.server),
                                                  json::optional("bypass", s.bypass),
                                                  json::optional("autoconfigUrl", s.autoconfigUrl),
                                                  json::optional("https", s.https),
                                                  json::optional("kind", s.kind),
                                              });
  if (!done) return std::unexpected(std::move(done).error());
  return s;
}

json::Result<ProxyMarker> read_marker(json::Reader in) {
  if (auto ok = expect_object(in, "ProxyMarker"); !ok) return std::unexpected(ok.error());
  ProxyMarker m;
  // A marker needs server and pid. The snapshot goes through read_optional so that the null
  // written for a missing one reads back as none.
  auto done = in.read_struct(
      "ProxyMarker",
      {
          json::required("server", m.server),
          json::required("pid", m.pid),
          json::optional("started", m.started),
          json::optional("previous", m.previous, [](json::Reader v) { return v.read_optional(read_snapshot); }),
      });
  if (!done) return std::unexpected(std::move(done).error());
  return m;
}

}  // namespace

std::string write_proxy_marker(const ProxyMarker& marker) {
  json::Writer w;
  w.begin_object();
  json::json_field_str(w, "server", marker.server);
  json::json_field_u64(w, "pid", marker.pid);
  json::json_field_opt_u64(w, "started", marker.started);
  w.key("previous");
  // The key is already written, so a value must follow in both branches; without the null the
  // object would be malformed.
  if (marker.previous) {
    write_snapshot(w, *marker.previous);
  } else {
    w.null();
  }
  w.end_object();
  return w.take();
}

std::optional<ProxyMarker> read_proxy_marker(std::string_view text) {
  // Bad syntax and a missing required key end alike: no marker, and the reason is dropped.
  auto marker = json::read(text, read_marker);
  if (!marker) return std::nullopt;
  return std::move(*marker);
}

}  // namespace model
