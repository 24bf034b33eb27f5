/*
 * Carries the settings between the Settings struct and JSON in three parallel passes:
 * settings_to_json_value builds a tree, write_settings_value streams the same top-level keys in
 * the same order as text, and read_settings takes them back. Enums cross as names, not numbers.
 * Reading begins from default_settings, and the nested objects read here from their own default
 * structs, so partial input gives a full result. The passes share no table of keys: a new member
 * has to be added to the struct, both writers and the reader, and one left out of the reader comes
 * back as its default.
 */
#include "desktop/settings.hpp"

#include "core/base/json/members.hpp"
#include "desktop/profiles.hpp"

namespace settings {

namespace {

// Absent becomes JSON null, so the key stays in the tree, while a present but empty text stays ""
// and is told apart from absent. Both arms are made json::Value because a string and nullptr have
// no common type.
json::Value optional_text(const std::optional<std::string>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

// The test is for presence, not for a nonzero value: an optional holding 0 gives 0, an empty one
// gives null.
template <class T>
json::Value optional_number(const std::optional<T>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

// The tree holds the enumerator's name, never its number, so the names are part of the format:
// changing one means that text written earlier no longer matches it.
template <class E>
json::Value name_value(E value) {
  return json::Value(std::string(enum_name(value)));
}

}  // namespace

// The defaults live in the definition of Settings. read_settings starts from this result, so
// changing a default also changes what a missing key reads as.
Settings default_settings() { return Settings{}; }

Settings clone_settings(const Settings& s) { return s; }

// Assigning through operator[] adds the key or replaces its value. The route's tree comes from
// options::to_json, while write_route_options spells its keys out by hand: the two have to agree.
void route_to_json_value(json::Value& object, const RouteOptions& route) { object["route"] = options::to_json(route); }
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

// Every member goes in even when it equals its default, so the tree does not depend on the
// defaults of the program that reads it.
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
  v["dns"] = {
      {"remote", s.dns.remote}, {"direct", s.dns.direct}, {"autoSwitch", s.dns.autoSwitch}, {"custom", s.dns.custom}};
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
  v["notifications"] = {{"connected", s.notifications.connected}, {"disconnected", s.notifications.disconnected},
                        {"dropped", s.notifications.dropped},     {"subscription", s.notifications.subscription},
                        {"expiry", s.notifications.expiry},       {"update", s.notifications.update}};
  v["useService"] = s.useService;
  json_map_insert_opt_u16(v, "tunMtu", s.tunMtu);
  v["killSwitch"] = s.killSwitch;
  v["strictKillSwitch"] = s.strictKillSwitch;
  // Starts as an array and not as an empty value, so a list without exceptions gives [] rather
  // than null.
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

namespace {

template <class E>
void enum_field(json::Writer& w, std::string_view key, E value) {
  json::json_field_str(w, key, enum_name(value));
}

}  // namespace

// Writes the key "mode", so it belongs inside the route object; at the top level it would repeat
// the key write_settings_value uses for the connection mode, which is another enum.
void write_routing_mode(json::Writer& w, RoutingMode mode) { enum_field(w, "mode", mode); }
void write_split_mode(json::Writer& w, SplitMode split) { enum_field(w, "split", split); }
// The 16-bit optional goes to the 32-bit writer: the value widens without loss and absence is
// kept, so 1400 stays 1400.
void write_tun_mtu(json::Writer& w, std::string_view key, std::optional<std::uint16_t> mtu) {
  json::json_field_opt_u32(w, key, mtu);
}

// Writes the key and the complete nested object, so the caller has to have an object open and must
// not call w.key first.
void write_route_options(json::Writer& w, const RouteOptions& r) {
  w.key("route");
  w.begin_object();
  write_routing_mode(w, r.mode);
  json::json_field_bool(w, "blockAds", r.blockAds);
  json::json_field_string_list(w, "customDirect", r.customDirect);
  json::json_field_string_list(w, "customProxy", r.customProxy);
  json::json_field_bool(w, "callsViaVpn", r.callsViaVpn);
  w.end_object();
}

// The order of the calls is the order of the keys in the text. Each w.key here is followed by one
// begin and its matching end; dropping an end would put the later fields inside the nested object.
void write_settings_value(json::Writer& w, const Settings& s) {
  w.begin_object();
  json::json_field_opt_string(w, "subscriptionUrl", s.subscriptionUrl);
  json::json_field_opt_string(w, "selected", s.selected);
  json::json_field_string_list(w, "favorites", s.favorites);
  enum_field(w, "mode", s.mode);
  write_route_options(w, s.route);
  write_split_mode(w, s.split);
  json::json_field_string_list(w, "splitApps", s.splitApps);
  json::json_field_u16(w, "socksPort", s.socksPort);
  json::json_field_u16(w, "httpPort", s.httpPort);
  json::json_field_bool(w, "allowLan", s.allowLan);
  json::json_field_opt_string(w, "lanPassword", s.lanPassword);
  json::json_field_bool(w, "autoConnect", s.autoConnect);
  json::json_field_bool(w, "startMinimized", s.startMinimized);
  json::json_field_bool(w, "closeToTray", s.closeToTray);
  json::json_field_str(w, "language", s.language);
  json::json_field_str(w, "theme", s.theme);
  json::json_field_str(w, "accent", s.accent);
  json::json_field_opt_string(w, "accentColor", s.accentColor);
  json::json_field_bool(w, "sidebarCompact", s.sidebarCompact);
  json::json_field_u16(w, "sidebarWidth", s.sidebarWidth);

  w.key("dns");
  w.begin_object();
  json::json_field_str(w, "remote", s.dns.remote);
  json::json_field_str(w, "direct", s.dns.direct);
  json::json_field_bool(w, "autoSwitch", s.dns.autoSwitch);
  json::json_field_string_list(w, "custom", s.dns.custom);
  w.end_object();

  w.key("ping");
  w.begin_object();
  enum_field(w, "kind", s.ping.kind);
  enum_field(w, "proxyMode", s.ping.proxyMode);
  json::json_field_str(w, "url", s.ping.url);
  json::json_field_u64(w, "timeoutMs", s.ping.timeoutMs);
  w.end_object();

  w.key("subscription");
  w.begin_object();
  json::json_field_bool(w, "autoUpdate", s.subscription.autoUpdate);
  json::json_field_opt_u32(w, "intervalHours", s.subscription.intervalHours);
  json::json_field_u64(w, "timeoutSecs", s.subscription.timeoutSecs);
  json::json_field_bool(w, "updateOnStart", s.subscription.updateOnStart);
  json::json_field_bool(w, "pingOnStart", s.subscription.pingOnStart);
  enum_field(w, "tlsVersion", s.subscription.tlsVersion);
  enum_field(w, "httpVersion", s.subscription.httpVersion);
  w.end_object();

  enum_field(w, "core", s.core);
  enum_field(w, "ipMode", s.ipMode);

  w.key("notifications");
  w.begin_object();
  json::json_field_bool(w, "connected", s.notifications.connected);
  json::json_field_bool(w, "disconnected", s.notifications.disconnected);
  json::json_field_bool(w, "dropped", s.notifications.dropped);
  json::json_field_bool(w, "subscription", s.notifications.subscription);
  json::json_field_bool(w, "expiry", s.notifications.expiry);
  json::json_field_bool(w, "update", s.notifications.update);
  w.end_object();

  json::json_field_bool(w, "useService", s.useService);
  write_tun_mtu(w, "tunMtu", s.tunMtu);
  json::json_field_bool(w, "killSwitch", s.killSwitch);
  json::json_field_bool(w, "strictKillSwitch", s.strictKillSwitch);
  // An array's elements have no keys, hence w.string instead of enum_field. Without any kinds,
  // begin and end alone give [].
  w.key("killSwitchExceptions");
  w.begin_array();
  for (LanVpnKind kind : s.killSwitchExceptions) w.string(enum_name(kind));
  w.end_array();
  enum_field(w, "graphics", s.graphics);

  w.key("locations");
  w.begin_object();
  json::json_field_str(w, "sort", s.locations.sort);
  json::json_field_bool(w, "groupByCountry", s.locations.groupByCountry);
  json::json_field_bool(w, "hideUnavailable", s.locations.hideUnavailable);
  json::json_field_bool(w, "hideMultiplied", s.locations.hideMultiplied);
  json::json_field_string_list(w, "transports", s.locations.transports);
  w.end_object();

  json::json_field_bool(w, "advanced", s.advanced);
  w.key("fragment");
  w.begin_object();
  json::json_field_bool(w, "fromSubscription", s.fragment.fromSubscription);
  json::json_field_string_list(w, "custom", s.fragment.custom);
  w.end_object();
  json::json_field_bool(w, "soundEffects", s.soundEffects);
  json::json_field_bool(w, "gameMode", s.gameMode);
  json::json_field_bool(w, "hideIp", s.hideIp);
  w.end_object();
}

// Appends to `out` and keeps what it held: "a=" becomes "a={...}". A caller that wants the
// document alone passes an empty string. The text is built in a local writer, so `out` is touched
// once, at the end.
void write_settings_json(const Settings& s, std::string& out) {
  json::Writer w;
  write_settings_value(w, s);
  out += w.text();
}

namespace {

// The nested readers share one pattern: a local struct with its defaults, a table binding each key
// to a member, and json::finish, which gives the struct when the walk succeeded and the error
// otherwise. An input with only "autoSwitch" sets that member, and remote, direct and custom keep
// the defaults of DnsSettings. The local starts afresh on every read, so nothing carries over from
// settings read before.
json::Result<DnsSettings> read_dns(json::Reader in) {
  DnsSettings d;
  return json::finish(in.read_struct("DnsSettings",
                               {
                                   json::with_default("remote", d.remote),
                                   json::with_default("direct", d.direct),
                                   json::with_default("autoSwitch", d.autoSwitch),
                                   json::with_default("custom", d.custom),
                               }),
                std::move(d));
}

// The two enum members take their readers from profiles instead of read_enum. The names those
// accept have to match what enum_name gives, or a written ping setting would not read back.
json::Result<PingSettings> read_ping(json::Reader in) {
  PingSettings p;
  return json::finish(in.read_struct("PingSettings",
                               {
                                   json::with_default("kind", p.kind, profiles::read_ping_type),
                                   json::with_default("proxyMode", p.proxyMode, profiles::read_ping_mode),
                                   json::with_default("url", p.url),
                                   json::with_default("timeoutMs", p.timeoutMs),
                               }),
                std::move(p));
}

// tlsVersion and httpVersion go through read_enum of their own type, the inverse of enum_name in
// the writers; the other members need no reader, since their C++ type tells how to read them.
json::Result<SubscriptionSettings> read_subscription(json::Reader in) {
  SubscriptionSettings s;
  return json::finish(in.read_struct("SubscriptionSettings",
                               {
                                   json::with_default("autoUpdate", s.autoUpdate),
                                   json::with_default("intervalHours", s.intervalHours),
                                   json::with_default("timeoutSecs", s.timeoutSecs),
                                   json::with_default("updateOnStart", s.updateOnStart),
                                   json::with_default("pingOnStart", s.pingOnStart),
                                   json::with_default("tlsVersion", s.tlsVersion, read_enum<TlsVersion>),
                                   json::with_default("httpVersion", s.httpVersion, read_enum<HttpVersion>),
                               }),
                std::move(s));
}

// The "subscription" key here is a notification switch; nesting keeps it apart from the top-level
// object of the same name.
json::Result<NotifySettings> read_notifications(json::Reader in) {
  NotifySettings n;
  return json::finish(in.read_struct("NotifySettings",
                               {
                                   json::with_default("connected", n.connected),
                                   json::with_default("disconnected", n.disconnected),
                                   json::with_default("dropped", n.dropped),
                                   json::with_default("subscription", n.subscription),
                                   json::with_default("expiry", n.expiry),
                                   json::with_default("update", n.update),
                               }),
                std::move(n));
}

// `sort` is read as free text, not as an enum: no name is checked here, so code that uses it has
// to handle a word it does not know.
json::Result<LocationView> read_locations(json::Reader in) {
  LocationView l;
  return json::finish(in.read_struct("LocationView",
                               {
                                   json::with_default("sort", l.sort),
                                   json::with_default("groupByCountry", l.groupByCountry),
                                   json::with_default("hideUnavailable", l.hideUnavailable),
                                   json::with_default("hideMultiplied", l.hideMultiplied),
                                   json::with_default("transports", l.transports),
                               }),
                std::move(l));
}

// A key that is present replaces the default even when its list is empty; only a missing key keeps
// it.
json::Result<FragmentSettings> read_fragment(json::Reader in) {
  FragmentSettings f;
  return json::finish(in.read_struct("FragmentSettings",
                               {
                                   json::with_default("fromSubscription", f.fromSubscription),
                                   json::with_default("custom", f.custom),
                               }),
                std::move(f));
}

}  // namespace

// Gives the recognised kinds in input order. With a known name K, the input ["K", 7, "other", "K"]
// gives K twice: the number is skipped, the unknown name matches nothing, and duplicates are not
// merged. An empty array gives an empty list, whereas a missing key leaves the default in
// read_settings.
json::Result<std::vector<LanVpnKind>> read_kill_switch_exceptions(json::Reader in) {
  std::vector<LanVpnKind> kinds;
  // A name's index serves as its enumerator's value: the cast below holds only while enum_names
  // lists the names in the enum's order, counted from 0 without gaps.
  const auto names = enum_names<LanVpnKind>();
  auto done = in.for_each_element([&](json::Reader element) -> json::Status {
    // Anything but a known name is dropped: a newer version's kind must not reset the settings.
    if (element.kind() != json::Kind::string) return element.skip();
    // The element is known to be a string here, so an error is about the text itself; it ends the
    // walk and fails the whole list, unlike an unknown name.
    auto text = element.read_string();
    if (!text) return std::unexpected(std::move(text).error());
    // With distinct names at most one index matches; a text without a match adds nothing and the
    // walk goes on.
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == *text) kinds.push_back(static_cast<LanVpnKind>(i));
    }
    return {};
  });
  return json::finish(std::move(done), std::move(kinds));
}

json::Result<Settings> read_settings(json::Reader in) {
  // Every member starts at its default, so a missing key keeps it at any depth.
  Settings s = default_settings();
  // Keys without a third argument are read by the member's type, the others by the reader named.
  // Members are read one by one: a rule between two of them, such as different ports, is not
  // applied here.
  return json::finish(in.read_struct(
                    "Settings",
                    {
                        json::with_default("subscriptionUrl", s.subscriptionUrl),
                        json::with_default("selected", s.selected),
                        json::with_default("favorites", s.favorites),
                        json::with_default("mode", s.mode, read_enum<ConnectionMode>),
                        json::with_default("route", s.route, options::read_route_options),
                        json::with_default("split", s.split, read_enum<SplitMode>),
                        json::with_default("splitApps", s.splitApps),
                        json::with_default("socksPort", s.socksPort),
                        json::with_default("httpPort", s.httpPort),
                        json::with_default("allowLan", s.allowLan),
                        json::with_default("lanPassword", s.lanPassword),
                        json::with_default("autoConnect", s.autoConnect),
                        json::with_default("startMinimized", s.startMinimized),
                        json::with_default("closeToTray", s.closeToTray),
                        json::with_default("language", s.language),
                        json::with_default("theme", s.theme),
                        json::with_default("accent", s.accent),
                        json::with_default("accentColor", s.accentColor),
                        json::with_default("sidebarCompact", s.sidebarCompact),
                        json::with_default("sidebarWidth", s.sidebarWidth),
                        json::with_default("dns", s.dns, read_dns),
                        json::with_default("ping", s.ping, read_ping),
                        json::with_default("subscription", s.subscription, read_subscription),
                        json::with_default("core", s.core, read_enum<EngineKind>),
                        json::with_default("ipMode", s.ipMode, read_enum<IpMode>),
                        json::with_default("notifications", s.notifications, read_notifications),
                        json::with_default("useService", s.useService),
                        json::with_default("tunMtu", s.tunMtu),
                        json::with_default("killSwitch", s.killSwitch),
                        json::with_default("strictKillSwitch", s.strictKillSwitch),
                        json::with_default("killSwitchExceptions", s.killSwitchExceptions, read_kill_switch_exceptions),
                        json::with_default("graphics", s.graphics, read_enum<GraphicsBackend>),
                        json::with_default("locations", s.locations, read_locations),
                        json::with_default("advanced", s.advanced),
                        json::with_default("fragment", s.fragment, read_fragment),
                        json::with_default("soundEffects", s.soundEffects),
                        json::with_default("gameMode", s.gameMode),
                        json::with_default("hideIp", s.hideIp),
                    }),
                std::move(s));
}

// Both entries run the same reader over a tree in memory, so they follow the same defaults and
// fail alike; the Result has to be checked before use. A partial argument does not patch the
// current settings: {"killSwitch":true} alone gives the defaults with that one member set.
json::Result<Settings> settings_from_command_arg(const json::Value& arg) { return json::read_tree(arg, read_settings); }

json::Result<Settings> settings_from_json_value(json::Value value) { return json::read_tree(value, read_settings); }

}  // namespace settings
