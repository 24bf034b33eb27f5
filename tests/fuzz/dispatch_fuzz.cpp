// Arbitrary command names and argument documents through the dispatcher: nothing crashes, a name
// outside the table is left unanswered, and every other call ends in exactly one answer, the
// decoder's rejection or the body's. Every body is replaced by one that answers null, so the
// arguments reach the decoding of every row without a body touching files or state.
// Input: the command name, a line break, then the arguments as JSON text (text that does not
// parse is sent as a JSON string, which no command accepts as its arguments object).
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/reader.hpp"
#include "desktop/commands/command_args.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/commands/phone_commands.hpp"

namespace {

struct Answers {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<invoke::Answer> given;
};

runtime::Task<invoke::Answer> answer_null(state::Context, commands::Args) { co_return "null"; }

std::vector<commands::Body> null_bodies() {
  std::vector<commands::Body> bodies;
  for (const commands::Command& row : commands::command_table()) {
    if (row.kind == commands::Kind::sync)
      bodies.emplace_back(commands::SyncBody([](const state::Context&, commands::Args) { return "null"; }));
    else
      bodies.emplace_back(commands::AsyncBody(answer_null));
  }
  return bodies;
}

std::string json_string(std::string_view text) {
  json::Writer w;
  w.string(text);
  return w.take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static runtime::Runtime rt(2, 1);
  static const std::vector<commands::Body> bodies = null_bodies();

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t line = input.find('\n');
  const std::string_view name = input.substr(0, line);
  const std::string_view text = line == std::string_view::npos ? std::string_view() : input.substr(line + 1);
  auto parsed = json::parse_value(text);
  const json::Value args = parsed ? std::move(*parsed) : json::Value(std::string(text));
  (void)commands::is_bar_color(text);

  const commands::Command* row = commands::find_command(name);
  if (row && row->name != name) std::abort();

  auto answers = std::make_shared<Answers>();
  invoke::Responder responder([answers](invoke::Answer a) {
    {
      std::lock_guard lock(answers->mutex);
      answers->given.push_back(std::move(a));
    }
    answers->arrived.notify_all();
  });
  state::Context ctx;
  ctx.runtime = &rt;
  ctx.handles = &lib::app_handle();
  const bool handled = commands::dispatch(ctx, {std::string(name), args, responder}, bodies);
  if (handled != (row != nullptr)) std::abort();
  if (!row) {
    if (responder.answered()) std::abort();
    return 0;
  }
  if (row->kind == commands::Kind::sync && !responder.answered()) std::abort();

  std::unique_lock lock(answers->mutex);
  answers->arrived.wait(lock, [&] { return !answers->given.empty(); });
  if (answers->given.size() != 1) std::abort();
  // The answer agrees with the decoder: its rejection text as a JSON string, or the body's null.
  auto decoded = commands::decode_args(row->name, row->arguments(), args);
  const invoke::Answer expected =
      decoded ? invoke::Answer("null") : invoke::Answer(std::unexpected(json_string(decoded.error())));
  if (answers->given.front() != expected) std::abort();
  if (!decoded && !decoded.error().starts_with("invalid args `")) std::abort();
  return 0;
}
