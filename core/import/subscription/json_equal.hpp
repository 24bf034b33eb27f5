#pragma once
// Equality of two JSON values by type and value, stricter than nlohmann's ==, which calls 1 and
// 1.0 equal: the updater uses it to tell a re-fetched manifest from the one it verified.
#include "core/base/json/json.hpp"

namespace subscription {

// True when both have the same JSON type and value: objects member by member, arrays element by
// element. Integers (signed or unsigned) equal only integers of the same value, floating numbers
// only floating numbers; binary values compare as nlohmann compares them.
bool json_values_equal(const json::Value& a, const json::Value& b);

}  // namespace subscription
