#include "core/base/json/tree.hpp"

#include "core/base/text.hpp"

namespace json {

void remove_keys_ignoring_case(Value& object, std::string_view name) {
  if (!object.is_object()) return;
  for (auto it = object.begin(); it != object.end();) {
    if (text::to_lower(it.key()) == name) {
      it = object.erase(it);
    } else {
      ++it;
    }
  }
}

void extend_with_key(Value& target, std::span<const Value> source, std::string_view key, const Value& value) {
  if (!target.is_array() && !target.is_null()) return;
  for (const Value& element : source) {
    Value copy = element;
    if (copy.is_object()) copy[std::string(key)] = value;
    target.push_back(std::move(copy));
  }
}

std::optional<Value> first_nonempty_list_object(std::initializer_list<KeyedList> pairs) {
  for (const KeyedList& pair : pairs) {
    if (!pair.list || pair.list->empty()) continue;
    Value object = Value::object();
    object[std::string(pair.key)] = *pair.list;
    return object;
  }
  return std::nullopt;
}

}  // namespace json
