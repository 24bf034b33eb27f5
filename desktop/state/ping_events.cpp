/*
 * Copies the ping state out under its locks and turns such copies into JSON events. Reading and
 * emitting are separate steps joined by the caller, so no lock taken here is held while an event
 * is sent. A failed emission is returned to the caller.
 */
#include "desktop/state/ping_events.hpp"

#include "core/base/json/json.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/events.hpp"

namespace state {

std::vector<std::string> pinging_ids(AppState& state) {
  std::vector<std::string> ids;
  auto in_flight = state.pings_in_flight.lock();
  if (in_flight.poisoned()) return ids;
  ids.reserve(in_flight->size());
  // The count is left out: an id is listed whatever its number of pings.
  for (const auto& [id, count] : *in_flight) ids.push_back(id);
  return ids;
}

std::map<std::string, std::optional<std::uint32_t>> ping_results_snapshot(const AppState& state) {
  auto results = state.ping_results.read();
  if (results.poisoned()) return {};
  return *results;
}

}  // namespace state

namespace state {

std::expected<void, lib::HandleError> emit_pinging(lib::AppHandle& app, std::vector<std::string> ids) {
  json::Writer out;
  out.begin_array();
  for (const auto& id : ids) out.string(id);
  out.end_array();
  return app.emit(events::kPinging, out.text());
}

void write_ping_table(json::Writer& out, const std::map<std::string, std::optional<std::uint32_t>>& table) {
  out.begin_object();
  // The map iterates in id order, so equal tables give equal text, for example {"a":42,"b":null}
  // when b failed.
  for (const auto& [id, delay] : table) {
    out.key(id);
    if (delay)
      out.unsigned_integer(*delay);
    else
      out.null();
  }
  out.end_object();
}

std::expected<void, lib::HandleError> emit_pings(lib::AppHandle& app,
                                                 const std::map<std::string, std::optional<std::uint32_t>>& results) {
  json::Writer out;
  write_ping_table(out, results);
  return app.emit(events::kPings, out.text());
}

}  // namespace state
