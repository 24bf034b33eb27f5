#pragma once
// Which settings changes a running engine must be restarted for.
#include "desktop/model/settings.hpp"

namespace settings_change {

// True when a member the running engine depends on differs between the two records. The LAN
// password counts only while LAN access is on in both, the TUN MTU only in TUN mode in both;
// lists compare element by element in order.
bool settings_need_restart(const settings::Settings& old_settings, const settings::Settings& new_settings);

}  // namespace settings_change
