#include "core/base/json/compact.hpp"

#include "core/base/json/reader.hpp"

namespace json {

Compact::Compact(const Value& tree) : text_(write_compact(tree)) {}

Compact Compact::from_text(std::string text) {
  Compact c;
  c.text_ = std::move(text);
  return c;
}

// The text came from the writer, so it reads back; a tree can hold what JSON cannot (a number
// that is not finite is written as null) and reads back as the writer wrote it.
Value Compact::tree() const { return parse_value(text_).value_or(Value()); }

bool Compact::may_hold_key(std::string_view key) const {
  for (std::size_t at = text_.find(key); at != std::string::npos; at = text_.find(key, at + 1))
    if (at > 0 && text_[at - 1] == '"' && text_.compare(at + key.size(), 2, "\":") == 0) return true;
  return false;
}

Compact compact_without(const Value& object, std::string_view key) {
  if (!object.is_object()) return Compact(object);
  Writer out;
  out.begin_object();
  for (const auto& [name, value] : object.items()) {
    if (name == key) continue;
    out.key(name);
    out.value(value);
  }
  out.end_object();
  return Compact::from_text(out.take());
}

Result<Compact> read_compact(Reader in) {
  // Text the compact writer wrote (as every stored list is) is kept as it stands: the tree and
  // its rewriting would give the same bytes back.
  if (const auto text = in.compact_text()) return Compact::from_text(std::string(*text));
  auto tree = in.read_value();
  if (!tree) return std::unexpected(std::move(tree).error());
  return Compact(*tree);
}

void write_compact_value(Writer& out, const Compact& value) {
  if (out.pretty())
    out.value(value.tree());
  else
    out.raw(value.text());
}

}  // namespace json
