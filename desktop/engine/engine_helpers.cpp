/*
 * Gives the engine start its small shared steps: credentials drawn from libsodium's random source,
 * the reading of a failed start's text, configuration text, and what the user is shown about
 * fallbacks and retries. The credential and text functions work from their arguments alone. The
 * notice and status functions change the shared AppState and report through the caller's app
 * handle cell.
 */
#include "desktop/engine/engine_helpers.hpp"

#include <sodium.h>

#include <vector>

#include "core/base/codec.hpp"

#include "desktop/engine/engine_process.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/events.hpp"
#include "desktop/state/status_events.hpp"

namespace engine {

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  return codec::hex_lower(raw);
}

// The sizes are in bytes and each byte gives two digits, so 8 and 16 bytes become the 16-digit
// user and the 32-digit password.
std::optional<options::LocalAuth> local_credentials(bool wanted) {
  if (!wanted) return std::nullopt;
  return options::LocalAuth{random_hex(8), random_hex(16)};
}

std::optional<options::LocalAuth> lan_inbound_auth(const settings::Settings& settings) {
  if (!settings.allowLan || !settings.lanPassword || settings.lanPassword->empty()) return std::nullopt;
  return options::LocalAuth{"q58", *settings.lanPassword};
}

// Port phrases are tested before configuration phrases, so a text holding both, such as "invalid
// ... address already in use", counts as a port problem and gives false. Text matching neither
// list gives false too. Only ASCII letters are folded, which is enough because the phrases are
// lower-case ASCII.
bool classify_xray_start_error(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
  for (std::string_view port :
       {"failed to listen", "bind:", "address already in use", "only one usage of each socket address"})
    if (has(port)) return false;
  for (std::string_view config :
       {"failed to load config", "infra/conf", "failed to build", "failed to parse", "unknown field", "invalid"})
    if (has(config)) return true;
  return false;
}

command_error::CommandError with_engine_message(const state::AppState& state, command_error::CommandError error) {
  // A start given up for the stop signal says only that.
  if (error.message.empty() && error.code != command_error::Code::cancelled) error.message = recent_engine_lines(state);
  return error;
}

std::string config_text(const json::Value& config) { return json::write_compact(config); }

// The lock ends with the inner block, so the toast goes out without it. The same key with another
// detail, "k|a" and then "k|b", is a new entry and is shown again.
void fallback_notice_once(state::AppState& state, std::string_view key, std::string_view detail,
                          std::string_view parameter, const lib::AppHandleCell& cell) {
  const std::string entry = std::string(key) + "|" + std::string(detail);
  bool fresh = true;
  {
    auto shown = state.shown_fallback_notices.lock();
    if (!shown.poisoned()) fresh = shown->insert(entry).second;
  }
  if (fresh) events::emit_toast_key(key, parameter, cell);
}

void publish_recovering(state::AppState& state, const lib::AppHandleCell& cell) {
  state::update_status(
      state,
      [](connection_status::ConnectionStatus& s) {
        // Clearing the start time and error keeps a retry from showing values left by the failed
        // attempt.
        s.status = connection_status::ConnectionState::connecting;
        s.recovering = true;
        s.since.reset();
        s.error.reset();
      },
      cell);
}

}  // namespace engine
