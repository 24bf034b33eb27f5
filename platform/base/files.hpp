#pragma once
// File operations behind one seam, so tests can make a single step fail (a rename, a flush)
// and see that the code above keeps its promises about what stays on disk.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

using FileStatus = std::expected<void, std::error_code>;

class FileOps {
 public:
  virtual ~FileOps() = default;
  // Creates the folder and every missing folder above it.
  virtual FileStatus create_directories(const std::filesystem::path& dir) = 0;
  // Creates the file (readable by its owner only) or truncates an existing one; gives an open
  // descriptor.
  virtual std::expected<int, std::error_code> open_for_write(const std::filesystem::path& path) = 0;
  // Opens the file for appending (created readable by its owner only when missing), emptied
  // first when `truncate`. Every write lands at the end even when another handle appends too.
  virtual std::expected<int, std::error_code> open_for_append(const std::filesystem::path& path, bool truncate) = 0;
  // The length of the open file.
  virtual std::expected<std::uint64_t, std::error_code> file_size(int fd) = 0;
  virtual FileStatus write_all(int fd, std::string_view bytes) = 0;
  // Pushes the file's data to the disk.
  virtual FileStatus flush(int fd) = 0;
  virtual void close(int fd) = 0;
  // Moves `from` over `to`, replacing `to` when it exists.
  virtual FileStatus rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Moves `from` to `to` only when `to` does not exist; std::errc::file_exists otherwise.
  virtual FileStatus rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) = 0;
  // Deletes the file; a file that is already gone counts as deleted.
  virtual FileStatus remove_file(const std::filesystem::path& path) = 0;
};

// The real file system through POSIX calls.
class PosixFileOps : public FileOps {
 public:
  FileStatus create_directories(const std::filesystem::path& dir) override;
  std::expected<int, std::error_code> open_for_write(const std::filesystem::path& path) override;
  std::expected<int, std::error_code> open_for_append(const std::filesystem::path& path, bool truncate) override;
  std::expected<std::uint64_t, std::error_code> file_size(int fd) override;
  FileStatus write_all(int fd, std::string_view bytes) override;
  FileStatus flush(int fd) override;
  void close(int fd) override;
  FileStatus rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) override;
  FileStatus rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) override;
  std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) override;
  FileStatus remove_file(const std::filesystem::path& path) override;
};

}  // namespace platform
