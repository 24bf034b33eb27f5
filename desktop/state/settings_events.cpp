/*
 * Turns a settings record into JSON with one shared writer, then returns the text or sends it as
 * the "settings" event, through a handle the caller passes or the one found in a cell.
 */
#include "desktop/state/settings_events.hpp"

#include <utility>

namespace state {

std::expected<void, lib::HandleError> emit_settings(lib::AppHandle& handle, const settings::Settings& record) {
  std::string payload;
  settings::write_settings_json(record, payload);
  return handle.emit("settings", payload);
}

std::string settings_to_json(settings::Settings record) {
  std::string text;
  settings::write_settings_json(record, text);
  return text;
}

}  // namespace state

namespace state {

std::expected<void, lib::HandleError> emit_settings_record(lib::AppHandle& handle, settings::Settings record) {
  return state::emit_settings(handle, record);
}

void publish_settings(settings::Settings record, const lib::AppHandleCell& cell) {
  // An empty cell skips the serialization too.
  if (auto handle = cell.get()) (void)state::emit_settings(*handle, record);
}

}  // namespace state
