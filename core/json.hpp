#pragma once
// The configuration tree: nlohmann::json keeps object members in a std::map, so keys come out
// in byte order and inserting an existing key replaces its value in place.
#include <nlohmann/json.hpp>

namespace json {

using Value = nlohmann::json;

}  // namespace json
