#pragma once
// Records described by one table of fields. The table drives the record's reader (through
// Reader::read_struct, so the reader's messages stay its own), its compact writer (members in
// table order) and its value form (a tree, which keeps keys in byte order):
//
//   inline constexpr auto kDnsFields = fields::table(
//       "DnsSettings",                                   // the name in the reader's messages
//       fields::member<&DnsSettings::remote>("remote"),
//       fields::member<&DnsSettings::custom>("custom"));
//
// A member's type chooses how it is read and written: bool, std::string, std::uint16_t,
// std::uint32_t, std::uint64_t, std::int32_t, std::int64_t, float (the shortest text that reads
// back as the same float; null when not finite), an enumeration with names (core/enums.hpp), and
// std::optional or std::vector of those (absent as null, lists as arrays). A member that is a
// record itself names its table (`fields::record`, a list of them `fields::records`); a member
// read another way names its reader (`fields::member<M, Read>`, Read a function of a Reader
// returning Result<T>); a member written another way names its value form too
// (`fields::custom<M, Read, Value>`, Value a function of the member returning a json::Value); a
// member that is only written names its writer (`fields::written<M, Write>`). Members are
// `defaulted` unless a presence is given. A member is written always (absent values as null)
// unless it says `Write::unless_empty`: then an absent value, false, an empty text or an empty
// list leaves it out (a wire form whose reader defaults what is missing).
// Each field also tells its value's type in the small TypeScript-like grammar the desktop program's
// contract with its interface is written in: "string", "number", "boolean", an enumeration's names
// as a union of literals, "T | null", "T[]", or the sub-record's table name.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <span>
#include <utility>

#include "core/base/enums.hpp"
#include "core/base/json/json.hpp"
#include "core/base/json/reader.hpp"

namespace fields {

enum class Write : std::uint8_t { always, unless_empty };

template <class R>
struct Field {
  std::string_view key;
  json::Presence presence;
  json::Status (*read)(json::Reader, R&);  // into the member of the record
  void (*write)(json::Writer&, const R&);  // the member's value, after its key
  json::Value (*value)(const R&);          // the member's value as a tree
  std::string (*type)();                   // the member's type expression
  bool (*left_out)(const R&) = nullptr;    // whether the writers leave the member out
  // For read_tolerant when the member reads otherwise there (a list that drops what does not
  // read); none: `read`.
  json::Status (*read_tolerant)(json::Reader, R&) = nullptr;
};

template <class R, std::size_t N>
struct Table {
  std::string_view name;
  std::array<Field<R>, N> fields;
};

template <class R, class... More>
constexpr Table<R, 1 + sizeof...(More)> table(std::string_view name, Field<R> first, More... more) {
  return {name, {first, more...}};
}

namespace detail {

template <class M>
struct member_of;
template <class R, class T>
struct member_of<T R::*> {
  using record = R;
  using type = T;
};
template <auto M>
using record_of = typename member_of<decltype(M)>::record;

template <class T>
void write_value(json::Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint32_t> ||
                       std::is_same_v<T, std::uint64_t>) {
    w.unsigned_integer(v);
  } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
    w.integer(v);
  } else if constexpr (std::is_same_v<T, float>) {
    w.f32(v);
  } else if constexpr (enums::Named<T>) {
    w.string(enums::name(v));
  } else if constexpr (json::detail::is_optional<T>::value) {
    if (v) {
      write_value(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (json::detail::is_vector<T>::value) {
    w.begin_array();
    for (const auto& element : v) write_value(w, element);
    w.end_array();
  } else {
    static_assert(sizeof(T) == 0, "no writer for this type: describe it with a table");
  }
}

template <class T>
json::Value to_value(const T& v) {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string> || std::is_same_v<T, std::uint16_t> ||
                std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t> ||
                std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
    return json::Value(v);
  } else if constexpr (std::is_same_v<T, float>) {
    // The tree holds doubles; a float that is not finite has no number.
    return std::isfinite(v) ? json::Value(static_cast<double>(v)) : json::Value(nullptr);
  } else if constexpr (enums::Named<T>) {
    return json::Value(std::string(enums::name(v)));
  } else if constexpr (json::detail::is_optional<T>::value) {
    return v ? to_value(*v) : json::Value(nullptr);
  } else if constexpr (json::detail::is_vector<T>::value) {
    json::Value array = json::Value::array();
    for (const auto& element : v) array.push_back(to_value(element));
    return array;
  } else {
    static_assert(sizeof(T) == 0, "no value form for this type: describe it with a table");
  }
}

// The names as a union of string literals: "a" | "b".
inline std::string literal_union(std::span<const std::string_view> names) {
  std::string type;
  for (std::string_view name : names) {
    if (!type.empty()) type += " | ";
    type += '"';
    type += name;
    type += '"';
  }
  return type;
}

// A union of alternatives is put in parentheses where a suffix follows it.
inline std::string grouped(std::string type) {
  return type.find(" | ") == std::string::npos ? type : "(" + type + ")";
}

template <class T>
std::string type_of() {
  if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint32_t> ||
                       std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int32_t> ||
                       std::is_same_v<T, std::int64_t> || std::is_same_v<T, float>) {
    return "number";
  } else if constexpr (enums::Named<T>) {
    return literal_union(enums::names<T>());
  } else if constexpr (json::detail::is_optional<T>::value) {
    return type_of<typename T::value_type>() + " | null";
  } else if constexpr (json::detail::is_vector<T>::value) {
    return grouped(type_of<typename T::value_type>()) + "[]";
  } else {
    static_assert(sizeof(T) == 0, "no type for this type: describe it with a table");
  }
}

// Members that can hold nothing: an absent value, false, an empty text or an empty list.
template <class T>
constexpr bool kCanBeEmpty = std::is_same_v<T, bool> || std::is_same_v<T, std::string> ||
                             json::detail::is_optional<T>::value || json::detail::is_vector<T>::value;

template <class T>
bool is_empty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (json::detail::is_optional<T>::value) {
    return !v.has_value();
  } else {
    return v.empty();
  }
}

// Write::unless_empty on a member that cannot be empty writes it always.
template <auto M>
constexpr auto left_out(Write write) -> bool (*)(const record_of<M>&) {
  using T = typename member_of<decltype(M)>::type;
  if constexpr (!kCanBeEmpty<T>) {
    return nullptr;
  } else {
    if (write == Write::always) return nullptr;
    return [](const record_of<M>& r) { return is_empty(r.*M); };
  }
}

// `Tolerant`: a list leaves out the elements that do not read (nested lists alike).
template <class T, bool Tolerant = false>
json::Status read_value(json::Reader in, T& target) {
  if constexpr (enums::Named<T>) {
    auto r = enums::read<T>(in);
    if (!r) return std::unexpected(std::move(r).error());
    target = *r;
    return {};
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    auto r = in.read_i32();
    if (!r) return std::unexpected(std::move(r).error());
    target = *r;
    return {};
  } else if constexpr (json::detail::is_optional<T>::value) {
    // As the reader's own optional values: null is none, anything else the value.
    if (in.is_null()) {
      target.reset();
      return {};
    }
    typename T::value_type value{};
    if (auto done = read_value<typename T::value_type, Tolerant>(in, value); !done) return done;
    target = std::move(value);
    return {};
  } else if constexpr (json::detail::is_vector<T>::value) {
    T list;
    auto done = in.for_each_element([&list](json::Reader element) -> json::Status {
      typename T::value_type value{};
      if (auto read = read_value<typename T::value_type, Tolerant>(element, value); !read) {
        if constexpr (Tolerant) return {};
        return read;
      }
      list.push_back(std::move(value));
      return {};
    });
    if (!done) return done;
    target = std::move(list);
    return {};
  } else {
    return json::read_into(in, target);
  }
}

}  // namespace detail

// The table's members bound to `record`, for Reader::read_struct or a reader of its own.
template <class R, std::size_t N>
std::array<json::Field, N> bind(const Table<R, N>& table, R& record) {
  std::array<json::Field, N> bound;
  for (std::size_t i = 0; i < N; ++i) {
    const Field<R>& f = table.fields[i];
    bound[i] =
        json::Field{f.key, f.presence, [&record, read = f.read](json::Reader member) { return read(member, record); }};
  }
  return bound;
}

// Reads the members the table names into `record`; a member not in the text keeps its value.
template <class R, std::size_t N>
json::Status read_into(json::Reader in, const Table<R, N>& table, R& record) {
  const std::array<json::Field, N> bound = bind(table, record);
  return in.read_struct(table.name, std::span<const json::Field>(bound));
}

// A record read from its defaults.
template <class R, std::size_t N>
json::Result<R> read(json::Reader in, const Table<R, N>& table) {
  R record{};
  auto done = read_into(in, table, record);
  return json::finish(std::move(done), std::move(record));
}

// What a tolerant read found: the record, and for each member of the table whether the text
// gave it.
template <class R, std::size_t N>
struct Tolerant {
  R record;
  std::array<bool, N> given{};
};

// Reads what a peer of another version sent without refusing any of it. Each member the table
// names is read on its own; one that is absent, null where its type has no null, or of another
// type or range keeps the value it had in `record`, as does every member when the value is not
// an object. A list of texts, numbers or names leaves out the elements that do not read. Members
// the table does not name are passed over; a repeated key is read each time it comes.
template <class R, std::size_t N>
Tolerant<R, N> read_tolerant(json::Reader in, const Table<R, N>& table, R record = {}) {
  Tolerant<R, N> out{std::move(record), {}};
  if (in.kind() != json::Kind::object) return out;
  (void)in.read_object("a map", [&](const json::Member& m) -> json::Status {
    for (std::size_t i = 0; i < N; ++i) {
      const Field<R>& f = table.fields[i];
      if (f.key != m.key) continue;
      const auto read = f.read_tolerant != nullptr ? f.read_tolerant : f.read;
      if (read(m.value, out.record)) out.given[i] = true;
      return {};
    }
    (void)m.value.skip();
    return {};
  });
  return out;
}

// Where the member named `key` stands in the table (and in Tolerant::given); a key the table
// does not name does not compile.
template <class R, std::size_t N>
consteval std::size_t index_of(const Table<R, N>& table, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i)
    if (table.fields[i].key == key) return i;
  throw "the table names no member by this key";
}

// The compact form: the members in table order, absent values as null.
template <class R, std::size_t N>
void write(json::Writer& w, const Table<R, N>& table, const R& record) {
  w.begin_object();
  for (const Field<R>& f : table.fields) {
    if (f.left_out != nullptr && f.left_out(record)) continue;
    w.key(f.key);
    f.write(w, record);
  }
  w.end_object();
}

// The value form: an object of the members.
template <class R, std::size_t N>
json::Value to_value(const Table<R, N>& table, const R& record) {
  json::Value object = json::Value::object();
  for (const Field<R>& f : table.fields)
    if (f.left_out == nullptr || !f.left_out(record)) object[std::string(f.key)] = f.value(record);
  return object;
}

template <auto M>
constexpr Field<detail::record_of<M>> member(std::string_view key, json::Presence presence = json::Presence::defaulted,
                                             Write write = Write::always) {
  using R = detail::record_of<M>;
  return {key,
          presence,
          [](json::Reader in, R& r) { return detail::read_value(in, r.*M); },
          [](json::Writer& w, const R& r) { detail::write_value(w, r.*M); },
          [](const R& r) { return detail::to_value(r.*M); },
          [] { return detail::type_of<std::remove_cvref_t<decltype(std::declval<R>().*M)>>(); },
          detail::left_out<M>(write),
          [](json::Reader in, R& r) {
            return detail::read_value<std::remove_cvref_t<decltype(r.*M)>, true>(in, r.*M);
          }};
}

template <auto M, auto Read>
constexpr Field<detail::record_of<M>> member(std::string_view key, json::Presence presence = json::Presence::defaulted,
                                             Write write = Write::always) {
  using R = detail::record_of<M>;
  return {key,
          presence,
          [](json::Reader in, R& r) -> json::Status {
            auto value = Read(in);
            if (!value) return std::unexpected(std::move(value).error());
            r.*M = std::move(*value);
            return {};
          },
          [](json::Writer& w, const R& r) { detail::write_value(w, r.*M); },
          [](const R& r) { return detail::to_value(r.*M); },
          [] { return detail::type_of<std::remove_cvref_t<decltype(std::declval<R>().*M)>>(); },
          detail::left_out<M>(write)};
}

// A member read by `Read` and written as the tree `Value` gives (a function of the member).
template <auto M, auto Read, auto Value>
constexpr Field<detail::record_of<M>> custom(std::string_view key, json::Presence presence = json::Presence::defaulted,
                                             Write write = Write::always) {
  using R = detail::record_of<M>;
  return {key,
          presence,
          [](json::Reader in, R& r) -> json::Status {
            auto value = Read(in);
            if (!value) return std::unexpected(std::move(value).error());
            r.*M = std::move(*value);
            return {};
          },
          [](json::Writer& w, const R& r) { w.value(Value(r.*M)); },
          [](const R& r) -> json::Value { return Value(r.*M); },
          [] { return std::string("unknown"); },
          detail::left_out<M>(write)};
}

// A member that is a record described by `Sub`; read from that record's defaults.
template <auto M, const auto& Sub>
constexpr Field<detail::record_of<M>> record(std::string_view key,
                                             json::Presence presence = json::Presence::defaulted) {
  using R = detail::record_of<M>;
  return {key,
          presence,
          [](json::Reader in, R& r) -> json::Status {
            auto value = fields::read(in, Sub);
            if (!value) return std::unexpected(std::move(value).error());
            r.*M = std::move(*value);
            return {};
          },
          [](json::Writer& w, const R& r) { fields::write(w, Sub, r.*M); },
          [](const R& r) { return fields::to_value(Sub, r.*M); },
          [] { return std::string(Sub.name); },
          nullptr};
}

// A member that is a list of records described by `Sub`; each element read from that record's
// defaults, the list written as an array of objects.
template <auto M, const auto& Sub>
constexpr Field<detail::record_of<M>> records(std::string_view key,
                                              json::Presence presence = json::Presence::defaulted) {
  using R = detail::record_of<M>;
  return {key,
          presence,
          [](json::Reader in, R& r) -> json::Status {
            auto value = in.read_list([](json::Reader element) { return fields::read(element, Sub); });
            if (!value) return std::unexpected(std::move(value).error());
            r.*M = std::move(*value);
            return {};
          },
          [](json::Writer& w, const R& r) {
            w.begin_array();
            for (const auto& element : r.*M) fields::write(w, Sub, element);
            w.end_array();
          },
          [](const R& r) {
            json::Value array = json::Value::array();
            for (const auto& element : r.*M) array.push_back(fields::to_value(Sub, element));
            return array;
          },
          [] { return std::string(Sub.name) + "[]"; },
          nullptr};
}

// A member of a record that is only written (an event's payload), by `Write` (a function of a
// Writer and the member that writes its value). Its value form is that text read back; reading
// the record fails at the member.
template <auto M, auto Write>
constexpr Field<detail::record_of<M>> written(std::string_view key) {
  using R = detail::record_of<M>;
  return {
      key,
      json::Presence::defaulted,
      [](json::Reader in, R&) -> json::Status { return std::unexpected(in.custom("a member that is only written")); },
      [](json::Writer& w, const R& r) { Write(w, r.*M); },
      [](const R& r) {
        json::Writer w;
        Write(w, r.*M);
        return json::parse_value(w.text()).value_or(json::Value());
      },
      [] { return std::string("unknown"); },
      nullptr};
}

}  // namespace fields
