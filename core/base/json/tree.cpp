/*
 * Edits JSON trees in place, matching keys by their case-folded form, and builds one-key objects
 * from optional lists.
 */
#include "core/base/json/tree.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "core/base/text.hpp"

namespace json {

std::string fold_key(std::string_view key) {
  bool ascii = true;
  for (char c : key) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  // For pure ASCII, lower-casing equals full case folding, so ICU is needed only beyond it:
  // "Straße" folds to "strasse".
  if (ascii) return text::ascii_lower(key);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(key.data(), static_cast<int32_t>(key.size())));
  u.foldCase(U_FOLD_CASE_DEFAULT);
  std::string out;
  u.toUTF8String(out);
  return out;
}

void remove_keys_ignoring_case(Value& object, std::string_view name) {
  if (!object.is_object()) return;
  for (auto it = object.begin(); it != object.end();) {
    // Only the member's key is folded, so a `name` with upper-case letters matches nothing.
    if (fold_key(it.key()) == name) {
      // `erase` yields the following member; advancing as well would skip it.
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
    // Overwrites a `key` the element already has, in the copy only; non-objects are appended
    // unchanged.
    if (copy.is_object()) copy[std::string(key)] = value;
    target.push_back(std::move(copy));
  }
}

std::optional<Value> first_nonempty_list_object(std::initializer_list<KeyedList> pairs) {
  for (const KeyedList& pair : pairs) {
    // An absent list and an empty one both give way to the next pair.
    if (!pair.list || pair.list->empty()) continue;
    Value object = Value::object();
    object[std::string(pair.key)] = *pair.list;
    return object;
  }
  return std::nullopt;
}

}  // namespace json
