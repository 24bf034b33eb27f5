#pragma once
// Small edits and readings of configuration trees the builders share.
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/json.hpp"

namespace json {

// A key in the form the engines compare keys in when they ignore case: full Unicode case folding,
// which also turns "\u017F" (long s) into "s" where lower-casing keeps it.
std::string fold_key(std::string_view key);
// Removes every member whose folded key equals `name` (lower case). Does nothing to a non-object.
void remove_keys_ignoring_case(Value& object, std::string_view name);
// Appends each element of `source` to the array `target`, objects with `key` set to `value`.
void extend_with_key(Value& target, std::span<const Value> source, std::string_view key, const Value& value);

struct KeyedList {
  std::string_view key;
  const std::optional<std::vector<std::string>>& list;
};
// {key: list} for the first present, non-empty list; none when there is none.
std::optional<Value> first_nonempty_list_object(std::initializer_list<KeyedList> pairs);

}  // namespace json
