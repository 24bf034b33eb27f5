/*
 * Decodes the JSON arguments of one command into typed variants, in the order of its specs, and
 * builds the texts for a call that is rejected. decode_args walks the specs, decode_member finds
 * and reads one member, and to_arg puts the value under the matching alternative of Arg. The first
 * failure ends the walk, so a body receives either a full set of arguments or none.
 */
#include "desktop/commands/command_args.hpp"

#include <utility>

#include "core/base/json/reader.hpp"

namespace commands {
namespace {

// The alternative is chosen by T itself and not by conversion, so T has to be exactly one of the
// types in Arg.
template <class T>
json::Result<Arg> to_arg(json::Result<T> read) {
  if (!read) return std::unexpected(std::move(read).error());
  // Built in place: g++ 12 reports the destructor of a moved-from temporary as a read of an unset
  // alternative.
  return json::Result<Arg>(std::in_place, std::in_place_type<T>, std::move(*read));
}

json::Result<Arg> read_arg(json::Reader in, ArgType type) {
  switch (type) {
    case ArgType::text: return to_arg(in.read_string());
    case ArgType::optional_text: return to_arg(in.read_optional([](json::Reader v) { return v.read_string(); }));
    case ArgType::boolean: return to_arg(in.read_bool());
    case ArgType::u32: return to_arg(in.read_u32());
    case ArgType::i32: return to_arg(in.read_i32());
    case ArgType::optional_u64: return to_arg(in.read_optional([](json::Reader v) { return v.read_u64(); }));
    case ArgType::text_list: return to_arg(in.read_string_list());
    case ArgType::u32_list: return to_arg(in.read_list([](json::Reader v) { return v.read_u32(); }));
    case ArgType::settings: return to_arg(settings::read_settings(in));  // decode_member reads it
  }
  return std::unexpected(json::Error{"unknown argument type"});
}

// The member's value decoded; the reason when it does not decode.
std::expected<Arg, std::string> decode_member(std::string_view command, const ArgSpec& spec, const json::Value& args) {
  auto found = args.find(spec.key);
  if (found == args.end()) {
    // Only the two optional types may be left out. A missing settings member is an error, even
    // though keys inside the record have defaults.
    if (spec.type == ArgType::optional_text) return Arg(std::optional<std::string>());
    if (spec.type == ArgType::optional_u64) return Arg(std::optional<std::uint64_t>());
    return std::unexpected(missing_key_reason(command, spec.key));
  }
  auto read = spec.type == ArgType::settings
                  ? to_arg(settings::settings_from_command_arg(*found))
                  : json::read_tree(*found, [&spec](json::Reader in) { return read_arg(in, spec.type); });
  if (!read) return std::unexpected(read.error().text());
  return std::move(*read);
}

// Why arguments that are not an object cannot be decoded, in the reader's words.
std::string not_an_object_reason(const json::Value& args) {
  auto doc = json::Document::from_value(args);
  if (!doc) return doc.error().text();
  return doc->root().invalid_type("a map").text();
}

}  // namespace

std::expected<Args, std::string> decode_args(std::string_view command, std::span<const ArgSpec> specs,
                                             const json::Value& args) {
  Args out;
  // With no specs `args` is not looked at, so null is accepted here. The early return also makes
  // specs[0] valid below.
  if (specs.empty()) return out;
  if (!args.is_object()) return std::unexpected(invalid_args_text(command, specs[0].key, not_an_object_reason(args)));
  out.reserve(specs.size());
  // For rename_subscription, {"id":"a"} decodes "id" and then fails with "invalid args `name` for
  // command `rename_subscription`: command rename_subscription missing required key name".
  for (const ArgSpec& spec : specs) {
    auto arg = decode_member(command, spec, args);
    if (!arg) return std::unexpected(invalid_args_text(command, spec.key, arg.error()));
    out.push_back(std::move(*arg));
  }
  return out;
}

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += reason;
  return text;
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  std::string text = "command ";
  text += command;
  text += " missing required key ";
  text += key;
  return text;
}

}  // namespace commands
