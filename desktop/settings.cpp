#include "desktop/settings.hpp"

namespace settings {

namespace {

json::Value optional_text(const std::optional<std::string>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

template <class T>
json::Value optional_number(const std::optional<T>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

template <class E>
json::Value name_value(E value) {
  return json::Value(std::string(enum_name(value)));
}

json::Value route_value(const RouteOptions& r) {
  return {{"mode", name_value(r.mode)},
          {"blockAds", r.blockAds},
          {"customDirect", r.customDirect},
          {"customProxy", r.customProxy},
          {"callsViaVpn", r.callsViaVpn}};
}

}  // namespace

Settings default_settings() { return Settings{}; }

Settings clone_settings(const Settings& s) { return s; }

void route_to_json_value(json::Value& object, const RouteOptions& route) { object["route"] = route_value(route); }
void split_mode_to_json_value(json::Value& object, SplitMode split) { object["split"] = name_value(split); }
void ip_mode_to_json_value(json::Value& object, IpMode ip_mode) { object["ipMode"] = name_value(ip_mode); }
void json_map_insert_u16(json::Value& object, std::string_view key, std::uint16_t value) {
  object[std::string(key)] = value;
}
void json_map_insert_u32(json::Value& object, std::string_view key, std::uint32_t value) {
  object[std::string(key)] = value;
}
void json_map_insert_opt_u16(json::Value& object, std::string_view key, std::optional<std::uint16_t> value) {
  object[std::string(key)] = optional_number(value);
}
void lan_vpn_kinds_to_json(json::Value& array, LanVpnKind kind) { array.push_back(name_value(kind)); }

json::Value settings_to_json_value(const Settings& s) {
  json::Value v = json::Value::object();
  v["subscriptionUrl"] = optional_text(s.subscriptionUrl);
  v["selected"] = optional_text(s.selected);
  v["favorites"] = s.favorites;
  v["mode"] = name_value(s.mode);
  route_to_json_value(v, s.route);
  split_mode_to_json_value(v, s.split);
  v["splitApps"] = s.splitApps;
  json_map_insert_u16(v, "socksPort", s.socksPort);
  json_map_insert_u16(v, "httpPort", s.httpPort);
  v["allowLan"] = s.allowLan;
  v["lanPassword"] = optional_text(s.lanPassword);
  v["autoConnect"] = s.autoConnect;
  v["startMinimized"] = s.startMinimized;
  v["closeToTray"] = s.closeToTray;
  v["language"] = s.language;
  v["theme"] = s.theme;
  v["accent"] = s.accent;
  v["accentColor"] = optional_text(s.accentColor);
  v["sidebarCompact"] = s.sidebarCompact;
  json_map_insert_u16(v, "sidebarWidth", s.sidebarWidth);
  v["dns"] = {{"remote", s.dns.remote},
              {"direct", s.dns.direct},
              {"autoSwitch", s.dns.autoSwitch},
              {"custom", s.dns.custom}};
  v["ping"] = {{"kind", name_value(s.ping.kind)},
               {"proxyMode", name_value(s.ping.proxyMode)},
               {"url", s.ping.url},
               {"timeoutMs", s.ping.timeoutMs}};
  v["subscription"] = {{"autoUpdate", s.subscription.autoUpdate},
                       {"intervalHours", optional_number(s.subscription.intervalHours)},
                       {"timeoutSecs", s.subscription.timeoutSecs},
                       {"updateOnStart", s.subscription.updateOnStart},
                       {"pingOnStart", s.subscription.pingOnStart},
                       {"tlsVersion", name_value(s.subscription.tlsVersion)},
                       {"httpVersion", name_value(s.subscription.httpVersion)}};
  v["core"] = name_value(s.core);
  ip_mode_to_json_value(v, s.ipMode);
  v["notifications"] = {{"connected", s.notifications.connected},
                        {"disconnected", s.notifications.disconnected},
                        {"dropped", s.notifications.dropped},
                        {"subscription", s.notifications.subscription},
                        {"expiry", s.notifications.expiry},
                        {"update", s.notifications.update}};
  v["useService"] = s.useService;
  json_map_insert_opt_u16(v, "tunMtu", s.tunMtu);
  v["killSwitch"] = s.killSwitch;
  v["strictKillSwitch"] = s.strictKillSwitch;
  json::Value exceptions = json::Value::array();
  for (LanVpnKind kind : s.killSwitchExceptions) lan_vpn_kinds_to_json(exceptions, kind);
  v["killSwitchExceptions"] = std::move(exceptions);
  v["graphics"] = name_value(s.graphics);
  v["locations"] = {{"sort", s.locations.sort},
                    {"groupByCountry", s.locations.groupByCountry},
                    {"hideUnavailable", s.locations.hideUnavailable},
                    {"hideMultiplied", s.locations.hideMultiplied},
                    {"transports", s.locations.transports}};
  v["advanced"] = s.advanced;
  v["fragment"] = {{"fromSubscription", s.fragment.fromSubscription}, {"custom", s.fragment.custom}};
  v["soundEffects"] = s.soundEffects;
  v["gameMode"] = s.gameMode;
  v["hideIp"] = s.hideIp;
  return v;
}

}  // namespace settings
