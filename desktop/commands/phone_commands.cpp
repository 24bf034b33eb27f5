#include "desktop/commands/phone_commands.hpp"

#include <algorithm>

#include "desktop/model/command_error.hpp"

namespace commands {

bool is_bar_color(std::string_view color) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  return color.size() == 7 && color[0] == '#' && std::all_of(color.begin() + 1, color.end(), hex);
}

runtime::Task<Answer> set_system_bars(Context, std::string color, bool) {
  if (!is_bar_color(color))
    co_return std::unexpected(serialize_command_error(error_from_texts("internal", "bad color")));
  co_return "null";
}

runtime::Task<Answer> phone_add_tile(Context) { co_return R"("unsupported")"; }

runtime::Task<Answer> network_status(Context) { co_return "null"; }

runtime::Task<Answer> phone_battery(Context, bool) { co_return "null"; }

runtime::Task<Answer> phone_always_on(Context, bool) { co_return "null"; }

runtime::Task<Answer> phone_autostart(Context, bool) { co_return "null"; }

runtime::Task<Answer> phone_private_dns(Context) { co_return "null"; }

runtime::Task<Answer> phone_step_location(Context, std::int32_t) { co_return "null"; }

Answer phone_open_private_dns(const Context&) { return "null"; }

}  // namespace commands
