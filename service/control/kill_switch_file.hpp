#pragma once
// killswitch.json: the options of the last kill_switch request, kept in the run folder so that a
// restarted service (or, in strict mode, a rebooted machine) is protected again before the
// client reconnects. The filters themselves die with the service's filter-engine session.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/base/json/reader.hpp"
#include "service/state/service_state.hpp"

namespace svc_control {

inline constexpr std::string_view kKillSwitchFile = "killswitch.json";
inline constexpr std::string_view kKillSwitchTempFile = "killswitch.json.tmp";
inline constexpr std::size_t kMaxSavedLanVpns = 8;

// Compact, keys in declared order (the one service file that is not in byte order).
std::string write_saved_kill_switch(const svc_state::SavedKillSwitch& saved);
// Strict: a repeated key, a missing required key, a wrong type, an allowDns text that is not an
// address or anything but white space after the object fails. Unknown keys are skipped; an
// absent tick is 0.
json::Result<svc_state::SavedKillSwitch> read_saved_kill_switch(std::string_view text);

// A record read from disk as the service may apply it: a clientExe outside the install folder
// becomes none, an allowDns the request check refuses becomes empty, lanVpns keeps the first
// eight known kind names.
svc_state::SavedKillSwitch clean_saved_kill_switch(const svc_state::SavedKillSwitch& saved,
                                                   const svc_state::ServicePaths& paths);

// Secures the run folder and its parent; logs and answers false when that fails, and the file is
// then neither read nor written.
bool kill_switch_dir_trusted(svc_state::ServiceState& state);

// Writes the record through a flushed temporary file renamed over the old one, or with nothing
// deletes the file. Failures are logged only. Called with the kill-switch lock held.
void save_kill_switch(svc_state::ServiceState& state, const std::optional<svc_state::SavedKillSwitch>& saved);

// The file's text, read only when it is a plain file of our own; the run folder's trust is the
// caller's to check first.
std::expected<std::string, std::error_code> read_kill_switch_file(svc_state::ServiceState& state);

// Deletes the file; failures are logged only.
void delete_kill_switch_file(svc_state::ServiceState& state);

}  // namespace svc_control
