#include "desktop/commands/command_answer.hpp"

#include "core/base/json/json.hpp"

namespace commands {

invoke::Answer optional_string_answer(const std::optional<std::string>& text) {
  if (!text) return "null";
  json::Writer out;
  out.string(*text);
  return out.take();
}

void respond_optional_string(invoke::Responder& responder, const std::optional<std::string>& text) {
  responder.answer(optional_string_answer(text));
}

}  // namespace commands
