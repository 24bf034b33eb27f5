/*
 * Reads three enumerations from JSON, either at a reader's position or from a value tree. The tree
 * versions pass the matching reader function to read_tree, so both ways accept the same forms and
 * a change to one applies to the other.
 */
#include "desktop/model/profiles.hpp"

namespace profiles {

json::Result<settings::RoutingMode> read_routing_mode(json::Reader in) {
  return settings::read_enum<settings::RoutingMode>(in);
}
json::Result<settings::PingType> read_ping_type(json::Reader in) { return settings::read_enum<settings::PingType>(in); }
json::Result<settings::PingMode> read_ping_mode(json::Reader in) { return settings::read_enum<settings::PingMode>(in); }

json::Result<settings::RoutingMode> routing_mode_from_json(const json::Value& value) {
  return json::read_tree(value, read_routing_mode);
}
json::Result<settings::PingType> ping_type_from_json(const json::Value& value) {
  return json::read_tree(value, read_ping_type);
}
json::Result<settings::PingMode> ping_mode_from_json(const json::Value& value) {
  return json::read_tree(value, read_ping_mode);
}

}  // namespace profiles
