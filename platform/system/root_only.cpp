#include "platform/system/root_only.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace platform {
namespace {

// Why `owner` lets somebody other than root change the path; none when it does not.
std::optional<std::string> opening(const PathOwner& owner) {
  if (S_ISLNK(owner.mode)) return "is a link";
  if (owner.uid != 0) return "is not owned by root";
  if ((owner.mode & S_IWOTH) != 0) return "can be written by every user";
  if ((owner.mode & S_IWGRP) != 0) return "can be written by its group";
  return std::nullopt;
}

}  // namespace

std::expected<PathOwner, SysError> SystemPathOwners::owner(const std::filesystem::path& path) const {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) return std::unexpected(errno_error(errno));
  return PathOwner{.uid = info.st_uid, .mode = info.st_mode};
}

std::optional<OpenToUsers> open_to_users(const std::filesystem::path& path, const PathOwners& owners) {
  if (!path.is_absolute()) return OpenToUsers{path, "is not an absolute path"};
  // ".." after a link leads elsewhere than the text says: the walk would check the wrong folders.
  for (const auto& part : path)
    if (part == "..") return OpenToUsers{path, "is not an absolute path"};
  std::filesystem::path at = path.lexically_normal();
  // "/a/b/" names the folder b; its parent is /a.
  if (!at.has_filename() && at != at.root_path()) at = at.parent_path();
  while (true) {
    const auto owner = owners.owner(at);
    if (!owner) return OpenToUsers{at, error_text(owner.error())};
    if (auto reason = opening(*owner)) return OpenToUsers{at, std::move(*reason)};
    if (at == at.root_path()) return std::nullopt;
    at = at.parent_path();
  }
}

}  // namespace platform
