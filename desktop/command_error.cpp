/*
 * Builds command errors from a code and a message, and turns one into the JSON text a caller
 * receives.
 */
#include "desktop/command_error.hpp"

#include "core/base/json/json.hpp"
#include "core/base/json/members.hpp"

namespace commands {

CommandError error_from_texts(std::string_view code, std::string_view message) {
  return CommandError{std::string(code), std::string(message), std::nullopt};
}

CommandError error_with_message(std::string_view code, std::string message) {
  return CommandError{std::string(code), std::move(message), std::nullopt};
}

std::string serialize_command_error(const CommandError& error) {
  json::Writer w;
  w.begin_object();
  json::json_field_str(w, "code", error.code);
  json::json_field_str(w, "message", error.message);
  // Both builders above leave the hint unset, so their errors serialize with two members, "code"
  // and "message", and no "hint": null.
  if (error.hint) json::json_field_str(w, "hint", *error.hint);
  w.end_object();
  return w.take();
}

}  // namespace commands
