/*
 * Saves the chosen location and the favourites in the settings, then passes the result on to the
 * interface and the tray. select_node and toggle_favorite are the command entry points: they
 * serialize errors and leave the work to select_location and toggle_favorite_in_settings. The save
 * comes first in both, and a failed one ends the command before an event or tray refresh goes out.
 */
#include "desktop/catalogue/selection.hpp"

#include <algorithm>
#include <utility>

#include "desktop/model/engine_control.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/settings_events.hpp"
#include "desktop/state/settings_save.hpp"
#include "desktop/state/tray_control.hpp"

namespace catalogue {

runtime::Task<std::expected<void, command_error::CommandError>> select_location(
    state::AppState& state, storage::Store& store, engine_control::Control& engine, lib::AppHandle& handle,
    const lib::AppHandleCell& cell, std::optional<std::string> id) {
  // Compared before the write: afterwards the stored value would equal id either way, and a change
  // could no longer be told.
  const bool unchanged = settings_snapshot(state).selected == id;
  auto written = write_settings(state, store, [&id](settings::Settings& s) { s.selected = id; });
  if (!written) co_return std::unexpected(std::move(written).error());
  (void)state::emit_settings_record(handle, settings_snapshot(state));
  state::request_tray_refresh(cell);
  using enum connection_status::ConnectionState;
  // Read after the save, so a restart begins with the new choice already stored.
  const connection_status::ConnectionState status = connection_status_snapshot(*state.runtime).status;
  if (unchanged || (status != connecting && status != connected))
    co_return std::expected<void, command_error::CommandError>{};
  auto restart = engine.start_connection(false);
  co_return co_await std::move(restart);
}

}  // namespace catalogue

namespace catalogue {

std::expected<settings::Settings, command_error::CommandError> toggle_favorite_in_settings(const std::string& id,
                                                                                           state::AppState& state,
                                                                                           storage::Store& store) {
  return state::write_settings(state, store, [&id](settings::Settings& s) {
    // One call adds or removes a single entry: with [a, b], toggling a leaves [b], and toggling a
    // again gives [b, a], so the order can change.
    auto found = std::find(s.favorites.begin(), s.favorites.end(), id);
    if (found != s.favorites.end()) {
      s.favorites.erase(found);
    } else {
      s.favorites.push_back(id);
    }
  });
}

runtime::Task<invoke::Answer> select_node(state::Context ctx, std::optional<std::string> id) {
  const auto handle = ctx.handles->get();
  // Checked before the save, so without a handle the choice stays as it was; toggle_favorite saves
  // regardless and skips only the event.
  if (!handle)
    co_return std::unexpected(
        serialize_command_error(command_error::error_with_message(command_error::Code::internal, "no handle")));
  auto selecting =
      catalogue::select_location(*ctx.state, *ctx.store, *ctx.engine, *handle, *ctx.handles, std::move(id));
  auto selected = co_await std::move(selecting);
  if (!selected) co_return std::unexpected(serialize_command_error(selected.error()));
  co_return "null";
}

runtime::Task<invoke::Answer> toggle_favorite(state::Context ctx, std::string id) {
  auto job = [app = ctx.state, store = ctx.store, id = std::move(id)] {
    return toggle_favorite_in_settings(id, *app, *store);
  };
  auto toggling = runtime::run_blocking(*ctx.runtime, std::move(job));
  auto toggled = co_await std::move(toggling);
  // The outer failure means the job itself did not complete and carries a text; the inner one,
  // checked next, is the settings error.
  if (!toggled)
    co_return std::unexpected(
        serialize_command_error(command_error::error_with_message(command_error::Code::internal, toggled.error())));
  if (!*toggled) co_return std::unexpected(serialize_command_error(toggled->error()));
  if (const auto handle = ctx.handles->get()) (void)state::emit_settings(*handle, **toggled);
  state::request_tray_refresh(*ctx.handles);
  // The record is moved out last, because the event above still reads it.
  co_return state::settings_to_json(std::move(**toggled));
}

}  // namespace catalogue
