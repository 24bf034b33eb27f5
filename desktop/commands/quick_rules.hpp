#pragma once
// The command add_route_rule: one click on the site check's offer routes a site through the
// tunnel or around it.
#include <string>

#include "desktop/model/invoke.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/state/command_context.hpp"

namespace commands {

// Puts the reduced `host` into "customProxy" (`target` "proxy") or "customDirect" (`target`
// "direct"), takes every equal entry out of the other list, saves and emits "settings", and
// restarts a running connection when the lists changed. Answers the new settings record. Fails
// with "invalid_rule" (the reduced host as message) when the rule parser refuses it, and with
// "invalid_target" (the target as message) for any other target, both before anything changes;
// and with the settings write's "internal" / "settings lock" or "io".
runtime::Task<invoke::Answer> add_route_rule(state::Context ctx, std::string host, std::string target);

}  // namespace commands
