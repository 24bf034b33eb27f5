#pragma once
// JSON for the whole program.
//
// - `Value`: the configuration tree. nlohmann::json keeps object members in a std::map, so keys
//   come out in byte order and inserting an existing key replaces its value in place.
// - `Writer`: compact and pretty text for trees and for records whose keys have a fixed order.
//   Numbers and strings are written as serde_json writes them; nothing depends on the locale.
// - Reading untrusted text: `Document` and `Reader` in core/json_reader.hpp.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/swar.hpp"

namespace json {

using Value = nlohmann::json;

// A reading failure. `message` is the reader's text without a position ("missing field `id`");
// `text()` appends " at line L column C" when the error has a position (line 0: none).
struct Error {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  std::string text() const;
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Appends `s` as a JSON string: quotation mark, reverse solidus and control characters escaped
// (\" \\ \b \f \n \r \t, others as \u00XX); every other byte, non-ASCII included, as it is.
void append_string(std::string& out, std::string_view s);
// How many bytes at the start of `s` append_string copies as they are; all of them exactly
// when none needs escaping. Inline: writers call it for every short text.
inline std::size_t plain_prefix(std::string_view s) {
  // No control character, quotation mark or reverse solidus among the eight bytes.
  const auto plain = [](std::uint64_t w) {
    return (swar::below(w, 0x20) | swar::equal_to(w, '"') | swar::equal_to(w, '\\')) == 0;
  };
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8)
    if (!plain(swar::load(s.data() + i))) return i;
  if (i == s.size()) return i;
  std::uint64_t w = swar::kOnes * 'a';  // a plain byte where the text has none
  if (s.size() >= 8)
    w = swar::load(s.data() + s.size() - 8);  // the last eight, some of them seen already
  else
    for (std::size_t k = 0; k < s.size(); ++k)
      w ^= static_cast<std::uint64_t>(static_cast<unsigned char>(s[k]) ^ 'a') << (8 * k);
  return plain(w) ? s.size() : i;
}
// The shortest text that reads back as the same double: 1.5, 2.0, 1e20, 1.5e-7, 0.0001.
// Not finite: "null" (JSON has no such number).
void append_f64(std::string& out, double v);
// The shortest text that reads back as the same float: 1.5, 2.0, 0.1, 3.4028235e38, 1e-45.
// Not finite: "null".
void append_f32(std::string& out, float v);
// As append_f64 but NaN and infinities are written "NaN", "inf", "-inf" (for messages).
std::string format_f64(double v);

// Writes JSON text into its own buffer, compact (indent 0: no whitespace at all) or pretty
// (each element and member on its own line, `indent` spaces per level, ": " after keys, empty
// containers as [] and {}, no line break at the end). Misuse (a value where a key is due) is a
// programming error and not checked.
class Writer {
 public:
  explicit Writer(int indent = 0) : indent_(indent) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);

  void null();
  void boolean(bool b);
  void string(std::string_view s);
  void integer(std::int64_t n);
  void unsigned_integer(std::uint64_t n);
  void f32(float v);
  void f64(double v);
  // A tree: objects with their keys in byte order, numbers as the tree holds them.
  void value(const Value& v);
  // A value written already (compact JSON text from another writer), inserted as it is.
  void raw(std::string_view json);

  bool pretty() const { return indent_ > 0; }
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_and_indent();
  void open(char bracket);
  void close(char bracket);
  void scalar(const Value& v);

  std::string out_;
  int indent_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
};

// A tree as compact text: {"a":2,"b":1}.
std::string write_compact(const Value& v);
// A tree as pretty text with two spaces per level.
std::string write_pretty(const Value& v, int indent = 2);

}  // namespace json
