/*
 * Drives the connection through the context's engine control and takes it down in order before a
 * restart. Starting and stopping are awaited, so the answer goes out once the flow has ended. The
 * restart path works on the state directly and needs no engine control: it records whether to
 * reconnect, stops the engine and then turns to the registered ProgramRestart.
 */
#include "desktop/commands/connection_commands.hpp"

#include <fstream>
#include <string>

#include "desktop/commands/command_answer.hpp"
#include "desktop/engine/exit_fallback.hpp"
#include "desktop/model/engine_control.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/storage/run_markers.hpp"
#include "desktop/updater/updater_state.hpp"

namespace commands {
namespace {

// The marker only asks the next start to reconnect; a failed write is not worth a word.
void write_resume_marker(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace

runtime::Task<invoke::Answer> connect(state::Context ctx) {
  if (!ctx.engine)
    co_return error_answer(command_error::Code::internal, "no engine control");
  auto starting = ctx.engine->start_connection(true);
  const auto started = co_await std::move(starting);
  if (!started) co_return error_answer(started.error());
  co_return "null";
}

runtime::Task<invoke::Answer> disconnect(state::Context ctx) {
  if (!ctx.engine)
    co_return error_answer(command_error::Code::internal, "no engine control");
  auto stopping = ctx.engine->stop_connection();
  co_await std::move(stopping);
  co_return "null";
}

runtime::Task<invoke::Answer> restart_app(state::Context ctx) {
  const auto handle = ctx.handles ? ctx.handles->get() : nullptr;
  if (const auto state = ctx.state) {
    // Read before the stop below, because the marker depends on the status at the time of the
    // request, not on what the disconnect leaves.
    const auto status = state::connection_status_snapshot(*state->runtime).status;
    if (status == connection_status::ConnectionState::connecting ||
        status == connection_status::ConnectionState::connected)
      write_resume_marker(updater::resume_marker_path(state->data_dir),
                          std::to_string(state::now_ms(*state->runtime->clock)));
    engine::mark_exiting(*state);
    const auto run_dir = state->data_dir / storage::kRunFolder;
    auto stopping = engine::stop_or_clean_up(state, run_dir, false);
    co_await std::move(stopping);
    updater::remove_boot_pending(run_dir);
  }
  // A null handle gives a null restart, and the && then keeps the handle from being dereferenced.
  // The posted lambda holds its own copies of both, as this coroutine may have finished by the
  // time it runs.
  const auto restart = handle ? handle->managed<ProgramRestart>() : nullptr;
  if (restart && !handle->run_on_main_thread([handle, restart] { restart->restart(*handle); }))
    restart->restart(*handle);
  co_return "null";
}

}  // namespace commands
