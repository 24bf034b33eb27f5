/*
 * Checks that a program's path can be changed by root alone, from the file itself up through each
 * folder above it. The first test asks `open_to_users` about made-up paths, with a table in place
 * of the file system, so ownership by root and by others can be described without special rights.
 * The answer is empty, or names one offending path and the reason. The second test runs the real
 * owner lookup on a temporary folder, which ties the mode values used in the table to what the
 * system reports.
 */
#include "platform/system/root_only.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "fakes/table_path_owners.hpp"
#include "support/temp_dir.hpp"

namespace platform {
// Failures name the path and the reason.
inline void PrintTo(const OpenToUsers& open, std::ostream* out) { *out << open.path << " " << open.reason; }
}  // namespace platform

namespace {

using fakes::kRootsFolder;
using platform::OpenToUsers;
using platform::PathOwner;

// The mode carries the file type together with the permission bits, as `st_mode` does, so one
// field tells a file, a folder and a link apart.
constexpr PathOwner kRootsFile{.uid = 0, .mode = S_IFREG | 0755};

TEST(RootOnly, TheWholeWayUpMustBeRootsAlone) {
  struct Case {
    std::string_view name;
    std::string path;
    // Entries that differ from a root folder of mode 0755.
    std::map<std::filesystem::path, std::expected<PathOwner, platform::SysError>> table;
    // Empty when nothing on the way is open; otherwise the open path met first when going up from
    // the file.
    std::optional<OpenToUsers> open;
  };
  // In the home case the four entries below `/home/u` take the default and pass, then uid 1000
  // stops the walk. Two rows also fix the order of the checks: 01777 has the group's write bit
  // too, yet is reported as open to every user, and a link's 0777 is reported as a link.
  const Case cases[] = {
      {"installed as root under /opt", "/opt/q58/bin/q58-service", {{"/opt/q58/bin/q58-service", kRootsFile}}, {}},
      {"a folder", "/opt/q58/bin", {}, {}},
      {"a trailing separator names the folder", "/opt/q58/bin/", {}, {}},
      {"the root itself", "/", {}, {}},
      {"a checkout in a user's home",
       "/home/u/q58/build-release/desktop/q58-service",
       {{"/home/u", PathOwner{.uid = 1000, .mode = S_IFDIR | 0755}}},
       OpenToUsers{"/home/u", "is not owned by root"}},
      // The file itself counts: whoever may rewrite it chooses what runs.
      {"a user's file in root's folder",
       "/opt/q58/bin/q58-service",
       {{"/opt/q58/bin/q58-service", PathOwner{.uid = 1000, .mode = S_IFREG | 0755}}},
       OpenToUsers{"/opt/q58/bin/q58-service", "is not owned by root"}},
      // /tmp: root's, sticky, open to all; the nearest open path is named, not /tmp.
      {"under /tmp",
       "/tmp/x/q58-service",
       {{"/tmp", PathOwner{.uid = 0, .mode = S_IFDIR | 01777}}},
       OpenToUsers{"/tmp", "can be written by every user"}},
      {"a folder its group may write",
       "/usr/local/q58/q58-service",
       {{"/usr/local", PathOwner{.uid = 0, .mode = S_IFDIR | 02775}}},
       OpenToUsers{"/usr/local", "can be written by its group"}},
      {"a link on the way",
       "/opt/q58/bin/q58-service",
       {{"/opt/q58", PathOwner{.uid = 0, .mode = S_IFLNK | 0777}}},
       OpenToUsers{"/opt/q58", "is a link"}},
      {"a folder that cannot be read",
       "/opt/q58/bin",
       {{"/opt/q58/bin", std::unexpected(platform::SysError{2, "No such file or directory"})}},
       OpenToUsers{"/opt/q58/bin", "No such file or directory (os error 2)"}},
      {"a relative path", "q58/bin", {}, OpenToUsers{"q58/bin", "is not an absolute path"}},
      {"a path that climbs", "/opt/link/../bin", {}, OpenToUsers{"/opt/link/../bin", "is not an absolute path"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::TablePathOwners owners(kRootsFolder);
    owners.table = c.table;
    EXPECT_EQ(platform::open_to_users(c.path, owners), c.open);
  }
}

TEST(RootOnly, TheSystemsOwnersAreLstats) {
  test_support::TempDir dir;
  const auto file = dir.path() / "q58-service";
  std::ofstream(file) << "x";
  std::filesystem::permissions(file, std::filesystem::perms(0750));
  std::filesystem::create_symlink(file, dir.path() / "link");
  const platform::SystemPathOwners owners;
  // Compared with the effective user, so the test holds whoever runs it.
  EXPECT_EQ(owners.owner(file), (PathOwner{.uid = ::geteuid(), .mode = S_IFREG | 0750}));
  // A lookup that followed the link would report the regular file behind it, and `S_ISLNK` would
  // be false.
  const auto link = owners.owner(dir.path() / "link");
  ASSERT_TRUE(link);
  EXPECT_TRUE(S_ISLNK(link->mode));
  EXPECT_EQ(owners.owner(dir.path() / "missing").error().code, static_cast<std::uint32_t>(ENOENT));
}

}  // namespace
