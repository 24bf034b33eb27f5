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
