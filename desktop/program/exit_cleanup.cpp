/*
 * Two blocking ways out of the program, each starting a coroutine on the runtime's executor and
 * waiting for its future on the calling thread. The run loop's end asks for an orderly stop first,
 * while the session's end goes straight to the fallback under a single time limit. Both flush the
 * log after the wait, so that the clean-up's lines are in it.
 */
#include "desktop/program/exit_cleanup.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "desktop/engine/disconnect.hpp"
#include "desktop/engine/exit_fallback.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/runtime/time_limit.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/log_sink.hpp"
#include "desktop/storage/run_markers.hpp"
#include "desktop/updater/updater_state.hpp"

namespace program {

boost::asio::awaitable<void> exit_with_fallback(std::shared_ptr<state::AppState> state, std::filesystem::path run_dir) {
  auto running = engine::stop_or_clean_up(std::move(state), std::move(run_dir), true);
  co_await std::move(running);
}

void run_exit_cleanup(runtime::Runtime& rt, std::shared_ptr<state::AppState> state, std::filesystem::path run_dir) {
  boost::asio::co_spawn(rt.executor(), exit_with_fallback(std::move(state), std::move(run_dir)),
                        boost::asio::use_future)
      .get();
}

void on_run_loop_exit(lib::AppHandle& app, runtime::Runtime& rt) {
  const auto state = state::try_app_state(app);
  if (!state) return;
  const auto run_dir = state->data_dir / storage::kRunFolder;
  // Comes before the blocking clean-up, so a process killed during that has already dealt with the
  // marker.
  updater::remove_boot_pending(run_dir);
  engine::mark_exiting(*state);
  run_exit_cleanup(rt, state, run_dir);
  // The buffered lines, the clean-up's own among them, would otherwise go with the process.
  if (state->runtime) state::flush_log(*state->runtime);
}

}  // namespace program

namespace program {

namespace {
// The true says only that the clean-up ended; it gives the time limit a result to carry, which the
// caller drops.
boost::asio::awaitable<bool> cleanup_task(std::shared_ptr<state::AppState> state, std::filesystem::path run_dir) {
  auto cleaning = engine::exit_cleanup(std::move(state), std::move(run_dir));
  co_await std::move(cleaning);
  co_return true;
}
}  // namespace

boost::asio::awaitable<void> session_end_cleanup(std::shared_ptr<state::AppState> state,
                                                 std::filesystem::path run_dir) {
  const engine::StopSleep sleep = engine::lifecycle_sleep(*state);
  // state is copied here, not moved, so this frame also holds the application state until the wait
  // is over.
  auto cleaning = runtime::within(engine::kSessionEndCleanupLimit, sleep, cleanup_task(state, std::move(run_dir)));
  (void)co_await std::move(cleaning);
}

void run_session_end_cleanup(runtime::Runtime& rt, std::shared_ptr<state::AppState> state,
                             std::filesystem::path run_dir) {
  // Copied before state is moved into the coroutine: afterwards state is null and the runtime
  // could not be reached through it for the flush.
  const auto runtime = state->runtime;
  boost::asio::co_spawn(rt.executor(), session_end_cleanup(std::move(state), std::move(run_dir)),
                        boost::asio::use_future)
      .get();
  // The session's end takes the process with it: nothing buffered may wait for a later write.
  if (runtime) state::flush_log(*runtime);
}

}  // namespace program
