#pragma once
// Strict reading of untrusted JSON text into records, with serde_json's error texts and positions.
//
// A record reader is a function of a `Reader` (one value of a parsed text) that returns the
// record or an `Error`:
//
//   json::Result<Skipped> read_skipped(json::Reader in) {
//     Skipped s;
//     auto done = in.read_struct("Skipped", {
//         json::required("name", s.name),      // missing: missing field `name`
//         json::required("reason", s.reason),
//         json::with_default("code", s.code),  // missing: keeps the value it has
//     });
//     return json::finish(std::move(done), std::move(s));
//   }
//   auto list = json::read(text, [](json::Reader in) { return in.read_list(read_skipped); });
//
// Positions follow serde_json: line 1-based; column = bytes of that line consumed when the error
// was found (so the column of the last byte read; 0 at the start of a line).
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/json/json.hpp"

namespace json {

enum class Kind : std::uint8_t { null, boolean, unsigned_integer, negative_integer, floating, string, array, object };

class Reader;
class Parser;

// A parsed text. Every value keeps its place in the text; objects keep their members in written
// order, repeated keys included. Parsing never fails: a syntax error ends the parse and is
// reported by the read that reaches it, so errors come in the order a streaming reader meets
// them (a wrong type before a later syntax error). Containers nest at most 127 deep. Readers
// point into the document: keep it alive and in place while they are used.
class Document {
 public:
  static Document parse(std::string_view text);
  // A tree as a document. Errors then carry no position and follow serde_json's tree reader
  // (enumerations, over-long record arrays). Fails only for a tree nested deeper than 127.
  static Result<Document> from_value(const Value& v);

  Reader root() const;
  // After the root read well: the syntax error that no read reached ("trailing characters"
  // behind the root, or one inside a value left unread), if any. json::read calls it.
  Status rest() const;

 private:
  friend class Reader;
  friend class Parser;

  enum class Code : std::uint8_t;
  struct Fault {
    Code code{};
    std::size_t at = 0;  // byte offset whose position is reported
  };
  struct Node {
    Kind kind = Kind::null;
    bool broken = false;     // holds the syntax error: nothing of it is usable
    bool truncated = false;  // a container whose end the parse never reached
    std::uint32_t next = 0;  // the node after this one's subtree
    std::uint32_t deferred = 0;  // 1 + index in deferred_: an error only a typed read reports
    std::size_t begin = 0, end = 0;  // bytes of the value in the text
    std::size_t str = 0, len = 0;    // strings: the decoded text in strings_
    union {
      bool b;
      std::uint64_t u;
      std::int64_t i;
      double f;
    } num{.u = 0};
  };

  Error error_at(std::string message, std::size_t at) const;
  Error fault_error(Fault f) const;
  Error stop_error(bool ignored) const;

  std::string text_;
  bool positions_ = true;
  std::vector<Node> nodes_;
  std::string strings_;
  std::vector<Fault> deferred_;
  bool stopped_ = false;
  Fault stop_typed_, stop_ignored_;  // what a typed read and a skipped value report
};

// How a struct member is bound: `required` (missing: missing field error), `optional` (missing:
// left as it is; a record written as an array must still hold it), `defaulted` (missing or
// beyond the end of a record array: left as it is).
enum class Presence : std::uint8_t { required, optional, defaulted };

struct Field {
  std::string_view key;
  Presence presence;
  std::function<Status(Reader)> read;
};

struct Member;

// One value of a document: a cheap handle, copied freely. Every read checks what it reads and
// fails with serde's text; a syntax error inside the value fails any read of it.
class Reader {
 public:
  Reader() = default;

  // The kind written. A value cut short by a syntax error reports Kind::null here but is not
  // null: is_null() is false for it and every read fails with the syntax error.
  Kind kind() const;
  bool is_null() const;

  // Scalars: a value of another kind fails with "invalid type: integer `1`, expected a boolean",
  // a number out of the type's range with "invalid value: integer `70000`, expected u16".
  Result<bool> read_bool() const;
  Result<std::string> read_string() const;
  Result<std::uint16_t> read_u16() const;
  Result<std::uint32_t> read_u32() const;
  Result<std::uint64_t> read_u64() const;
  Result<std::int32_t> read_i32() const;
  Result<std::int64_t> read_i64() const;
  Result<float> read_f32() const;  // any number, rounded to the nearest float
  Result<double> read_f64() const;
  // Any value as a tree; in an object a repeated key keeps its last value.
  Result<Value> read_value() const;

  // null gives nothing; anything else is read by `read` (a function of a Reader returning Result<T>).
  template <class F>
  auto read_optional(F&& read) const -> Result<std::optional<typename std::invoke_result_t<F, Reader>::value_type>> {
    if (is_null()) return std::nullopt;
    auto r = std::invoke(read, *this);
    if (!r) return std::unexpected(std::move(r).error());
    return std::move(*r);
  }

  // An array, each element read by `read` (a function of a Reader returning Result<T>); anything
  // else fails with "invalid type: …, expected a sequence".
  template <class F>
  auto read_list(F&& read) const -> Result<std::vector<typename std::invoke_result_t<F, Reader>::value_type>> {
    std::vector<typename std::invoke_result_t<F, Reader>::value_type> out;
    auto done = for_each_element([&](Reader element) -> Status {
      auto r = std::invoke(read, element);
      if (!r) return std::unexpected(std::move(r).error());
      out.push_back(std::move(*r));
      return {};
    });
    if (!done) return std::unexpected(std::move(done).error());
    return out;
  }
  Result<std::vector<std::string>> read_string_list() const;

  // An object with any keys, each value read by `read`; a repeated key keeps its last value, or
  // fails with "duplicate field `x`" under RepeatedKeys::refuse. Anything else fails with
  // "invalid type: …, expected a map".
  enum class RepeatedKeys : std::uint8_t { keep_last, refuse };
  template <class F>
  auto read_map(F&& read, RepeatedKeys repeated = RepeatedKeys::keep_last) const
      -> Result<std::map<std::string, typename std::invoke_result_t<F, Reader>::value_type>>;

  // An enumeration written as one of `names` (or as {"name": null}); gives the index of the name.
  // Fails with "unknown variant `X`, expected one of `a`, `b`, `c`" (`a` or `b`; `a`).
  Result<std::size_t> read_variant(std::span<const std::string_view> names) const;
  Result<std::size_t> read_variant(std::initializer_list<std::string_view> names) const {
    return read_variant(std::span<const std::string_view>(names.begin(), names.size()));
  }

  // An identifier such as a tag's value: a string naming one of `names`; anything else fails
  // with "invalid type: …, expected variant identifier".
  Result<std::size_t> read_identifier(std::span<const std::string_view> names) const;

  // This value as serde reads it after buffering it (an internally tagged record's body): a
  // syntax error or unreadable scalar anywhere in it fails now; later errors carry no position,
  // and enumerations and record arrays read as from a tree ({"name": {}} is a unit too).
  Result<Reader> buffered() const;

  // A record named `name`: an object read member by member in written order (a known key read
  // by its field, a repeated one: duplicate field `x`, an unknown one skipped, or refused with
  // unknown field `x`, expected … when `deny_unknown`), then missing field `x` for the first
  // required field absent, in table order. An array of the members in table order is read too.
  // Anything else fails with "invalid type: …, expected struct Name".
  Status read_struct(std::string_view name, std::span<const Field> fields, bool deny_unknown = false) const;
  Status read_struct(std::string_view name, std::initializer_list<Field> fields, bool deny_unknown = false) const {
    return read_struct(name, std::span<const Field>(fields.begin(), fields.size()), deny_unknown);
  }

  // Lower level, for hand-written readers. Visits the members of an object in written order
  // (repeated keys included); `expected` names what was wanted when this is not an object. A
  // member the visitor does not read must be passed to `skip`.
  Status read_object(std::string_view expected, const std::function<Status(const Member&)>& visit) const;
  // Visits the elements of an array; "expected a sequence" otherwise.
  Status for_each_element(const std::function<Status(Reader)>& visit) const;
  // Accepts any value that is well-formed, reporting a syntax error inside it.
  Status skip() const;
  // The value's own text when it is exactly what a compact `Writer` writes for the tree
  // read_value gives (no white space, keys in byte order and unrepeated, the writer's escapes
  // and numbers); none otherwise, and for a value that a read would refuse.
  std::optional<std::string_view> compact_text() const;

  // Errors placed where serde_json places them, for hand-written readers.
  Error invalid_type(std::string_view expected) const;
  Error invalid_value(std::string_view expected) const;
  Error invalid_length(std::size_t length, std::string_view expected) const;  // after this value
  Error missing_field(std::string_view key) const;  // this is the object
  Error duplicate_field(const Member& m) const;
  Error custom(std::string message) const;  // after this value
  // How serde describes this value in messages: "integer `5`", "string \"x\"", "null", "map".
  std::string unexpected() const;

 private:
  friend class Document;
  enum class Mode : std::uint8_t { text, tree, content };
  Reader(const Document* d, std::uint32_t index) : d_(d), i_(index) {}
  Reader child(std::uint32_t index) const;
  Error at(std::string message, std::size_t offset) const;  // positioned in text mode only
  Result<std::size_t> match_variant(std::span<const std::string_view> names) const;

  const Document::Node& node() const;
  Status check() const;  // a typed read of a broken or deferred-error value fails here
  Error stop(bool ignored) const;
  Error after_key(std::string message, const Member& m) const;
  Result<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view name) const;
  Result<Value> to_value() const;

  const Document* d_ = nullptr;
  std::uint32_t i_ = 0;
  Mode mode_ = Mode::text;
};

// A member of an object, for hand-written object readers.
struct Member {
  std::string_view key;
  Reader value;
  std::size_t key_end = 0;  // byte after the key's closing quote
};

template <class F>
auto Reader::read_map(F&& read, RepeatedKeys repeated) const
    -> Result<std::map<std::string, typename std::invoke_result_t<F, Reader>::value_type>> {
  std::map<std::string, typename std::invoke_result_t<F, Reader>::value_type> out;
  auto done = read_object("a map", [&](const Member& m) -> Status {
    auto r = std::invoke(read, m.value);
    if (!r) return std::unexpected(std::move(r).error());
    if (repeated == RepeatedKeys::refuse) {
      if (!out.try_emplace(std::string(m.key), std::move(*r)).second) return std::unexpected(duplicate_field(m));
      return {};
    }
    out.insert_or_assign(std::string(m.key), std::move(*r));
    return {};
  });
  if (!done) return std::unexpected(std::move(done).error());
  return out;
}

// Field bindings for Reader::read_struct. `target` must outlive the read. Without a reader
// function the target's type chooses it: bool, std::string, std::uint16_t, std::uint32_t,
// std::uint64_t, std::int64_t, float, double, Value, std::optional<T> (null or T) and
// std::vector<T> (array of T). With one, `read` is a function of a Reader returning Result<T>.
template <class T>
Status read_into(Reader in, T& target);

template <class T>
Field required(std::string_view key, T& target) {
  return Field{key, Presence::required, [&target](Reader in) { return read_into(in, target); }};
}
template <class T>
Field optional(std::string_view key, T& target) {
  return Field{key, Presence::optional, [&target](Reader in) { return read_into(in, target); }};
}
template <class T>
Field with_default(std::string_view key, T& target) {
  return Field{key, Presence::defaulted, [&target](Reader in) { return read_into(in, target); }};
}
template <class T, class F>
Field required(std::string_view key, T& target, F read) {
  return Field{key, Presence::required, [&target, read](Reader in) -> Status {
                 auto r = std::invoke(read, in);
                 if (!r) return std::unexpected(std::move(r).error());
                 target = std::move(*r);
                 return {};
               }};
}
template <class T, class F>
Field optional(std::string_view key, T& target, F read) {
  Field f = required(key, target, std::move(read));
  f.presence = Presence::optional;
  return f;
}
template <class T, class F>
Field with_default(std::string_view key, T& target, F read) {
  Field f = required(key, target, std::move(read));
  f.presence = Presence::defaulted;
  return f;
}

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
Result<T> read_as(Reader in) {
  T value{};
  auto done = read_into(in, value);
  if (!done) return std::unexpected(std::move(done).error());
  return value;
}
template <class R>
Status assign(R&& r, auto& target) {
  if (!r) return std::unexpected(std::move(r).error());
  target = std::move(*r);
  return {};
}
}  // namespace detail

template <class T>
Status read_into(Reader in, T& target) {
  if constexpr (std::is_same_v<T, bool>) {
    return detail::assign(in.read_bool(), target);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return detail::assign(in.read_string(), target);
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return detail::assign(in.read_u16(), target);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return detail::assign(in.read_u32(), target);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return detail::assign(in.read_u64(), target);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return detail::assign(in.read_i64(), target);
  } else if constexpr (std::is_same_v<T, float>) {
    return detail::assign(in.read_f32(), target);
  } else if constexpr (std::is_same_v<T, double>) {
    return detail::assign(in.read_f64(), target);
  } else if constexpr (std::is_same_v<T, Value>) {
    return detail::assign(in.read_value(), target);
  } else if constexpr (detail::is_optional<T>::value) {
    return detail::assign(in.read_optional(detail::read_as<typename T::value_type>), target);
  } else if constexpr (detail::is_vector<T>::value) {
    return detail::assign(in.read_list(detail::read_as<typename T::value_type>), target);
  } else {
    static_assert(sizeof(T) == 0, "no reader for this type: pass a reader function");
  }
}

// Parses `text` and reads its root with `read` (a function of a Reader returning Result<T>);
// a syntax error behind the root ("trailing characters") fails after the root read well.
template <class F>
auto read(std::string_view text, F&& read) -> std::invoke_result_t<F, Reader> {
  const Document doc = Document::parse(text);
  auto r = std::invoke(read, doc.root());
  if (!r) return r;
  if (auto rest = doc.rest(); !rest) return std::unexpected(std::move(rest).error());
  return r;
}

// Reads a tree with `read`; errors carry no position.
template <class F>
auto read_tree(const Value& v, F&& read) -> std::invoke_result_t<F, Reader> {
  auto doc = Document::from_value(v);
  if (!doc) return std::unexpected(std::move(doc).error());
  return std::invoke(read, doc->root());
}

// Any JSON text as a tree; a key repeated in an object keeps its last value.
Result<Value> parse_value(std::string_view text);

// The record a read filled, once that read went well; else the read's error.
template <class T>
Result<std::remove_cvref_t<T>> finish(Status done, T&& record) {
  if (!done) return std::unexpected(std::move(done).error());
  return std::forward<T>(record);
}

}  // namespace json
