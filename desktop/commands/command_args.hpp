#pragma once
// The arguments of a command as the interface sends them: members of one JSON object, each
// decoded by its type. The failure texts are the framework's (the interface only shows that a
// call was rejected), with the reader's serde texts as the reason.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/json/json.hpp"
#include "desktop/model/settings.hpp"

namespace commands {

// An argument's type; the order is that of the alternatives of `Arg`.
enum class ArgType : std::uint8_t {
  text,           // a JSON string
  optional_text,  // missing or null: absent; else a JSON string
  boolean,
  u32,           // an integer from 0 to 4294967295
  i32,           // an integer from -2147483648 to 2147483647
  optional_u64,  // missing or null: absent; else a non-negative integer
  text_list,
  u32_list,
  settings,  // the settings record, its defaults filling missing keys
};

struct ArgSpec {
  std::string_view key;  // the member of the arguments object
  ArgType type = ArgType::text;
};

// One decoded argument; the alternative's index is its ArgType.
using Arg = std::variant<std::string, std::optional<std::string>, bool, std::uint32_t, std::int32_t,
                         std::optional<std::uint64_t>, std::vector<std::string>, std::vector<std::uint32_t>,
                         settings::Settings>;
// A command's arguments in its decoding order.
using Args = std::vector<Arg>;

// Decodes `specs` in order from `args`; members no spec names are ignored. The failure is the
// text for the interface (not yet JSON): "invalid args `KEY` for command `NAME`: " + the reason of
// the first argument that fails. An `args` that is not an object fails the first argument.
std::expected<Args, std::string> decode_args(std::string_view command, std::span<const ArgSpec> specs,
                                             const json::Value& args);

// "invalid args `KEY` for command `NAME`: REASON"
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);
// The reason for a required member that is missing: "command NAME missing required key KEY".
std::string missing_key_reason(std::string_view command, std::string_view key);

}  // namespace commands
