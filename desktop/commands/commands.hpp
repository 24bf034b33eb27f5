#pragma once
// The command dispatcher: the interface's 75 commands with their kinds and arguments, and the one
// table through which each reaches its body. Sync commands are answered before the dispatcher
// returns; async ones run as tasks on the runtime and answer in the order they finish.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "desktop/commands/command_args.hpp"
#include "desktop/model/invoke.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/state/command_context.hpp"

namespace commands {

enum class Kind : std::uint8_t { sync, async };

// One row of the command table.
struct Command {
  std::string_view name;
  Kind kind = Kind::async;
  // The type of the answer's value, written as desktop/model/contract.hpp reads types; a failure
  // answers a CommandError, or the text of a refusal of the arguments.
  std::string_view answer = "unknown";
  std::array<ArgSpec, 2> args{};  // in decoding order; unused places have an empty key

  constexpr std::span<const ArgSpec> arguments() const {
    std::size_t n = 0;
    while (n < args.size() && !args[n].key.empty()) ++n;
    return {args.data(), n};
  }
};

// The 75 rows, in table order.
std::span<const Command> command_table();

// The row named exactly `name` (byte for byte, case-sensitive), found by length and then bytes
// without allocating; null for every other name.
const Command* find_command(std::string_view name);

// A body takes the context and the row's decoded arguments in the row's order; it answers the
// value's JSON, or a rejection's JSON (the serialized command error). A body that throws is
// answered as "internal" with the exception's text.
using SyncBody = std::function<invoke::Answer(const state::Context&, Args)>;
using AsyncBody = std::function<runtime::Task<invoke::Answer>(state::Context, Args)>;
using Body = std::variant<SyncBody, commands::AsyncBody>;

// The program's bodies, one per row of command_table() in its order. A row whose body has not
// landed decodes its arguments and answers {"code":"internal","message":"not available"}.
std::span<const commands::Body> command_bodies();

// True for the names of the table, after answering (sync) or after spawning the task on
// ctx.runtime (async); false for any other name, and nothing is answered: the caller rejects the
// call with not_found_text(name).
bool invoke_handler(const state::Context& ctx, invoke::Invoke invoke);

// invoke_handler over another body table, one body per row (tests replace single bodies in a copy
// of command_bodies()). A body of the other kind than its row's is answered "internal".
bool dispatch(const state::Context& ctx, invoke::Invoke invoke, std::span<const commands::Body> bodies);

// "Command NAME not found"
std::string not_found_text(std::string_view name);

}  // namespace commands
