/*
 * Checks JSON values against a contract whose types are written as short text expressions. Small
 * builders turn specs into records and name lists; parse_type turns an expression into a tree of
 * Type nodes by recursive descent. verify examines the contract itself and gathers its faults,
 * while check walks a value and its type tree together, looking names up among records and
 * aliases. The contract holds expressions as text, so a syntax error or unknown name shows only in
 * verify or when check reaches it.
 */
#include "desktop/model/contract.hpp"

#include <cctype>
#include <map>
#include <set>
#include <utility>

namespace contract {

Member member(const MemberSpec& spec) {
  std::string_view name = spec.name;
  // The question mark is a marker, not part of the name: "delayMs?" gives the member "delayMs"
  // with optional set.
  const bool optional = name.ends_with('?');
  if (optional) name.remove_suffix(1);
  return {std::string(name), std::string(spec.type), optional};
}

Record record(std::string_view name, std::span<const MemberSpec> members) {
  Record out{std::string(name), {}};
  out.members.reserve(members.size());
  for (const MemberSpec& spec : members) out.members.push_back(member(spec));
  return out;
}

NameList name_list(std::string_view type_name, std::span<const std::string_view> names) {
  NameList out{std::string(type_name), {}};
  for (std::string_view name : names) out.names.emplace_back(name);
  return out;
}

void append(std::vector<Record>& to, std::vector<Record> more) {
  for (Record& r : more) to.push_back(std::move(r));
}

namespace {

// ---- The parser: alternatives of postfix expressions of primaries.

class Parser {
 public:
  // The parser only views the text, which must outlive it; the resulting Type owns copies of its
  // names and literals.
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<Type, std::string> whole() {
    auto type = alternatives();
    if (!type) return type;
    skip_space();
    // Without this test a valid beginning would hide the rest: "string string" is refused at
    // offset 7.
    if (at_ < text_.size()) return fail("unexpected text");
    return type;
  }

 private:
  std::unexpected<std::string> fail(std::string_view what) const {
    // The offset is the current reading position, counted from 0, which may lie just past the
    // offending word.
    return std::unexpected(std::string(what) + " at " + std::to_string(at_) + " in `" + std::string(text_) + "`");
  }

  void skip_space() {
    while (at_ < text_.size() && text_[at_] == ' ') ++at_;
  }

  bool take(char c) {
    // Blanks are consumed even when the character does not match, so callers may try another token
    // straight away. Only spaces count as blanks.
    skip_space();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  std::expected<Type, std::string> alternatives() {
    auto first = postfix();
    if (!first) return first;
    // A lone type is returned as it is, so an alternatives node has at least two items.
    if (!(skip_space(), at_ < text_.size() && text_[at_] == '|')) return first;
    Type all{Type::Kind::alternatives, {}, {std::move(*first)}};
    while (take('|')) {
      // Each alternative is a postfix expression, so brackets bind tighter than the bar: `string |
      // null[]` is a string or an array of nulls, and `(string | null)[]` an array of either.
      auto next = postfix();
      if (!next) return next;
      all.items.push_back(std::move(*next));
    }
    return all;
  }

  std::expected<Type, std::string> postfix() {
    auto type = primary();
    if (!type) return type;
    while (true) {
      skip_space();
      // The two brackets must be adjacent. Each pair wraps what was read so far, so `number[][]`
      // becomes an array of arrays of numbers.
      if (!text_.substr(at_).starts_with("[]")) break;
      at_ += 2;
      type = Type{Type::Kind::array, {}, {std::move(*type)}};
    }
    return type;
  }

  std::expected<Type, std::string> primary() {
    skip_space();
    if (at_ >= text_.size()) return fail("missing type");
    const char c = text_[at_];
    if (c == '(') {
      ++at_;
      auto inner = alternatives();
      if (!inner) return inner;
      if (!take(')')) return fail("missing )");
      // Parentheses only group and leave no node of their own.
      return inner;
    }
    if (c == '[') {
      ++at_;
      Type tuple{Type::Kind::tuple, {}, {}};
      // At least one place is read, so an empty tuple and a trailing comma are both errors.
      do {
        auto place = alternatives();
        if (!place) return place;
        tuple.items.push_back(std::move(*place));
      } while (take(','));
      if (!take(']')) return fail("missing ]");
      return tuple;
    }
    if (c == '"') {
      // There are no escapes: the next quote ends the literal, and blanks inside it are kept.
      const std::size_t end = text_.find('"', at_ + 1);
      if (end == std::string_view::npos) return fail("unterminated literal");
      Type literal{Type::Kind::literal, std::string(text_.substr(at_ + 1, end - at_ - 1)), {}};
      at_ = end + 1;
      return literal;
    }
    // The cast to unsigned char in the loop is required, since isalnum is undefined for negative
    // char values.
    const std::size_t start = at_;
    while (at_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[at_])) || text_[at_] == '_')) ++at_;
    const std::string_view word = text_.substr(start, at_ - start);
    if (word.empty()) return fail("unexpected character");
    if (word == "string") return Type{Type::Kind::string, {}, {}};
    if (word == "number") return Type{Type::Kind::number, {}, {}};
    if (word == "boolean") return Type{Type::Kind::boolean, {}, {}};
    if (word == "null") return Type{Type::Kind::null, {}, {}};
    if (word == "unknown") return Type{Type::Kind::unknown, {}, {}};
    // This word is taken by maps, so a contract record of the same name could not be referred to.
    // `Record<string, number>` gives a map node whose single item is number.
    if (word == "Record") {
      if (!take('<')) return fail("missing <");
      skip_space();
      if (!text_.substr(at_).starts_with("string")) return fail("a map's keys are strings");
      at_ += 6;
      // The comma also catches longer words: in `Record<strings, number>` the leftover "s" stands
      // where the comma should be.
      if (!take(',')) return fail("missing ,");
      auto element = alternatives();
      if (!element) return element;
      if (!take('>')) return fail("missing >");
      return Type{Type::Kind::map, {}, {std::move(*element)}};
    }
    // A misspelt builtin such as "sting" fails here instead of passing as an unknown name. The
    // word is not empty at this point, so front() is valid.
    if (!std::isupper(static_cast<unsigned char>(word.front()))) return fail("a name starts with a capital letter");
    return Type{Type::Kind::name, std::string(word), {}};
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// ---- Names

struct Index {
  // The maps point into the contract, which must stay alive and unchanged while the index is used.
  // Of two entries with the same name, emplace keeps the first.
  std::map<std::string, const Record*, std::less<>> records;
  std::map<std::string, const Alias*, std::less<>> aliases;

  explicit Index(const Contract& contract) {
    for (const Record& r : contract.records) records.emplace(r.name, &r);
    for (const Alias& a : contract.aliases) aliases.emplace(a.name, &a);
  }
};

void collect_names(const Type& type, std::set<std::string>& names) {
  if (type.kind == Type::Kind::name) names.insert(type.text);
  // Names nested at any depth are gathered, and the set reports a name used twice in one
  // expression once.
  for (const Type& item : type.items) collect_names(item, names);
}

// ---- The check

std::string_view kind_of(const json::Value& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "boolean";
  if (value.is_number()) return "number";
  if (value.is_string()) return "string";
  if (value.is_array()) return "array";
  return "object";
}

class Checker {
 public:
  explicit Checker(const Contract& contract) : index_(contract) {}

  std::expected<void, std::string> check(const json::Value& value, const Type& type, const std::string& path,
                                         int depth = 0) {
    // Depth grows with each nested value, alternative and alias, so an alias defined as itself
    // ends at depth 65 instead of exhausting the stack. Deeply nested values use up the same
    // allowance.
    if (depth > 64) return fail(path, "a type that names itself without end", value);
    switch (type.kind) {
      case Type::Kind::string:
        if (value.is_string()) return {};
        return fail(path, "string", value);
      case Type::Kind::number:
        if (value.is_number()) return {};
        return fail(path, "number", value);
      case Type::Kind::boolean:
        if (value.is_boolean()) return {};
        return fail(path, "boolean", value);
      case Type::Kind::null:
        if (value.is_null()) return {};
        return fail(path, "null", value);
      case Type::Kind::unknown:
        // Anything passes, null included.
        return {};
      case Type::Kind::literal:
        if (value.is_string() && value.get_ref<const std::string&>() == type.text) return {};
        return fail(path, "\"" + type.text + "\"", value);
      case Type::Kind::array: {
        if (!value.is_array()) return fail(path, "array", value);
        for (std::size_t i = 0; i < value.size(); ++i) {
          // The parser gives array and map nodes exactly one item, the element type. An empty
          // array fits whatever that type is.
          auto done = check(value[i], type.items[0], path + "[" + std::to_string(i) + "]", depth + 1);
          if (!done) return done;
        }
        return {};
      }
      case Type::Kind::tuple: {
        if (!value.is_array()) return fail(path, "array", value);
        // The length must match exactly, which also keeps the index into type.items valid.
        if (value.size() != type.items.size())
          return std::unexpected(path + ": expected " + std::to_string(type.items.size()) + " elements, got " +
                                 std::to_string(value.size()));
        for (std::size_t i = 0; i < value.size(); ++i) {
          auto done = check(value[i], type.items[i], path + "[" + std::to_string(i) + "]", depth + 1);
          if (!done) return done;
        }
        return {};
      }
      case Type::Kind::map: {
        if (!value.is_object()) return fail(path, "object", value);
        for (const auto& [key, element] : value.items()) {
          auto done = check(element, type.items[0], path + "[\"" + key + "\"]", depth + 1);
          if (!done) return done;
        }
        return {};
      }
      case Type::Kind::alternatives: {
        std::string reasons;
        for (const Type& alternative : type.items) {
          auto done = check(value, alternative, path, depth + 1);
          // The first fit wins and later alternatives are not looked at. Any failure, an unknown
          // name or the depth limit included, merely moves on to the next one.
          if (done) return {};
          if (!reasons.empty()) reasons += "; ";
          reasons += done.error();
        }
        // The reasons already carry the path. The number 5 at `p` against `string | null` gives
        // "no alternative fits: p: expected string, got number; p: expected null, got number".
        return std::unexpected("no alternative fits: " + reasons);
      }
      case Type::Kind::name:
        return check_named(value, type.text, path, depth);
    }
    return {};
  }

 private:
  static std::unexpected<std::string> fail(const std::string& path, std::string_view expected,
                                           const json::Value& value) {
    return std::unexpected(path + ": expected " + std::string(expected) + ", got " + std::string(kind_of(value)));
  }

  std::expected<void, std::string> check_named(const json::Value& value, const std::string& name,
                                               const std::string& path, int depth) {
    // Records are searched before aliases, so a record wins if both have the name.
    if (const auto r = index_.records.find(name); r != index_.records.end()) {
      const Record& record = *r->second;
      if (!value.is_object()) return fail(path, name, value);
      for (const Member& m : record.members) {
        const auto found = value.find(m.name);
        if (found == value.end()) {
          // Optional means the key may be missing; a key present with null must still fit the
          // member's type.
          if (m.optional) continue;
          return std::unexpected(path + ": " + name + " lacks member " + m.name);
        }
        auto member_type = parsed(m.type);
        if (!member_type) return std::unexpected(member_type.error());
        auto done = check(*found, **member_type, path + "." + m.name, depth + 1);
        if (!done) return done;
      }
      // Records are closed: a key that no member names is an error, even when all the declared
      // members fit.
      for (const auto& [key, element] : value.items()) {
        bool known = false;
        for (const Member& m : record.members) known = known || m.name == key;
        if (!known) return std::unexpected(path + ": " + name + " has no member " + key);
      }
      return {};
    }
    if (const auto a = index_.aliases.find(name); a != index_.aliases.end()) {
      auto alias_type = parsed(a->second->type);
      if (!alias_type) return std::unexpected(alias_type.error());
      // An alias adds no step to the path but does add one to the depth, which is what ends a
      // circle of aliases.
      return check(value, **alias_type, path, depth + 1);
    }
    return std::unexpected(path + ": no record or alias named " + name);
  }

  // Each expression parsed once per check.
  std::expected<const Type*, std::string> parsed(const std::string& text) {
    if (const auto found = cache_.find(text); found != cache_.end()) return &found->second;
    auto type = parse_type(text);
    if (!type) return std::unexpected(std::move(type).error());
    // Callers keep this pointer while deeper checks add more entries. std::map never moves its
    // elements, so it stays valid; a container that relocates them would break the recursion.
    return &cache_.emplace(text, std::move(*type)).first->second;
  }

  Index index_;
  std::map<std::string, Type, std::less<>> cache_;
};

}  // namespace

std::expected<Type, std::string> parse_type(std::string_view text) { return Parser(text).whole(); }

std::expected<void, std::string> verify(const Contract& contract) {
  // Faults are collected one per line, so a single run shows them all.
  std::string faults;
  const auto fault = [&faults](const std::string& line) {
    faults += line;
    faults += '\n';
  };
  // Records and aliases share one set because an expression refers to both in the same way.
  // Commands, events and name lists each have their own, so a command may bear an event's name.
  std::set<std::string, std::less<>> types;
  for (const Record& r : contract.records)
    if (!types.insert(r.name).second) fault("two types named " + r.name);
  for (const Alias& a : contract.aliases)
    if (!types.insert(a.name).second) fault("two types named " + a.name);

  // Every expression with the place it is written at.
  std::vector<std::pair<std::string, std::string>> expressions;
  for (const Record& r : contract.records) {
    std::set<std::string, std::less<>> members;
    for (const Member& m : r.members) {
      if (!members.insert(m.name).second) fault(r.name + " names member " + m.name + " twice");
      expressions.emplace_back(r.name + "." + m.name, m.type);
    }
  }
  for (const Alias& a : contract.aliases) expressions.emplace_back(a.name, a.type);
  std::set<std::string, std::less<>> commands;
  for (const Command& c : contract.commands) {
    if (!commands.insert(c.name).second) fault("two commands named " + c.name);
    // The label tells the reader where the text stands: argument `id` of a command `connect`
    // appears as "connect(id)".
    for (const Member& m : c.args) expressions.emplace_back(c.name + "(" + m.name + ")", m.type);
    expressions.emplace_back(c.name + " answer", c.answer);
  }
  std::set<std::string, std::less<>> events;
  for (const Event& e : contract.events) {
    if (!events.insert(e.name).second) fault("two events named " + e.name);
    expressions.emplace_back(e.name + " payload", e.payload);
  }
  std::set<std::string, std::less<>> lists;
  for (const NameList& l : contract.lists)
    if (!lists.insert(l.name).second) fault("two name lists named " + l.name);

  // Expressions are examined only after all type names are known, so types may refer to later ones
  // and to each other.
  for (const auto& [place, text] : expressions) {
    auto type = parse_type(text);
    if (!type) {
      fault(place + ": " + type.error());
      // Without a tree there are no names to look up, so the next expression follows.
      continue;
    }
    std::set<std::string> names;
    collect_names(*type, names);
    for (const std::string& name : names)
      if (!types.contains(name)) fault(place + ": no record or alias named " + name);
  }
  if (!faults.empty()) return std::unexpected(std::move(faults));
  return {};
}

std::expected<void, std::string> check(const json::Value& value, std::string_view type, const Contract& contract,
                                       std::string_view path) {
  auto parsed = parse_type(type);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  // The contract is not verified first; only the parts the value leads to are parsed. The given
  // path begins the messages about the value, and the cache of parsed types lasts for this one
  // call.
  return Checker(contract).check(value, *parsed, std::string(path));
}

}  // namespace contract
