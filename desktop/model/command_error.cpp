/*
 * Builds command errors and converts them to and from their written form. code_text and
 * error_from_code_text are the two directions of one mapping, and the serializer writes the code
 * through code_text, so a change to one must be matched in the other.
 */
#include "desktop/model/command_error.hpp"

#include "core/base/json/json.hpp"
#include "core/base/json/members.hpp"

namespace command_error {

CommandError error_from_texts(Code code, std::string_view message) {
  return CommandError{code, std::string(message), std::nullopt};
}

CommandError error_with_message(Code code, std::string message) {
  return CommandError{code, std::move(message), std::nullopt};
}

std::string code_text(const CommandError& error) {
  if (error.code == Code::http_status) return error_codes::http_status_name(error.http_status);
  return std::string(error_codes::code_name(error.code));
}

std::optional<CommandError> error_from_code_text(std::string_view code, std::string message) {
  // Table names are tried first; a text such as "http_404" that is not among them then becomes
  // Code::http_status with 404 kept in http_status, from which code_text rebuilds the text.
  if (const auto named = error_codes::code_from_name(code)) return error_with_message(*named, std::move(message));
  const auto status = error_codes::http_status_from_name(code);
  if (!status) return std::nullopt;
  CommandError error = error_with_message(Code::http_status, std::move(message));
  error.http_status = *status;
  return error;
}

void write_command_error(json::Writer& out, const CommandError& error) {
  out.begin_object();
  json::json_field_str(out, "code", code_text(error));
  json::json_field_str(out, "message", error.message);
  if (error.hint) json::json_field_str(out, "hint", error_codes::hint_name(*error.hint));
  out.end_object();
}

std::string serialize_command_error(const CommandError& error) {
  json::Writer w;
  write_command_error(w, error);
  return w.take();
}

}  // namespace command_error
