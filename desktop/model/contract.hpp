#pragma once
// The contract between the program and its interface, described once: the records the program
// writes, each command's arguments and answer, each event's payload, and lists of names. The
// tools/contract-gen program writes it as TypeScript for the interface; tests check answers
// against it with check().
//
// Types are written in a small TypeScript-like grammar:
//   string  number  boolean  null  unknown  "literal"  Name  T[]  [A, B]  Record<string, T>
//   A | B  (T)
// A Name is a record or an alias of the same contract. A record's member whose name ends in "?"
// may be left out; a present member always has its type.
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/enums.hpp"
#include "core/base/json/fields.hpp"
#include "core/base/json/json.hpp"

namespace contract {

struct Member {
  std::string name;
  std::string type;
  bool optional = false;  // may be left out
  bool operator==(const Member&) const = default;
};

// An object with exactly these members.
struct Record {
  std::string name;
  std::vector<Member> members;
};

// A named type expression: an enumeration's names, a union.
struct Alias {
  std::string name;
  std::string type;
};

// A command: the members of its arguments object and the type of its answer's value.
struct Command {
  std::string name;
  std::vector<Member> args;
  std::string answer;
};

struct Event {
  std::string name;
  std::string payload;
};

// A list of names the interface keeps as constants (the generator writes it as a readonly array
// and a union type named after it).
struct NameList {
  std::string name;
  std::vector<std::string> names;
};

struct Contract {
  std::vector<Record> records;
  std::vector<Alias> aliases;
  std::vector<Command> commands;
  std::vector<Event> events;
  std::vector<NameList> lists;
};

// ---- Describing records

// {name, type} as the tables write them; a name ending in "?" marks a member that may be left out.
struct MemberSpec {
  std::string_view name;
  std::string_view type;
};

Member member(const MemberSpec& spec);
Record record(std::string_view name, std::span<const MemberSpec> members);

// The record a field table describes, named by the table.
template <class R, std::size_t N>
Record record_of(const fields::Table<R, N>& table) {
  Record out{std::string(table.name), {}};
  for (const auto& field : table.fields) out.members.push_back({std::string(field.key), field.type(), false});
  return out;
}

// The same, with the types of the members the table only writes through a function of their own
// (fields::written, whose type it cannot tell) given by name.
template <class R, std::size_t N>
Record record_of(const fields::Table<R, N>& table, std::span<const MemberSpec> written) {
  Record out = record_of(table);
  for (const MemberSpec& spec : written)
    for (Member& m : out.members)
      if (m.name == spec.name) m.type = std::string(spec.type);
  return out;
}

// The enumeration's names as a union of literals.
template <enums::Named E>
Alias enum_alias(std::string_view name) {
  return {std::string(name), fields::detail::type_of<E>()};
}

// A name list from a table of names (an enumeration's, say): one line in program_contract() adds
// it to the generated module.
NameList name_list(std::string_view type_name, std::span<const std::string_view> names);

// Appends `more` to `to`.
void append(std::vector<Record>& to, std::vector<Record> more);

// ---- Type expressions

struct Type {
  enum class Kind { string, number, boolean, null, unknown, literal, name, array, tuple, map, alternatives };
  Kind kind = Kind::unknown;
  std::string text;         // the literal's value or the name
  std::vector<Type> items;  // array and map: the element; tuple: the places; alternatives: each
};

// The expression parsed; the failure says where it stops.
std::expected<Type, std::string> parse_type(std::string_view text);

// ---- Checks

// Every name is unique within its kind (records and aliases share one space), every type parses
// and every name it uses is a record or alias of `contract`. The failure lists each fault on a line.
std::expected<void, std::string> verify(const Contract& contract);

// Whether `value` is of `type`: the failure names the path of the first mismatch
// ("answer.nodes[3].name: expected string, got number"). A record refuses members it does not
// name. `path` starts the paths.
std::expected<void, std::string> check(const json::Value& value, std::string_view type, const Contract& contract,
                                       std::string_view path = "value");

}  // namespace contract
