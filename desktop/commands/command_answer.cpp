/*
 * Turns shared results into invoke answers: an optional text becomes JSON, and a command error
 * becomes the failed side, with the code-and-message overload building a full error first.
 */
#include "desktop/commands/command_answer.hpp"

#include "core/base/json/json.hpp"

namespace commands {

invoke::Answer optional_string_answer(const std::optional<std::string>& text) {
  // Only absence gives null; an empty string goes through the writer.
  if (!text) return "null";
  json::Writer out;
  out.string(*text);
  return out.take();
}

void respond_optional_string(invoke::Responder& responder, const std::optional<std::string>& text) {
  responder.answer(optional_string_answer(text));
}

invoke::Answer error_answer(const command_error::CommandError& error) {
  return std::unexpected(command_error::serialize_command_error(error));
}

invoke::Answer error_answer(command_error::Code code, std::string_view message) {
  return error_answer(command_error::error_from_texts(code, message));
}

}  // namespace commands
