#pragma once
// Commands the interface's phone layout calls. The desktop registers them so that every call
// finds its command, and gives each a fixed answer without touching any state.
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/model/invoke.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/state/command_context.hpp"

namespace commands {

// "#" followed by exactly six hexadecimal digits of either case.
bool is_bar_color(std::string_view color);

// null for a valid colour (nothing to change on the desktop); otherwise "internal" "bad color".
runtime::Task<invoke::Answer> set_system_bars(state::Context ctx, std::string color, bool light);
// The JSON text "unsupported": a tile does not exist on the desktop, which is not a failure.
runtime::Task<invoke::Answer> phone_add_tile(state::Context ctx);
// The others answer null.
runtime::Task<invoke::Answer> network_status(state::Context ctx);
runtime::Task<invoke::Answer> phone_battery(state::Context ctx, bool request);
runtime::Task<invoke::Answer> phone_always_on(state::Context ctx, bool open);
runtime::Task<invoke::Answer> phone_autostart(state::Context ctx, bool open);
runtime::Task<invoke::Answer> phone_private_dns(state::Context ctx);
runtime::Task<invoke::Answer> phone_step_location(state::Context ctx, std::int32_t step);
// The synchronous one; does nothing on the desktop either.
invoke::Answer phone_open_private_dns(const state::Context& ctx);

}  // namespace commands
