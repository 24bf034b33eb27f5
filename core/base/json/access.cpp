/*
 * Looks up configuration values by returning pointers into the caller's tree, so a result is good
 * only while that tree lives and the element stays in place. The typed lookups go through member()
 * and then test the type, and the server walk is built from them.
 */
#include "core/base/json/access.hpp"

namespace json {

const Value& null_value() {
  // Built on the first call and shared by all callers, hence handed out const.
  static const Value kNull;
  return kNull;
}

const Value& or_null(const Value* v) { return v != nullptr ? *v : null_value(); }

const Value* member(const Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

const Value* member(const Value* v, std::string_view key) { return v == nullptr ? nullptr : member(*v, key); }

Value* member(Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

const Value& member_or_null(const Value& v, std::string_view key) { return or_null(member(v, key)); }

const std::string* string_value(const Value* v) {
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

const std::string* string_member(const Value& v, std::string_view key) { return string_value(member(v, key)); }

const Value* object_member(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  return m != nullptr && m->is_object() ? m : nullptr;
}

const Value* array_member(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  return m != nullptr && m->is_array() ? m : nullptr;
}

std::optional<bool> bool_member(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  if (m == nullptr || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

std::optional<std::uint64_t> non_negative_integer(const Value& v) {
  // Unsigned goes first because a value above the signed 64-bit maximum would turn negative in the
  // signed test below.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::uint64_t> non_negative_integer_member(const Value& v, std::string_view key) {
  // A missing member becomes the null value, which is no integer, so it comes out absent.
  return non_negative_integer(member_or_null(v, key));
}

const Value* first_element(const Value* v) {
  return v != nullptr && v->is_array() && !v->empty() ? &v->front() : nullptr;
}

const Value* server_entry(const Value& settings) {
  for (std::string_view list : {"vnext", "servers"})
    if (const Value* entries = array_member(settings, list)) return first_element(entries);
  return &settings;
}

const Value* outbound_server_entry(const Value& outbound) {
  const Value* settings = member(outbound, "settings");
  return settings == nullptr ? nullptr : server_entry(*settings);
}

}  // namespace json
