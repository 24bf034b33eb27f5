/*
 * Exercises PosixFileOps on real files, each test in a temporary directory of its own. The write
 * helper prepares the files through open, write, flush and close, and the tests then read them
 * back through the same object or look at them with stat and std::filesystem. Failures come back
 * as values holding an error, so refusals are checked as results.
 */
#include "platform/base/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"

using platform::PosixFileOps;
using test_support::TempDir;

namespace {
// Returns an empty string on success, the error's message when the open fails, and "failed" when
// the write or the flush does. The flush runs even after a failed write, and the handle is closed
// on every path past the open.
std::string write(PosixFileOps& files, const std::filesystem::path& path, std::string_view bytes) {
  auto fd = files.open_for_write(path);
  if (!fd) return fd.error().message();
  auto written = files.write_all(*fd, bytes);
  auto flushed = files.flush(*fd);
  files.close(*fd);
  return written && flushed ? "" : "failed";
}
}  // namespace

TEST(PosixFileOps, WriteTruncatesAndReadsBack) {
  TempDir dir;
  PosixFileOps files;
  ASSERT_EQ(write(files, dir / "a.json", "long content"), "");
  // Without truncation the five new bytes would cover only the start of the old text, and the file
  // would read back as "shortcontent".
  ASSERT_EQ(write(files, dir / "a.json", "short"), "");
  EXPECT_EQ(files.read_file(dir / "a.json"), "short");
  struct stat st{};
  ASSERT_EQ(stat((dir / "a.json").c_str(), &st), 0);
  // The mask 077 keeps the group and other bits: mode 0600 gives 0, while 0644 would give 044.
  EXPECT_EQ(st.st_mode & 077, 0u) << "others can read a file that may hold secrets";
  EXPECT_FALSE(files.read_file(dir / "missing.json").has_value());
  EXPECT_EQ(files.read_file(dir / "missing.json").error(), std::errc::no_such_file_or_directory);
}

TEST(PosixFileOps, RenameNoReplaceRefusesATakenName) {
  TempDir dir;
  PosixFileOps files;
  write(files, dir / "a", "new");
  write(files, dir / "b", "old");
  auto moved = files.rename_no_replace(dir / "a", dir / "b");
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(), std::errc::file_exists);
  EXPECT_EQ(files.read_file(dir / "b"), "old");
  // The refused rename left the source in place, so the same file can now replace the target.
  ASSERT_TRUE(files.rename_replace(dir / "a", dir / "b").has_value());
  EXPECT_EQ(files.read_file(dir / "b"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
}

TEST(PosixFileOps, CreateDirectoriesMakesEveryLevel) {
  TempDir dir;
  PosixFileOps files;
  ASSERT_TRUE(files.create_directories(dir / "x/y/z").has_value());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "x/y/z"));
  // A regular file standing where a parent directory is needed must make the creation fail.
  write(files, dir / "file", "");
  EXPECT_FALSE(files.create_directories(dir / "file/sub").has_value());
}

TEST(PosixFileOps, AppendHandlesNeverOverwriteEachOther) {
  TempDir dir;
  PosixFileOps files;
  const auto path = dir / "x.log";
  write(files, path, "start\n");
  // A second writer (the crash log) appends through its own handle meanwhile.
  auto first = files.open_for_append(path, false);
  auto second = files.open_for_append(path, false);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(files.file_size(*first), 6u);
  ASSERT_TRUE(files.write_all(*first, "a\n").has_value());
  ASSERT_TRUE(files.write_all(*second, "b\n").has_value());
  ASSERT_TRUE(files.write_all(*first, "c\n").has_value());
  // Six bytes of "start\n" and three appends of two bytes make 12, whichever handle wrote them.
  // Were each handle to write at an offset of its own, both would begin at 6 and "b" would land on
  // "a".
  EXPECT_EQ(files.file_size(*second), 12u);
  files.close(*first);
  files.close(*second);
  EXPECT_EQ(files.read_file(path), "start\na\nb\nc\n");

  // Passing true empties the existing file on opening, where false above kept its content.
  auto emptied = files.open_for_append(path, true);
  ASSERT_TRUE(emptied.has_value());
  EXPECT_EQ(files.file_size(*emptied), 0u);
  files.close(*emptied);
  EXPECT_FALSE(files.open_for_append(dir / "missing/x.log", false).has_value());
}

TEST(PosixFileOps, RemoveDeletesAndAMissingFileCountsAsDone) {
  TempDir dir;
  PosixFileOps files;
  write(files, dir / "a.json", "x");
  ASSERT_TRUE(files.remove_file(dir / "a.json").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "a.json"));
  EXPECT_TRUE(files.remove_file(dir / "a.json").has_value()) << "already gone";
  // A folder is not a file: the call reports the system's refusal instead of claiming success.
  std::filesystem::create_directories(dir / "folder");
  EXPECT_FALSE(files.remove_file(dir / "folder").has_value());
  EXPECT_TRUE(std::filesystem::exists(dir / "folder"));
}
