#include "desktop/catalogue/selection.hpp"

#include <algorithm>
#include <utility>

#include "desktop/model/engine_control.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/settings_events.hpp"
#include "desktop/state/settings_save.hpp"
#include "desktop/state/tray_control.hpp"

namespace state {

runtime::Task<std::expected<void, commands::CommandError>> select_location(AppState& state, store::Store& store,
                                                                           engine::Control& engine,
                                                                           lib::AppHandle& handle,
                                                                           const lib::AppHandleCell& cell,
                                                                           std::optional<std::string> id) {
  const bool unchanged = settings_snapshot(state).selected == id;
  auto written = write_settings(state, store, [&id](settings::Settings& s) { s.selected = id; });
  if (!written) co_return std::unexpected(std::move(written).error());
  (void)emit_settings_record(handle, settings_snapshot(state));
  lib::request_tray_refresh(cell);
  using enum ConnectionState;
  const ConnectionState status = connection_status_snapshot(*state.runtime).status;
  if (unchanged || (status != connecting && status != connected))
    co_return std::expected<void, commands::CommandError>{};
  auto restart = engine.start_connection(false);
  co_return co_await std::move(restart);
}

}  // namespace state

namespace commands {

std::expected<settings::Settings, CommandError> toggle_favorite_in_settings(const std::string& id,
                                                                            state::AppState& state,
                                                                            store::Store& store) {
  return state::write_settings(state, store, [&id](settings::Settings& s) {
    auto found = std::find(s.favorites.begin(), s.favorites.end(), id);
    if (found != s.favorites.end()) {
      s.favorites.erase(found);
    } else {
      s.favorites.push_back(id);
    }
  });
}

runtime::Task<Answer> select_node(Context ctx, std::optional<std::string> id) {
  const auto handle = ctx.handles->get();
  if (!handle) co_return std::unexpected(serialize_command_error(error_with_message("internal", "no handle")));
  auto selecting = state::select_location(*ctx.state, *ctx.store, *ctx.engine, *handle, *ctx.handles, std::move(id));
  auto selected = co_await std::move(selecting);
  if (!selected) co_return std::unexpected(serialize_command_error(selected.error()));
  co_return "null";
}

runtime::Task<Answer> toggle_favorite(Context ctx, std::string id) {
  auto job = [app = ctx.state, store = ctx.store, id = std::move(id)] {
    return toggle_favorite_in_settings(id, *app, *store);
  };
  auto toggling = runtime::run_blocking(*ctx.runtime, std::move(job));
  auto toggled = co_await std::move(toggling);
  if (!toggled) co_return std::unexpected(serialize_command_error(error_with_message("internal", toggled.error())));
  if (!*toggled) co_return std::unexpected(serialize_command_error(toggled->error()));
  if (const auto handle = ctx.handles->get()) (void)emit_settings(*handle, **toggled);
  lib::request_tray_refresh(*ctx.handles);
  co_return settings_to_json(std::move(**toggled));
}

}  // namespace commands
