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
// std::uint32_t, an enumeration with names (core/enums.hpp), and std::optional or std::vector of
// those (absent as null, lists as arrays). A member that is a record itself names its table
// (`fields::record`); a member read another way names its reader (`fields::member<M, Read>`, Read a
// function of a Reader returning Result<T>). Members are `defaulted` unless a presence is given.
// Each field also tells its value's type in the small TypeScript-like grammar the desktop program's
// contract with its interface is written in: "string", "number", "boolean", an enumeration's names
// as a union of literals, "T | null", "T[]", or the sub-record's table name.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/base/enums.hpp"
#include "core/base/json/json.hpp"
#include "core/base/json/reader.hpp"

namespace fields {

template <class R>
struct Field {
  std::string_view key;
  json::Presence presence;
  json::Status (*read)(json::Reader, R&);  // into the member of the record
  void (*write)(json::Writer&, const R&);  // the member's value, after its key
  json::Value (*value)(const R&);          // the member's value as a tree
  std::string (*type)();                   // the member's type expression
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
  } else if constexpr (std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint32_t>) {
    w.unsigned_integer(v);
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
                std::is_same_v<T, std::uint32_t>) {
    return json::Value(v);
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
  } else if constexpr (std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint32_t>) {
    return "number";
  } else if constexpr (enums::Named<T>) {
    std::string type;
    for (std::string_view name : enums::names<T>()) {
      if (!type.empty()) type += " | ";
      type += '"';
      type += name;
      type += '"';
    }
    return type;
  } else if constexpr (json::detail::is_optional<T>::value) {
    return type_of<typename T::value_type>() + " | null";
  } else if constexpr (json::detail::is_vector<T>::value) {
    return grouped(type_of<typename T::value_type>()) + "[]";
  } else {
    static_assert(sizeof(T) == 0, "no type for this type: describe it with a table");
  }
}

template <class T>
json::Status read_value(json::Reader in, T& target) {
  if constexpr (enums::Named<T>) {
    auto r = enums::read<T>(in);
    if (!r) return std::unexpected(std::move(r).error());
    target = *r;
    return {};
  } else {
    return json::read_into(in, target);
  }
}

}  // namespace detail

// Reads the members the table names into `record`; a member not in the text keeps its value.
template <class R, std::size_t N>
json::Status read_into(json::Reader in, const Table<R, N>& table, R& record) {
  std::array<json::Field, N> bound;
  for (std::size_t i = 0; i < N; ++i) {
    const Field<R>& f = table.fields[i];
    bound[i] =
        json::Field{f.key, f.presence, [&record, read = f.read](json::Reader member) { return read(member, record); }};
  }
  return in.read_struct(table.name, std::span<const json::Field>(bound));
}

// A record read from its defaults.
template <class R, std::size_t N>
json::Result<R> read(json::Reader in, const Table<R, N>& table) {
  R record{};
  auto done = read_into(in, table, record);
  return json::finish(std::move(done), std::move(record));
}

// The compact form: every member in table order, absent values as null.
template <class R, std::size_t N>
void write(json::Writer& w, const Table<R, N>& table, const R& record) {
  w.begin_object();
  for (const Field<R>& f : table.fields) {
    w.key(f.key);
    f.write(w, record);
  }
  w.end_object();
}

// The value form: an object of every member.
template <class R, std::size_t N>
json::Value to_value(const Table<R, N>& table, const R& record) {
  json::Value object = json::Value::object();
  for (const Field<R>& f : table.fields) object[std::string(f.key)] = f.value(record);
  return object;
}

template <auto M>
constexpr Field<detail::record_of<M>> member(std::string_view key,
                                             json::Presence presence = json::Presence::defaulted) {
  using R = detail::record_of<M>;
  return {key, presence, [](json::Reader in, R& r) { return detail::read_value(in, r.*M); },
          [](json::Writer& w, const R& r) { detail::write_value(w, r.*M); },
          [](const R& r) { return detail::to_value(r.*M); },
          [] { return detail::type_of<std::remove_cvref_t<decltype(std::declval<R>().*M)>>(); }};
}

template <auto M, auto Read>
constexpr Field<detail::record_of<M>> member(std::string_view key,
                                             json::Presence presence = json::Presence::defaulted) {
  using R = detail::record_of<M>;
  return {key, presence,
          [](json::Reader in, R& r) -> json::Status {
            auto value = Read(in);
            if (!value) return std::unexpected(std::move(value).error());
            r.*M = std::move(*value);
            return {};
          },
          [](json::Writer& w, const R& r) { detail::write_value(w, r.*M); },
          [](const R& r) { return detail::to_value(r.*M); },
          [] { return detail::type_of<std::remove_cvref_t<decltype(std::declval<R>().*M)>>(); }};
}

// A member that is a record described by `Sub`; read from that record's defaults.
template <auto M, const auto& Sub>
constexpr Field<detail::record_of<M>> record(std::string_view key,
                                             json::Presence presence = json::Presence::defaulted) {
  using R = detail::record_of<M>;
  return {key, presence,
          [](json::Reader in, R& r) -> json::Status {
            auto value = fields::read(in, Sub);
            if (!value) return std::unexpected(std::move(value).error());
            r.*M = std::move(*value);
            return {};
          },
          [](json::Writer& w, const R& r) { fields::write(w, Sub, r.*M); },
          [](const R& r) { return fields::to_value(Sub, r.*M); },
          [] { return std::string(Sub.name); }};
}

}  // namespace fields
