/*
 * Turns records and texts into JSON payloads and passes them to the application handle. The
 * emitters that take a cell fetch the handle first and build no payload without one. The shared
 * pointer they get keeps the handle alive until the emission returns, and they drop its result.
 */
#include "desktop/state/events.hpp"

#include "core/base/json/members.hpp"

namespace events {

void serialize_traffic_rate(json::Writer& out, const TrafficRate& rate) {
  out.begin_object();
  json::json_field_u64(out, "up", rate.up);
  json::json_field_u64(out, "down", rate.down);
  json::json_field_u64(out, "totalUp", rate.totalUp);
  json::json_field_u64(out, "totalDown", rate.totalDown);
  json::json_field_u64(out, "directUp", rate.directUp);
  json::json_field_u64(out, "directDown", rate.directDown);
  out.end_object();
}

void emit_traffic(const TrafficRate& rate, const lib::AppHandleCell& cell) {
  const auto handle = cell.get();
  if (!handle) return;
  json::Writer out;
  serialize_traffic_rate(out, rate);
  (void)handle->emit(events::kTraffic, out.text());
}

}  // namespace events

namespace events {

// The writer adds the quotes and escapes, so `text` is passed raw; text that is already JSON would
// arrive as a string holding that JSON.
std::expected<void, lib::HandleError> emit_text_event(lib::AppHandle& handle, std::string_view event,
                                                      std::string_view text) {
  json::Writer out;
  out.string(text);
  return handle.emit(event, out.text());
}

void emit_toast_key(std::string_view key, std::string_view detail, const lib::AppHandleCell& cell) {
  const auto handle = cell.get();
  if (!handle) return;
  json::Writer out;
  out.begin_array();
  out.string(key);
  out.string(detail);
  out.end_array();
  (void)handle->emit(events::kToastKey, out.text());
}

// `vars` goes in as a JSON value, not as text, so the second element stays an object instead of a
// quoted string.
void emit_toast_vars(std::string_view key, const json::Value& vars, const lib::AppHandleCell& cell) {
  const auto handle = cell.get();
  if (!handle) return;
  json::Writer out;
  out.begin_array();
  out.string(key);
  out.value(vars);
  out.end_array();
  (void)handle->emit(events::kToastVars, out.text());
}

}  // namespace events
