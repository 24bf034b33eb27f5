#pragma once
// Reading into configuration trees: members by key and type, first elements, and the one walk to
// an outbound's server entry. Every lookup gives null (or absent) for a missing member or a value
// of another type, so chains of lookups need no checks between the steps.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json/json.hpp"

namespace json {

// A null value that outlives every tree, for readers that hand out references.
const Value& null_value();
// `*v`, or the null value when `v` is null.
const Value& or_null(const Value* v);

// The member `key`; null when the value is not an object or lacks it. The pointer form takes a
// null value as "nothing there".
const Value* member(const Value& v, std::string_view key);
const Value* member(const Value* v, std::string_view key);
Value* member(Value& v, std::string_view key);
// The member, or the null value when member() finds none.
const Value& member_or_null(const Value& v, std::string_view key);

// The string held by `v`; null when `v` is null or not a string.
const std::string* string_value(const Value* v);
// The member when it has the named type; null (absent) otherwise.
const std::string* string_member(const Value& v, std::string_view key);
const Value* object_member(const Value& v, std::string_view key);
const Value* array_member(const Value& v, std::string_view key);
std::optional<bool> bool_member(const Value& v, std::string_view key);
// A JSON integer that is not negative; absent for anything else (floats included).
std::optional<std::uint64_t> non_negative_integer(const Value& v);
std::optional<std::uint64_t> non_negative_integer_member(const Value& v, std::string_view key);

// The first element of a non-empty array; null for null, an empty array or a non-array.
const Value* first_element(const Value* v);

// The server entry of an outbound's settings: the first element of settings.vnext when that is an
// array, else of settings.servers when that is an array, else settings itself. Null when the
// chosen list is empty.
const Value* server_entry(const Value& settings);
// server_entry of outbound.settings; null when the outbound has no settings member.
const Value* outbound_server_entry(const Value& outbound);

}  // namespace json
