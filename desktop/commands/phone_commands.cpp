/*
 * Answers the phone layout's commands with constants, so a caller gets a reply without a device
 * feature behind it. Only the bar colour is checked, and it alone can produce an error.
 */
#include "desktop/commands/phone_commands.hpp"

#include <algorithm>

#include "desktop/model/command_error.hpp"

namespace commands {

bool is_bar_color(std::string_view color) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  // The size test comes first and guards the access to the first character. "#1a2B3c" passes,
  // while "#fff" fails on its length of 4.
  return color.size() == 7 && color[0] == '#' && std::all_of(color.begin() + 1, color.end(), hex);
}

runtime::Task<invoke::Answer> set_system_bars(state::Context, std::string color, bool) {
  if (!is_bar_color(color))
    co_return std::unexpected(
        serialize_command_error(command_error::error_from_texts(command_error::Code::internal, "bad color")));
  co_return "null";
}

// The inner quotes belong to the answer, which must be a JSON string.
runtime::Task<invoke::Answer> phone_add_tile(state::Context) { co_return R"("unsupported")"; }

runtime::Task<invoke::Answer> network_status(state::Context) { co_return "null"; }

runtime::Task<invoke::Answer> phone_battery(state::Context, bool) { co_return "null"; }

runtime::Task<invoke::Answer> phone_always_on(state::Context, bool) { co_return "null"; }

runtime::Task<invoke::Answer> phone_autostart(state::Context, bool) { co_return "null"; }

runtime::Task<invoke::Answer> phone_private_dns(state::Context) { co_return "null"; }

runtime::Task<invoke::Answer> phone_step_location(state::Context, std::int32_t) { co_return "null"; }

invoke::Answer phone_open_private_dns(const state::Context&) { return "null"; }

}  // namespace commands
