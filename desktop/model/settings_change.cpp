/*
 * Decides by comparing members whether a running engine still fits the new settings. Members not
 * compared, such as theme, language or dns.autoSwitch, can change without a restart; a new setting
 * the engine depends on must be added by hand.
 */
#include "desktop/model/settings_change.hpp"

namespace settings_change {

bool settings_need_restart(const settings::Settings& a, const settings::Settings& b) {
  using settings::ConnectionMode;
  // Only the case of equal switches matters here: when allowLan or mode itself differs, the
  // comparison below already asks for a restart.
  const bool lan_password_differs = a.allowLan && b.allowLan && a.lanPassword != b.lanPassword;
  const bool mtu_differs = a.mode == ConnectionMode::tun && b.mode == ConnectionMode::tun && a.tunMtu != b.tunMtu;
  return a.mode != b.mode || a.route != b.route || a.split != b.split || a.splitApps != b.splitApps ||
         a.socksPort != b.socksPort || a.httpPort != b.httpPort || a.allowLan != b.allowLan || lan_password_differs ||
         a.dns.remote != b.dns.remote || a.dns.direct != b.dns.direct || a.core != b.core || a.ipMode != b.ipMode ||
         a.useService != b.useService || mtu_differs || a.killSwitch != b.killSwitch ||
         a.strictKillSwitch != b.strictKillSwitch || a.killSwitchExceptions != b.killSwitchExceptions ||
         a.fragment != b.fragment;
}

}  // namespace settings_change
