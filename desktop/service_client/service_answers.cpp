#include "desktop/service_client/service_answers.hpp"

#include <utility>

#include "core/base/json/fields.hpp"
#include "core/base/json/reader.hpp"

namespace service_client {
namespace {

// An answer into its record through the record's table, tolerantly; `record` holds what a member
// not sent reads as.
template <class R, std::size_t N>
fields::Tolerant<R, N> read_answer(const json::Value& answer, const fields::Table<R, N>& table, R record = {}) {
  // The answer came through the parser, which nests no deeper than a document holds.
  auto doc = json::Document::from_value(answer);
  if (!doc) return {std::move(record), {}};
  return fields::read_tolerant(doc->root(), table, std::move(record));
}

template <class R, std::size_t N>
std::optional<bool> flag(const fields::Tolerant<R, N>& read, std::size_t index, bool value) {
  return read.given[index] ? std::optional<bool>(value) : std::nullopt;
}

}  // namespace

bool answer_ok(const json::Value& answer) {
  // Only a sent true accepts.
  return read_answer(answer, protocol::kOkAnswerFields, protocol::OkAnswer{.ok = false}).record.ok;
}

command_error::CommandError answer_refusal(const json::Value& answer) {
  protocol::ErrorAnswer refusal = read_answer(answer, protocol::kErrorAnswerFields).record;
  const std::optional<command_error::Code> known = error_codes::code_from_name(refusal.code);
  return command_error::error_with_message(known.value_or(command_error::Code::service_error),
                                           std::move(refusal.message));
}

protocol::HelloAnswer hello_answer(const json::Value& answer) {
  return read_answer(answer, protocol::kHelloAnswerFields).record;
}

StatusFlags status_flags(const json::Value& answer) {
  constexpr auto& kTable = protocol::kStatusAnswerFields;
  const auto read = read_answer(answer, kTable);
  return {.running = flag(read, fields::index_of(kTable, "running"), read.record.running),
          .killSwitch = flag(read, fields::index_of(kTable, "killSwitch"), read.record.killSwitch),
          .adapterRefused = flag(read, fields::index_of(kTable, "adapterRefused"), read.record.adapterRefused)};
}

}  // namespace service_client
