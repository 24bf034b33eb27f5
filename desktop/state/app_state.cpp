/*
 * Builds the shared state and takes copies out of it, so callers work on values of their own once
 * a lock is released. Each reader that locks a member tests the poisoned mark before it touches
 * the data and picks its fallback there. None of them holds two of these locks at once.
 */
#include "desktop/state/app_state.hpp"

#include "desktop/runtime/async_lock.hpp"
#include "desktop/state/engine_lock.hpp"

namespace state {

// Members are initialised in declaration order, `clock` first. The offsets must read
// `this->clock`, since the parameter of the same name has been moved from by then.
RuntimeState::RuntimeState(std::shared_ptr<const platform::Clock> clock, std::shared_ptr<state::EngineLock> engine)
    : clock(std::move(clock)),
      clock_offsets(std::make_shared<net::ClockOffsets>(this->clock)),
      engine(engine ? std::move(engine) : std::make_shared<state::EngineLock>()) {}

std::shared_ptr<runtime::AsyncLock> make_subscription_lock() { return std::make_shared<runtime::AsyncLock>(); }
std::shared_ptr<runtime::AsyncLock> make_measurement_lock() { return std::make_shared<runtime::AsyncLock>(); }

AppState::AppState(AppParts parts)
    : service_session(std::move(parts.service_session)),
      kill_job(std::move(parts.kill_job)),
      system_proxy(std::move(parts.system_proxy)),
      port_owner_sources(std::move(parts.port_owner_sources)),
      engine_ports(std::move(parts.engine_ports)),
      auto_select(std::move(parts.auto_select)) {}

settings::Settings settings_snapshot(const AppState& state) {
  const auto live = state.settings.read();
  if (live.poisoned()) return settings::default_settings();
  // The copy is made while `live` still holds the read lock, so no writer can change the settings
  // halfway through.
  return settings::clone_settings(*live);
}

std::vector<std::optional<Node>> nodes_by_ids(const AppState& state, std::span<const std::string> ids) {
  // One slot per requested id, so positions match the request: with nodes a and b, the ids b, x, b
  // give b, none, b.
  std::vector<std::optional<Node>> found(ids.size());
  if (ids.empty()) return found;
  const auto profile = state.profile.read();
  if (profile.poisoned()) return found;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    for (const Node& node : profile->nodes) {
      if (node.id == ids[i]) {
        found[i] = node;
        break;
      }
    }
  }
  return found;
}

connection_status::ConnectionStatus connection_status_snapshot(const RuntimeState& runtime) {
  const auto status = runtime.connection_status.read();
  if (status.poisoned()) return connection_status::ConnectionStatus{};
  return *status;
}

std::optional<net::LocalProxy> engine_proxy_endpoint(AppState& state) {
  auto endpoint = state.proxy_endpoint.lock();
  if (endpoint.poisoned()) return std::nullopt;
  return *endpoint;
}

std::uint64_t now_ms(const platform::Clock& clock) {
  const std::int64_t ms = clock.now_ms();
  // A plain cast would wrap a negative time: -1 would become 18446744073709551615.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace state

namespace state {

std::shared_ptr<state::AppState> try_app_state(const lib::AppHandle& handle) {
  return handle.managed<state::AppState>();
}

}  // namespace state
