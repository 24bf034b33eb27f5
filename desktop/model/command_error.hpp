#pragma once
// The answer of every failed command: a code the interface maps to its own text, a message and
// sometimes a hint code.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error_codes.hpp"

namespace json {
class Writer;
}

namespace command_error {

using Code = error_codes::Code;
using Hint = error_codes::Hint;

struct CommandError {
  Code code = Code::internal;
  std::string message;
  std::optional<Hint> hint;
  std::uint16_t http_status = 0;  // of Code::http_status only
  bool operator==(const CommandError&) const = default;
};

// Copies the message; no hint.
CommandError error_from_texts(Code code, std::string_view message);
// Takes the message over; no hint.
CommandError error_with_message(Code code, std::string message);

// The code as the answer writes it: its name, or "http_" and the status.
std::string code_text(const CommandError& error);
// The error of a written code (a name of the table or "http_<status>"); none for any other text.
std::optional<CommandError> error_from_code_text(std::string_view code, std::string message);

// {"code":…,"message":…} with "hint" only when there is one, compact.
std::string serialize_command_error(const CommandError& error);
// The same object, into a document being written.
void write_command_error(json::Writer& out, const CommandError& error);

}  // namespace command_error
