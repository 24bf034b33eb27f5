// Any answer line the service may send, read by every reader the desktop has for the pipe's
// answers: each agrees with a plain lookup of the members in the parsed tree, and an answer
// written from what was read reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error_codes.hpp"
#include "core/base/json/access.hpp"
#include "core/base/json/reader.hpp"
#include "core/base/text.hpp"
#include "core/pipe/protocol.hpp"
#include "desktop/service_client/service_answers.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

std::optional<bool> sent_flag(const json::Value& answer, std::string_view key) {
  const json::Value* v = json::member(answer, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::string sent_text(const json::Value& answer, std::string_view key) {
  const std::string* s = json::string_member(answer, key);
  return s ? *s : std::string();
}

std::vector<std::string> sent_texts(const json::Value& answer, std::string_view key) {
  std::vector<std::string> out;
  if (const json::Value* list = json::array_member(answer, key))
    for (const json::Value& element : *list)
      if (element.is_string()) out.push_back(element.get<std::string>());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The exchange hands the readers only valid UTF-8 that parsed.
  if (!text::is_valid_utf8(text)) return 0;
  const auto parsed = json::parse_value(text);
  if (!parsed) return 0;
  const json::Value& answer = *parsed;

  const bool ok = service_client::answer_ok(answer);
  require(ok == (sent_flag(answer, "ok") == true));

  const command_error::CommandError refusal = service_client::answer_refusal(answer);
  const auto known = error_codes::code_from_name(sent_text(answer, "code"));
  require(refusal.code == known.value_or(command_error::Code::service_error));
  require(refusal.message == sent_text(answer, "message"));

  const protocol::HelloAnswer hello = service_client::hello_answer(answer);
  require(hello.features == sent_texts(answer, "features"));
  require(hello.version == sent_text(answer, "version"));

  const service_client::StatusFlags flags = service_client::status_flags(answer);
  require(flags.running == sent_flag(answer, "running"));
  require(flags.killSwitch == sent_flag(answer, "killSwitch"));
  require(flags.adapterRefused == sent_flag(answer, "adapterRefused"));

  // What was read, written as the service writes it and read again, is what was read.
  const protocol::HelloAnswer again = service_client::hello_answer(protocol::answer_value(hello));
  require(again.features == hello.features && again.version == hello.version);
  const protocol::StatusAnswer status{.adapterRefused = flags.adapterRefused.value_or(false),
                                      .killSwitch = flags.killSwitch.value_or(false),
                                      .running = flags.running.value_or(false)};
  const service_client::StatusFlags reread = service_client::status_flags(protocol::answer_value(status));
  require(reread.running == status.running && reread.killSwitch == status.killSwitch &&
          reread.adapterRefused == status.adapterRefused);
  const json::Value written = protocol::error_response(refusal.code, refusal.message);
  require(!service_client::answer_ok(written));
  const command_error::CommandError refused = service_client::answer_refusal(written);
  require(refused.code == refusal.code && refused.message == refusal.message);
  return 0;
}
