#pragma once
// The subscription keys the user has added besides the active one.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/model/profile.hpp"
#include "desktop/store.hpp"

namespace profiles {

// One stored key; the url is its identity.
struct Entry {
  std::string url;
  std::optional<std::string> name;
  std::optional<std::string> selected;  // its location choice while it is not the active key
  std::optional<Profile> profile;       // its last content while it is not the active key
};

// The registry at start, for the active link (none when absent or still sealed). Never fails.
// Reading "subscriptions.json" arrives with the subscription catalogue; until then it is empty.
std::vector<Entry> load_subscription_registry(store::Store& store, const std::filesystem::path& data_dir,
                                              const std::optional<std::string>& active_url);

}  // namespace profiles
