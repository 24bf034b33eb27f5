#pragma once
// "settings.json": the settings record with its two secrets sealed, the load-time migration
// and the pending sealed link.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "desktop/model/settings.hpp"
#include "desktop/storage/store.hpp"

namespace storage {

struct SettingsLoad {
  settings::Settings settings;
  // A sealed link that did not open; written back until a new link is stored.
  std::optional<std::string> pending_sealed_url;
  // The file still holds a secret in the clear and sealing works: write it back now.
  bool rewrite = false;
};

// Reads the file at start. Never fails: every problem ends in the defaults.
SettingsLoad load_settings_file(storage::Store& store, const std::filesystem::path& path);

// Writes the whole file with both secrets sealed. When a secret cannot be sealed nothing is
// written and the old file stays: secrets never go to disk in the clear.
std::expected<void, SaveError> save_settings_file(storage::Store& store, const std::filesystem::path& path,
                                                  const settings::Settings& record,
                                                  const std::optional<std::string>& pending_sealed_url);

}  // namespace storage
