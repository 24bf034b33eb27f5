#pragma once
// The start of the program: fills the application state from the data folder's files once.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/engine/proxy_reclaim.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/storage/key_registry.hpp"
#include "desktop/storage/store.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/files.hpp"

namespace program {

// The parts of the state the program's own modules make: a fresh kill job, the system's proxy
// facilities and port owners, an empty service session slot and empty automatic-choice tables.
state::AppParts system_app_parts();

// Reads "settings.json", "profile.json" and "local.json", then the subscription registry (kept to
// the catalogue's `hosts`, which the state keeps) and the certificate pins, and assembles the
// state around `runtime`. Never fails: every unusable file ends in its defaults. Runs before the
// state is shared, so it takes none of its locks.
std::shared_ptr<state::AppState> load_app_files(storage::Store& store, const std::filesystem::path& data_dir,
                                                const std::filesystem::path& cores_dir,
                                                std::shared_ptr<state::RuntimeState> runtime,
                                                storage::HostList hosts = storage::builtin_catalogue_hosts());

}  // namespace program

namespace program {

// Set-up's state initialiser: sets `*first_setup` first, makes the data folder (a failure is
// printed and set-up goes on), creates the runtime part, opens the log and logs the start line,
// loads the files, then hands the "run" folder to `reclaim` (force off) so a system proxy a
// crashed run left behind is restored. `host::init_app_state` runs it once and keeps the result.
// `hosts`: the catalogue's host list (tests name their own).
std::shared_ptr<state::AppState> init_app_state(storage::Store& store, std::shared_ptr<platform::FileOps> files,
                                                std::shared_ptr<const platform::Clock> clock,
                                                const std::filesystem::path& data_dir,
                                                const std::filesystem::path& cores_dir, bool* first_setup = nullptr,
                                                const engine::ReclaimSystemProxy& reclaim = {},
                                                storage::HostList hosts = storage::builtin_catalogue_hosts());

// The path text with a verbatim prefix removed: "\\?\UNC\" (any case of "UNC") becomes
// "\\", any other "\\?\" is dropped; every other text is unchanged.
std::string strip_verbatim_prefix(std::string_view text);

// The engines' folder as text: "cores" under the resource folder (the executable's), else under
// the executable's folder, else the relative "cores"; its verbatim prefix removed.
std::string cores_folder_text(const std::optional<std::filesystem::path>& resource_dir,
                              const std::optional<std::filesystem::path>& exe_dir);

}  // namespace program
