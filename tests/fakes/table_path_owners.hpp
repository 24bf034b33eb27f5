#pragma once
// The file system's owners as a table: listed paths answer their entry, every other path the
// default (a user's folder, mode 0755, unless the test says otherwise).
#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <utility>

#include "platform/system/root_only.hpp"

namespace fakes {

inline constexpr platform::PathOwner kUsersFolder{.uid = 1000, .mode = S_IFDIR | 0755};
inline constexpr platform::PathOwner kRootsFolder{.uid = 0, .mode = S_IFDIR | 0755};

class TablePathOwners final : public platform::PathOwners {
 public:
  explicit TablePathOwners(platform::PathOwner fallback = kUsersFolder) : fallback_(fallback) {}

  std::expected<platform::PathOwner, platform::SysError> owner(const std::filesystem::path& path) const override {
    const auto found = table.find(path);
    if (found == table.end()) return fallback_;
    return found->second;
  }

  std::map<std::filesystem::path, std::expected<platform::PathOwner, platform::SysError>> table;

 private:
  platform::PathOwner fallback_;
};

// Every path a user's.
inline std::shared_ptr<const platform::PathOwners> users_paths() { return std::make_shared<TablePathOwners>(); }

}  // namespace fakes
