#pragma once
// Member writers shared by every hand-written record writer. Each writes one member into the
// object the writer is inside: "," unless it is the object's first member, the key as a JSON
// string, ":" (": " in a pretty writer) and the value. Writing into memory does not fail.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/json.hpp"

namespace json {

void json_field_str(json::Writer& obj, std::string_view key, std::string_view value);
// null when absent.
void json_field_opt_string(json::Writer& obj, std::string_view key, const std::optional<std::string>& value);
// An array of strings in list order; an empty list as [].
void json_field_string_list(json::Writer& obj, std::string_view key, const std::vector<std::string>& value);
void json_field_bool(json::Writer& obj, std::string_view key, bool value);
void json_field_u16(json::Writer& obj, std::string_view key, std::uint16_t value);
void json_field_u64(json::Writer& obj, std::string_view key, std::uint64_t value);
void json_field_opt_u64(json::Writer& obj, std::string_view key, std::optional<std::uint64_t> value);
// Signed: times and provider numbers that may be negative.
void json_field_i64(json::Writer& obj, std::string_view key, std::int64_t value);
void json_field_opt_i64(json::Writer& obj, std::string_view key, std::optional<std::int64_t> value);
void json_field_opt_u32(json::Writer& obj, std::string_view key, std::optional<std::uint32_t> value);
// Key "multiplier": the shortest text that reads back as the same float, whole numbers with
// ".0" (2 is 2.0); null when absent or not finite.
void json_field_multiplier(json::Writer& obj, std::optional<float> value);
void json_field_value(json::Writer& obj, std::string_view key, const json::Value& value);
void json_field_value_list(json::Writer& obj, std::string_view key, const std::vector<json::Value>& value);
// null when absent.
void json_field_opt_value(json::Writer& obj, std::string_view key, const std::optional<json::Value>& value);

}  // namespace json
