#pragma once
// Small operations the engine start procedures share: random credentials, the LAN account,
// reading an engine's start failure, messages from its output, the configuration text and the
// fallback notices shown once.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json/json.hpp"
#include "core/model/options.hpp"
#include "desktop/model/command_error.hpp"
#include "desktop/model/settings.hpp"
#include "desktop/state/lib.hpp"

namespace state {
struct AppState;
}

namespace engine {

// `bytes` bytes of the system's random source as 2 * bytes lower-case hexadecimal digits.
std::string random_hex(std::size_t bytes);
// When wanted: a user of 16 and a password of 32 random hexadecimal digits.
std::optional<options::LocalAuth> local_credentials(bool wanted);
// "q58" and the LAN password, only with allowLan on and a non-empty password.
std::optional<options::LocalAuth> lan_inbound_auth(const settings::Settings& settings);
// True when xray failed on its configuration rather than on a busy port.
bool classify_xray_start_error(std::string_view text);
// An empty message becomes the engine's recent output of this run; code and hint stay. "cancelled"
// passes unchanged.
command_error::CommandError with_engine_message(const state::AppState& state, command_error::CommandError error);
// The configuration as compact JSON text.
std::string config_text(const json::Value& config);
// Emits the toast key with its parameter through `cell` the first time "<key>|<detail>" is seen
// in this run (always when the set of shown notices is poisoned).
void fallback_notice_once(state::AppState& state, std::string_view key, std::string_view detail,
                          std::string_view parameter, const lib::AppHandleCell& cell);

// "connecting" again while the same location is retried: recovering, no start time, no error.
void publish_recovering(state::AppState& state, const lib::AppHandleCell& cell);

}  // namespace engine
