#pragma once
// Answers several command bodies share; below the command table, so a body never needs the table.
#include <optional>
#include <string>

#include "desktop/model/invoke.hpp"

namespace commands {

// The JSON string, or null when absent.
invoke::Answer optional_string_answer(const std::optional<std::string>& text);
void respond_optional_string(invoke::Responder& responder, const std::optional<std::string>& text);

}  // namespace commands
