#pragma once
// The installation of the update a check verified: the package through each route in turn with
// progress events, the resume marker, the disconnect, the release notes for the next start, then
// the installer and the restart; or, when the installer fails, the connection back.
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "desktop/model/command_error.hpp"
#include "desktop/model/invoke.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/state/command_context.hpp"
#include "desktop/updater/update_check.hpp"

namespace updater {

// Bytes between two progress events.
inline constexpr std::uint64_t kProgressStep = 262144;

// The pending route first, then each current route that differs from it.
std::vector<Route> install_routes(const Route& pending, const std::vector<Route>& current);

// Emits "update-progress" {"downloaded":…,"total":…|null}; a failure to emit is ignored.
void emit_update_progress(lib::AppHandle& app, std::uint64_t downloaded, std::optional<std::uint64_t> total);

// Success restarts the program (the restart is requested before this returns).
runtime::Task<std::expected<void, command_error::CommandError>> install_update_with(UpdaterEnv env);

}  // namespace updater

namespace updater {

// The command install_update: null once the restart is requested (the program is ending), or the
// failure.
runtime::Task<invoke::Answer> install_update(state::Context ctx);

}  // namespace updater
