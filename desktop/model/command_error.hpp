#pragma once
// The answer of every failed command: a code the interface maps to its own text, a message and
// sometimes a hint code.
#include <optional>
#include <string>
#include <string_view>

namespace json {
class Writer;
}

namespace command_error {

struct CommandError {
  std::string code;
  std::string message;
  std::optional<std::string> hint;
  bool operator==(const CommandError&) const = default;
};

// Copies both texts; no hint.
CommandError error_from_texts(std::string_view code, std::string_view message);
// Takes the message over; no hint.
CommandError error_with_message(std::string_view code, std::string message);

// {"code":…,"message":…} with "hint" only when there is one, compact.
std::string serialize_command_error(const CommandError& error);
// The same object, into a document being written.
void write_command_error(json::Writer& out, const CommandError& error);

}  // namespace command_error
