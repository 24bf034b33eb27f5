#include "desktop/model/command_error.hpp"

#include "core/base/json/json.hpp"
#include "core/base/json/members.hpp"

namespace command_error {

CommandError error_from_texts(std::string_view code, std::string_view message) {
  return CommandError{std::string(code), std::string(message), std::nullopt};
}

CommandError error_with_message(std::string_view code, std::string message) {
  return CommandError{std::string(code), std::move(message), std::nullopt};
}

void write_command_error(json::Writer& out, const CommandError& error) {
  out.begin_object();
  json::json_field_str(out, "code", error.code);
  json::json_field_str(out, "message", error.message);
  if (error.hint) json::json_field_str(out, "hint", *error.hint);
  out.end_object();
}

std::string serialize_command_error(const CommandError& error) {
  json::Writer w;
  write_command_error(w, error);
  return w.take();
}

}  // namespace command_error
