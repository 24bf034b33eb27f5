#pragma once
// pick_direct_dns: the first DNS server that answers without the tunnel (the current direct
// server first, then the direct presets) becomes the settings' direct server.
#include "desktop/model/invoke.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/state/command_context.hpp"

namespace commands {

// Answers the stored text and publishes "settings"; "dns_none_working" (empty message) when no
// candidate answers, nothing stored; "internal" "settings lock" or "io" with the writer's text
// from the settings write.
runtime::Task<invoke::Answer> pick_direct_dns(state::Context ctx);

}  // namespace commands
