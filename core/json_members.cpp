/*
 * Writes one key with its value per call to a JSON writer that carries the position in the
 * document between calls. The helpers open and close their own arrays but not the surrounding
 * object, so the caller must have one open, and members appear in call order. An absent optional
 * is written as null instead of being left out, so its key is present either way.
 */
#include "core/json_members.hpp"

namespace store {

void json_field_str(json::Writer& obj, std::string_view key, std::string_view value) {
  obj.key(key);
  obj.string(value);
}

void json_field_opt_string(json::Writer& obj, std::string_view key, const std::optional<std::string>& value) {
  obj.key(key);
  if (value) {
    obj.string(*value);
  } else {
    obj.null();
  }
}

// An empty list still writes its brackets, giving [] and not null.
void json_field_string_list(json::Writer& obj, std::string_view key, const std::vector<std::string>& value) {
  obj.key(key);
  obj.begin_array();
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

void json_field_u64(json::Writer& obj, std::string_view key, std::int64_t value) {
  obj.key(key);
  obj.integer(value);
}

void json_field_opt_u64(json::Writer& obj, std::string_view key, std::optional<std::int64_t> value) {
  obj.key(key);
  if (value) {
    obj.integer(*value);
  } else {
    obj.null();
  }
}

void json_field_opt_u32(json::Writer& obj, std::string_view key, std::optional<std::uint32_t> value) {
  obj.key(key);
  if (value) {
    obj.unsigned_integer(*value);
  } else {
    obj.null();
  }
}

// The key is fixed here, while the other member helpers take it from the caller.
void json_field_multiplier(json::Writer& obj, std::optional<float> value) {
  obj.key("multiplier");
  if (value) {
    obj.f32(*value);  // not finite: null
  } else {
    obj.null();
  }
}

void json_field_value(json::Writer& obj, std::string_view key, const json::Value& value) {
  obj.key(key);
  obj.value(value);
}

void json_field_value_list(json::Writer& obj, std::string_view key, const std::vector<json::Value>& value) {
  obj.key(key);
  obj.begin_array();
  for (const json::Value& v : value) obj.value(v);
  obj.end_array();
}

void json_field_opt_value(json::Writer& obj, std::string_view key, const std::optional<json::Value>& value) {
  obj.key(key);
  if (value) {
    obj.value(*value);
  } else {
    obj.null();
  }
}

// Writes a bare value without a key, so it also fits an array element or a whole document.
void write_json_value(json::Writer& out, const json::Value& value) { out.value(value); }

}  // namespace store
