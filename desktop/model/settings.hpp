#pragma once
// The user's settings (the records, desktop/model/settings_records.hpp) and their two JSON forms:
// the compact text for the interface, the value tree for the file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json/json.hpp"
#include "core/base/json/reader.hpp"
#include "desktop/model/settings_records.hpp"

namespace settings {

Settings default_settings();
// A deep copy: the record owns all its texts and lists, so a plain copy is one.
Settings clone_settings(const Settings& s);

// The compact form for the interface: members in declaration order, no white space, absent
// values as null, the secrets in plain (it goes only to the same user's interface).
void write_settings_json(const Settings& s, std::string& out);
// The same object as one value of a writer, for answers that carry the settings as a member.
void write_settings_value(json::Writer& w, const Settings& s);
// Member writers shared with other answers: "route", "mode" (routing), "split", and an
// optional MTU under the caller's key.
void write_route_options(json::Writer& w, const RouteOptions& route);
void write_routing_mode(json::Writer& w, RoutingMode mode);
void write_split_mode(json::Writer& w, SplitMode split);
void write_tun_mtu(json::Writer& w, std::string_view key, std::optional<std::uint16_t> mtu);

// Reading a tree: a missing key keeps its default at every depth, an unknown key is skipped,
// a value of the wrong kind fails the whole read with the reader's message.
json::Result<Settings> read_settings(json::Reader in);
// The `settings` argument of save_settings; the value is only read.
json::Result<Settings> settings_from_command_arg(const json::Value& arg);
// The prepared value of settings.json; taken over and released.
json::Result<Settings> settings_from_json_value(json::Value value);

// The value form: an object of the 38 members (the tree keeps keys in byte order); the secrets
// are in plain, callers replace or mask them.
json::Value settings_to_json_value(const Settings& s);

}  // namespace settings
