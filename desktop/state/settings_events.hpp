#pragma once
// The "settings" event and the record as a command's answer. Every sender writes the record with
// the settings writer; only publish_settings drops its own failure.
#include <expected>
#include <string>

#include "desktop/model/settings.hpp"
#include "desktop/state/lib.hpp"

namespace state {

// Through the command's own handle; the emission's error is returned.
std::expected<void, lib::HandleError> emit_settings(lib::AppHandle& handle, const settings::Settings& record);

// The compact record, for answers such as toggle_favorite's.
std::string settings_to_json(settings::Settings record);

}  // namespace state

namespace state {

// As commands::emit_settings, for a record the caller hands over.
std::expected<void, lib::HandleError> emit_settings_record(lib::AppHandle& handle, settings::Settings record);

// Through the handle stored at set-up; before set-up nothing is sent.
void publish_settings(settings::Settings record, const lib::AppHandleCell& cell);

}  // namespace state
