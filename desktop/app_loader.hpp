#pragma once
// The start of the program: fills the application state from the data folder's files once.
#include <filesystem>
#include <memory>

#include "desktop/state.hpp"
#include "desktop/store.hpp"

namespace state {

// Reads "settings.json", "profile.json" and "local.json", then the subscription registry and the
// certificate pins, and assembles the state around `runtime`. Never fails: every unusable file
// ends in its defaults. Runs before the state is shared, so it takes none of its locks.
std::shared_ptr<AppState> load_app_files(store::Store& store, const std::filesystem::path& data_dir,
                                         const std::filesystem::path& cores_dir,
                                         std::shared_ptr<RuntimeState> runtime);

}  // namespace state
