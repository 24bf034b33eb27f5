/*
 * Runs the current session's own connect request once more. The request is cloned and the engine
 * generation read within one hold of the engine lock; the lock is released before the request is
 * refreshed and handed to connect_run, so neither wait keeps others from the engine.
 */
#include "desktop/engine/reconnect.hpp"

#include <optional>
#include <utility>

#include "desktop/engine/engine_session.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/engine_lock.hpp"

namespace engine {

boost::asio::awaitable<std::expected<bool, command_error::CommandError>> reconnect_current(
    std::shared_ptr<state::AppState> state, std::shared_ptr<const RunEnv> env, ReconnectMarks marks) {
  std::optional<engine_types::ConnectRequest> copy;
  std::uint64_t generation = 0;
  {
    auto locking = state::lock_engine(*state->runtime);
    auto guard = co_await std::move(locking);
    if (!guard->session) co_return false;
    copy = clone_connect_request(guard->session->request);
    // Read before the guard goes, so the number stamped on the request below belongs with the
    // session just cloned.
    generation = state->engine_generation.load();
  }
  auto refreshing = prepare_retry_request(state, *env, std::move(*copy));
  engine_types::ConnectRequest request = co_await std::move(refreshing);
  request.generation_guard = generation;
  if (marks.recovering) {
    request.attempt = 1;
    request.recovering = true;
  }
  auto running = connect_run(std::move(state), std::move(env), std::move(request));
  auto ran = co_await std::move(running);
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  co_return true;
}

}  // namespace engine
