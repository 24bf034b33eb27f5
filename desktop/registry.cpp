/*
 * Answers an empty registry without consulting the store, folder or link.
 */
#include "desktop/registry.hpp"

namespace profiles {

std::vector<Entry> load_subscription_registry(store::Store&, const std::filesystem::path&,
                                              const std::optional<std::string>&) {
  return {};
}

}  // namespace profiles
