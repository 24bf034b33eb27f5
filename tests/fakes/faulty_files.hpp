/*
 * Each override logs its step first, then returns the error its switch holds or passes the call to
 * the real operation. A step made to fail is therefore in the log but has touched nothing on disk.
 * The log keeps call order across threads under one mutex, with file names and no directories.
 */
#pragma once
// The real file system with a log of every step and switches that make one kind of step fail.
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/files.hpp"

namespace fakes {

class FaultyFiles : public platform::PosixFileOps {
 public:
  // A switch stays on until reset, so every matching call fails with its code. `fail_open` covers
  // both ways of opening, `fail_rename` both renames. The mutex doesn't cover these fields: set
  // them while no other thread is using the object.
  std::optional<std::error_code> fail_create_directories, fail_open, fail_write, fail_flush, fail_rename, fail_remove;
  // When set, only renames of a file with this name fail (with `fail_rename`).
  std::optional<std::string> fail_rename_of;

  std::vector<std::string> steps() const {
    std::lock_guard lock(mutex_);
    return steps_;
  }

  platform::FileStatus create_directories(const std::filesystem::path& dir) override {
    record("mkdir " + dir.filename().string());
    if (fail_create_directories) return std::unexpected(*fail_create_directories);
    return PosixFileOps::create_directories(dir);
  }
  std::expected<int, std::error_code> open_for_write(const std::filesystem::path& path) override {
    record("open " + path.filename().string());
    if (fail_open) return std::unexpected(*fail_open);
    return PosixFileOps::open_for_write(path);
  }
  std::expected<int, std::error_code> open_for_append(const std::filesystem::path& path, bool truncate) override {
    // Truncation shows only in the log word: `log.txt` gives "append-new log.txt" when truncating,
    // otherwise "append log.txt".
    record((truncate ? "append-new " : "append ") + path.filename().string());
    if (fail_open) return std::unexpected(*fail_open);
    return PosixFileOps::open_for_append(path, truncate);
  }
  platform::FileStatus write_all(int fd, std::string_view bytes) override {
    record("write");
    if (fail_write) return std::unexpected(*fail_write);
    return PosixFileOps::write_all(fd, bytes);
  }
  platform::FileStatus flush(int fd) override {
    record("flush");
    if (fail_flush) return std::unexpected(*fail_flush);
    return PosixFileOps::flush(fd);
  }
  // Has no switch, so the descriptor is really closed even after a forced write or flush failure.
  void close(int fd) override {
    record("close");
    PosixFileOps::close(fd);
  }
  platform::FileStatus rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    record("rename " + from.filename().string() + " " + to.filename().string());
    if (rename_fails(from)) return std::unexpected(*fail_rename);
    return PosixFileOps::rename_replace(from, to);
  }
  platform::FileStatus rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    record("rename-new " + from.filename().string() + " " + to.filename().string());
    if (rename_fails(from)) return std::unexpected(*fail_rename);
    return PosixFileOps::rename_no_replace(from, to);
  }
  platform::FileStatus remove_file(const std::filesystem::path& path) override {
    record("remove " + path.filename().string());
    if (fail_remove) return std::unexpected(*fail_remove);
    return PosixFileOps::remove_file(path);
  }

 private:
  // Matches the source name, not the target: with `fail_rename_of` "a.tmp", renaming a.tmp to a
  // fails. True only if `fail_rename` is set, which the callers rely on when they dereference it.
  bool rename_fails(const std::filesystem::path& from) const {
    return fail_rename && (!fail_rename_of || from.filename() == *fail_rename_of);
  }
  void record(std::string step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> steps_;
};

}  // namespace fakes
