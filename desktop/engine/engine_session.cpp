/*
 * Fills a new session record from a connect request, before any process belongs to it.
 */
#include "desktop/engine/engine_session.hpp"

#include "desktop/state/app_state.hpp"

namespace engine {

EngineSession new_engine_session(std::shared_ptr<state::AppState> state, const engine_types::ConnectRequest& request,
                                 const engine_types::LocalPorts& ports) {
  EngineSession session;
  session.request = clone_connect_request(request);
  session.request.previous_failure.reset();
  session.ports = ports;
  session.mode = request.settings.mode;
  session.routing_mode = request.settings.route.mode;
  session.marker_path = request.run_dir / std::string(model::kProxyMarkerFile);
  // Without a state both the generation and the start time stay 0.
  if (state) {
    session.generation = state->engine_generation.load();
    session.started_monotonic_ms = state->runtime->clock->monotonic_ms();
  }
  // Moved last, because the block above still reads through `state`.
  session.state = std::move(state);
  return session;
}

}  // namespace engine
