/*
 * Waits, runs the supplied detection and reports the outcome for one connection. The connection is
 * known by the generation passed in, which is compared with the engine's current one after the
 * pause and again after the detection.
 */
#include "desktop/engine/leak_check.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "desktop/state/app_state.hpp"
#include "desktop/state/events.hpp"
#include "desktop/state/log_sink.hpp"

namespace engine {
namespace {

bool moved_on(const state::AppState& state, std::uint64_t generation) {
  return state.engine_generation.load() != generation;
}

std::string joined(const std::vector<std::string>& labels) {
  std::string out;
  for (const auto& label : labels) {
    if (!out.empty()) out += ", ";
    out += label;
  }
  return out;
}

}  // namespace

boost::asio::awaitable<void> check_leak(std::shared_ptr<state::AppState> state, std::uint64_t generation,
                                        LeakCheckEnv env) {
  auto pausing = env.pause->sleep(*state, kLeakCheckDelay);
  co_await std::move(pausing);
  if (moved_on(*state, generation)) co_return;
  auto detecting = env.detect();
  const net::LeakResult leaking = co_await std::move(detecting);
  state::RuntimeState& runtime = *state->runtime;
  if (!leaking) {
    // Said even after a reconnect: the user learns the check could not run at all.
    state::log_app_line(runtime, "Проверка утечек пропущена: нет curl или сервисы «мой IP» не ответили напрямую");
    co_return;
  }
  // The detection takes time as well, and a list measured across a reconnect says nothing reliable
  // about the present connection.
  if (moved_on(*state, generation)) co_return;
  // An empty list means the detection ran and found nothing, unlike the missing result handled
  // above.
  if (leaking->empty()) {
    state::log_app_line(runtime, "Проверка утечек: трафик программ идёт через туннель");
    co_return;
  }
  const std::string labels = joined(*leaking);
  state::append_log_line(runtime, "app", fmt::format("Утечка мимо туннеля: {}", labels));
  events::emit_toast_key("leak.detected", labels, *env.handles);
}

}  // namespace engine
