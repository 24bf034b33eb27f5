/*
 * Writes single object members by pairing one key call with exactly one value written through the
 * same writer. The writer carries the state between the two calls: a key leaves it waiting for a
 * value, so a member without one would spoil the comma handling of what follows. For that reason
 * absent optionals still write null, and lists open their array even when they are empty. The
 * functions keep no state of their own.
 */
#include "core/base/json/members.hpp"

namespace json {

namespace {

// Writes the key, then the value through `write`, or null when it is absent.
template <class T, class F>
void optional_member(json::Writer& obj, std::string_view key, const std::optional<T>& value, F write) {
  obj.key(key);
  if (value) {
    // `write` must write exactly one value: the key before it has told the writer not to put a
    // comma in front of the next one.
    write(*value);
  } else {
    obj.null();
  }
}

}  // namespace

void json_field_str(json::Writer& obj, std::string_view key, std::string_view value) {
  obj.key(key);
  obj.string(value);
}

void json_field_opt_string(json::Writer& obj, std::string_view key, const std::optional<std::string>& value) {
  optional_member(obj, key, value, [&obj](const std::string& s) { obj.string(s); });
}

void json_field_string_list(json::Writer& obj, std::string_view key, const std::vector<std::string>& value) {
  obj.key(key);
  obj.begin_array();
  // The writer puts the commas between the elements; with no elements the two brackets meet as [].
  for (const std::string& s : value) obj.string(s);
  obj.end_array();
}

void json_field_bool(json::Writer& obj, std::string_view key, bool value) {
  obj.key(key);
  obj.boolean(value);
}

void json_field_u16(json::Writer& obj, std::string_view key, std::uint16_t value) {
  obj.key(key);
  obj.unsigned_integer(value);
}

void json_field_u64(json::Writer& obj, std::string_view key, std::uint64_t value) {
  obj.key(key);
  obj.unsigned_integer(value);
}

void json_field_opt_u64(json::Writer& obj, std::string_view key, std::optional<std::uint64_t> value) {
  optional_member(obj, key, value, [&obj](std::uint64_t n) { obj.unsigned_integer(n); });
}

void json_field_i64(json::Writer& obj, std::string_view key, std::int64_t value) {
  obj.key(key);
  obj.integer(value);
}

void json_field_opt_i64(json::Writer& obj, std::string_view key, std::optional<std::int64_t> value) {
  optional_member(obj, key, value, [&obj](std::int64_t n) { obj.integer(n); });
}

void json_field_opt_u32(json::Writer& obj, std::string_view key, std::optional<std::uint32_t> value) {
  optional_member(obj, key, value, [&obj](std::uint32_t n) { obj.unsigned_integer(n); });
}

void json_field_multiplier(json::Writer& obj, std::optional<float> value) {
  optional_member(obj, "multiplier", value, [&obj](float f) { obj.f32(f); });  // not finite: null
}

void json_field_value(json::Writer& obj, std::string_view key, const json::Value& value) {
  obj.key(key);
  obj.value(value);
}

void json_field_value_list(json::Writer& obj, std::string_view key, const std::vector<json::Value>& value) {
  obj.key(key);
  obj.begin_array();
  // Each tree becomes one element, however deep it is, since the writer closes the containers it
  // opens for a tree before it returns.
  for (const json::Value& v : value) obj.value(v);
  obj.end_array();
}

void json_field_opt_value(json::Writer& obj, std::string_view key, const std::optional<json::Value>& value) {
  optional_member(obj, key, value, [&obj](const json::Value& v) { obj.value(v); });
}

}  // namespace json
