/*
 * Turns the settings into JSON and back through one field table, kSettingsFields, which drives the
 * value tree, the compact text and the reader alike. A command argument and the stored file enter
 * by separate functions but share read_settings, so both follow the same rules.
 */
#include "desktop/model/settings.hpp"

#include "core/base/json/fields.hpp"
#include "core/base/json/members.hpp"
#include "desktop/model/settings_fields.hpp"

namespace settings {

Settings default_settings() { return Settings{}; }

Settings clone_settings(const Settings& s) { return s; }

json::Value settings_to_json_value(const Settings& s) { return fields::to_value(kSettingsFields, s); }

namespace {

template <class E>
void enum_field(json::Writer& w, std::string_view key, E value) {
  json::json_field_str(w, key, enum_name(value));
}

}  // namespace

void write_routing_mode(json::Writer& w, RoutingMode mode) { enum_field(w, "mode", mode); }
void write_split_mode(json::Writer& w, SplitMode split) { enum_field(w, "split", split); }
void write_tun_mtu(json::Writer& w, std::string_view key, std::optional<std::uint16_t> mtu) {
  // The 16-bit MTU widens to the writer's 32-bit optional; an unset one stays unset.
  json::json_field_opt_u32(w, key, mtu);
}

void write_route_options(json::Writer& w, const RouteOptions& r) {
  // The key is written here, so the caller must have an object open in the writer.
  w.key("route");
  fields::write(w, options::kRouteFields, r);
}

void write_settings_value(json::Writer& w, const Settings& s) { fields::write(w, kSettingsFields, s); }

void write_settings_json(const Settings& s, std::string& out) {
  json::Writer w;
  write_settings_value(w, s);
  // Appends, so text already in `out` is kept.
  out += w.text();
}

json::Result<Settings> read_settings(json::Reader in) {
  // Every member starts at its default, so a missing key keeps it at any depth.
  Settings s = default_settings();
  auto done = fields::read_into(in, kSettingsFields, s);
  // A failed read yields its error here, not the record that may be half filled by then.
  return json::finish(std::move(done), std::move(s));
}

json::Result<Settings> settings_from_command_arg(const json::Value& arg) { return json::read_tree(arg, read_settings); }

json::Result<Settings> settings_from_json_value(json::Value value) { return json::read_tree(value, read_settings); }

}  // namespace settings
