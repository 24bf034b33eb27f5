#include "desktop/model/settings_fields.hpp"

namespace settings {

json::Result<std::vector<LanVpnKind>> read_kill_switch_exceptions(json::Reader in) {
  std::vector<LanVpnKind> kinds;
  const auto names = enum_names<LanVpnKind>();
  auto done = in.for_each_element([&](json::Reader element) -> json::Status {
    // Anything but a known name is dropped: a newer version's kind must not reset the settings.
    if (element.kind() != json::Kind::string) return element.skip();
    auto text = element.read_string();
    if (!text) return std::unexpected(std::move(text).error());
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == *text) kinds.push_back(static_cast<LanVpnKind>(i));
    }
    return {};
  });
  return json::finish(std::move(done), std::move(kinds));
}

}  // namespace settings
