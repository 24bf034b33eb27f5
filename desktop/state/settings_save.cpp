/*
 * Saves settings by copy, edit, write and swap. write_settings_if holds the save lock from start
 * to end, so no other save can slip in between, while the settings lock is held only for the copy
 * and the final swap. The pending sealed link is shared state that goes into the file beside the
 * record.
 */
#include "desktop/state/settings_save.hpp"

#include <string>
#include <utility>

#include "desktop/storage/settings_file.hpp"

namespace state {

void clear_pending_sealed_url(AppState& state) {
  auto pending = state.pending_sealed_url.lock();
  if (!pending.poisoned()) *pending = std::nullopt;
}

std::expected<std::optional<settings::Settings>, command_error::CommandError> write_settings_if(
    AppState& state, storage::Store& store, const std::function<bool(settings::Settings&)>& edit) {
  const auto lock_failed = [] {
    return std::unexpected(command_error::error_from_texts(command_error::Code::internal, "settings lock"));
  };
  // A poisoned save lock is taken all the same: it only orders writers.
  auto turn = state.settings_save.lock();
  settings::Settings next;
  {
    const auto stored = state.settings.read();
    if (stored.poisoned()) return lock_failed();
    next = settings::clone_settings(*stored);
  }
  // A refused edit costs nothing: whatever it did to the copy is dropped here.
  if (!edit(next)) return std::optional<settings::Settings>();
  std::optional<std::string> pending;
  {
    auto link = state.pending_sealed_url.lock();
    // A poisoned link lock lets the save go on, with no link in the file.
    if (!link.poisoned()) pending = *link;
  }
  if (auto saved = storage::save_settings_file(store, state.data_dir / "settings.json", next, pending); !saved)
    return std::unexpected(command_error::error_with_message(command_error::Code::io, std::move(saved).error().message));
  // Only after a successful write, so a failed save keeps the link for the next one.
  if (next.subscriptionUrl) clear_pending_sealed_url(state);
  {
    auto live = state.settings.write();
    // The file holds the new record already; memory keeps the old one rather than trust a
    // value a failed writer left behind.
    if (live.poisoned()) return lock_failed();
    *live = settings::clone_settings(next);
  }
  return std::optional(std::move(next));
}

std::expected<settings::Settings, command_error::CommandError> write_settings(
    AppState& state, storage::Store& store, const std::function<void(settings::Settings&)>& edit) {
  auto written = write_settings_if(state, store, [&edit](settings::Settings& next) {
    edit(next);
    return true;
  });
  if (!written) return std::unexpected(std::move(written).error());
  // The first star opens the expected, the second the optional, which is filled because the
  // wrapped edit returns true.
  return std::move(**written);
}

}  // namespace state
