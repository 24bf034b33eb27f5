#include "desktop/service_client/service_answers.hpp"

#include <string>
#include <string_view>

namespace service_client {
namespace {

const json::Value* member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::string text_member(const json::Value& object, std::string_view key) {
  const json::Value* v = member(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<bool> flag(const json::Value& object, std::string_view key) {
  const json::Value* v = member(object, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

}  // namespace

bool answer_ok(const json::Value& answer) { return flag(answer, "ok").value_or(false); }

command_error::CommandError answer_refusal(const json::Value& answer) {
  const json::Value* code = member(answer, "code");
  std::optional<command_error::Code> known;
  if (code && code->is_string()) known = error_codes::code_from_name(code->get_ref<const std::string&>());
  return command_error::error_with_message(known.value_or(command_error::Code::service_error),
                                           text_member(answer, "message"));
}

protocol::HelloAnswer hello_answer(const json::Value& answer) {
  protocol::HelloAnswer hello;
  if (const json::Value* features = member(answer, "features"); features && features->is_array())
    for (const json::Value& word : *features)
      if (word.is_string()) hello.features.push_back(word.get<std::string>());
  hello.version = text_member(answer, "version");
  return hello;
}

StatusFlags status_flags(const json::Value& answer) {
  return {.running = flag(answer, "running"),
          .killSwitch = flag(answer, "killSwitch"),
          .adapterRefused = flag(answer, "adapterRefused")};
}

}  // namespace service_client
