#pragma once
// The command relaunch_as_admin: starts this program again through the elevation prompt, telling
// the new instance to take over from this one (and to connect, when asked), then disconnects and
// exits.
#include <cstdint>
#include <string>

#include "desktop/model/invoke.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/state/command_context.hpp"

namespace relaunch {

// "--relaunch-from=<pid>", followed by " --connect" when `connect_after` is set.
std::string relaunch_parameters(std::uint32_t pid, bool connect_after);

}  // namespace relaunch

namespace commands {

// Null once the elevated instance has started and this one is on its way out. Failures:
// elevation_other_user (the token is not a limited administrator's; no prompt), elevation_cancelled
// (the prompt was declined or the start failed), io (the executable's path is unknown; the
// system's text as message).
runtime::Task<Answer> relaunch_as_admin(Context ctx, bool connect_after);

}  // namespace commands
