#pragma once
// A JSON value kept as its compact text: what `Writer` writes for the tree, keys in byte order,
// no white space. A list of thousands of servers keeps one block a value this way instead of a
// block for every object, member and text of a tree; readers take the tree when they need it.
#include <string>
#include <string_view>

#include "core/base/json/json.hpp"

namespace json {

class Reader;

class Compact {
 public:
  Compact() : text_("{}") {}
  // A tree stands wherever its text does.
  Compact(const Value& tree);  // NOLINT(google-explicit-constructor)
  // Text a compact `Writer` wrote (keys in byte order); the caller vouches for it.
  static Compact from_text(std::string text);

  const std::string& text() const { return text_; }
  // The tree the text holds.
  Value tree() const;
  bool is_object() const { return text_.starts_with('{'); }
  // False only when no object in the value has a member named `key` (a name with nothing JSON
  // escapes): a check before reading the tree. A member is written "key": and a text value
  // holding those characters escapes its quotation marks, so a true answer is seldom wrong.
  bool may_hold_key(std::string_view key) const;

  friend bool operator==(const Compact&, const Compact&) = default;
  friend bool operator==(const Compact& a, const Value& b) { return a.tree() == b; }

 private:
  std::string text_;
};

// An object's compact text with one member left out (a copy of the tree less the member, written).
Compact compact_without(const Value& object, std::string_view key);
// Any value of a document, kept compact.
Result<Compact> read_compact(Reader in);
// The value as `Writer::value` writes its tree: the text as it stands when `out` is compact.
void write_compact_value(Writer& out, const Compact& value);

}  // namespace json
