#pragma once
// Whether only the administrator can change what lies at a path. Windows keeps a per-machine
// install under Program Files, which only administrators may write; on Linux the same holds of a
// path that, with every folder above it up to /, belongs to root and is writable by no group and
// no other user. A program that runs with root's rights is installed only from such a place:
// whoever can change a file or folder on the way can change what runs.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/base/sys_error.hpp"

namespace platform {

// What lstat tells of one path: its owner and its mode bits (type included).
struct PathOwner {
  std::uint32_t uid = 0;
  std::uint32_t mode = 0;
  bool operator==(const PathOwner&) const = default;
};

// The file system's owners; tests give a table of their own.
class PathOwners {
 public:
  virtual ~PathOwners() = default;
  // The path itself, a link not followed.
  virtual std::expected<PathOwner, SysError> owner(const std::filesystem::path& path) const = 0;
};

// lstat(2).
class SystemPathOwners final : public PathOwners {
 public:
  std::expected<PathOwner, SysError> owner(const std::filesystem::path& path) const override;
};

// The first path on the way from `path` up to / that a user other than root could change, and
// why: "is not owned by root", "can be written by its group", "can be written by every user",
// "is a link", "is not an absolute path" (also for one that climbs with ".."), or the system's
// text when it cannot be read.
struct OpenToUsers {
  std::filesystem::path path;
  std::string reason;
  bool operator==(const OpenToUsers&) const = default;
};

// None when only root can change `path` and every folder above it. The path is taken as written
// (callers pass the file system's own spelling): a link on the way counts as open.
std::optional<OpenToUsers> open_to_users(const std::filesystem::path& path, const PathOwners& owners);

}  // namespace platform
