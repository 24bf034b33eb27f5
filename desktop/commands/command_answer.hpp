#pragma once
// Answers several command bodies share; below the command table, so a body never needs the table.
#include <optional>
#include <string>
#include <string_view>

#include "desktop/model/command_error.hpp"
#include "desktop/model/invoke.hpp"

namespace commands {

// The JSON string, or null when absent.
invoke::Answer optional_string_answer(const std::optional<std::string>& text);
void respond_optional_string(invoke::Responder& responder, const std::optional<std::string>& text);

// A failed answer: the error as the interface reads it.
invoke::Answer error_answer(const command_error::CommandError& error);
// The same for a code and its message, without a hint.
invoke::Answer error_answer(command_error::Code code, std::string_view message);

}  // namespace commands
