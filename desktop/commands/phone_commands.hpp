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
runtime::Task<Answer> set_system_bars(Context ctx, std::string color, bool light);
// The JSON text "unsupported": a tile does not exist on the desktop, which is not a failure.
runtime::Task<Answer> phone_add_tile(Context ctx);
// The others answer null.
runtime::Task<Answer> network_status(Context ctx);
runtime::Task<Answer> phone_battery(Context ctx, bool request);
runtime::Task<Answer> phone_always_on(Context ctx, bool open);
runtime::Task<Answer> phone_autostart(Context ctx, bool open);
runtime::Task<Answer> phone_private_dns(Context ctx);
runtime::Task<Answer> phone_step_location(Context ctx, std::int32_t step);
// The synchronous one; does nothing on the desktop either.
Answer phone_open_private_dns(const Context& ctx);

}  // namespace commands
