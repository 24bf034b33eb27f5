#pragma once
// Enumeration readers the profile records and the settings share.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json/json.hpp"
#include "core/base/json/reader.hpp"
#include "core/model/node.hpp"
#include "core/model/profile.hpp"
#include "desktop/model/settings_records.hpp"

namespace profiles {

// Enumerations the profile and the settings share: a name as a string or as {"name": null};
// anything else fails with the reader's message, which lists the accepted names.
json::Result<settings::RoutingMode> read_routing_mode(json::Reader in);
json::Result<settings::PingType> read_ping_type(json::Reader in);
json::Result<settings::PingMode> read_ping_mode(json::Reader in);
json::Result<settings::RoutingMode> routing_mode_from_json(const json::Value& value);
json::Result<settings::PingType> ping_type_from_json(const json::Value& value);
json::Result<settings::PingMode> ping_mode_from_json(const json::Value& value);

}  // namespace profiles
