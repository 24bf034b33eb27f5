#include "platform/base/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {
std::unexpected<std::error_code> last_error() {
  return std::unexpected(std::error_code(errno, std::system_category()));
}
}  // namespace

FileStatus PosixFileOps::create_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

std::expected<int, std::error_code> PosixFileOps::open_for_write(const std::filesystem::path& path) {
  // Owner only: the store's files can hold secrets in plain when sealing is not available.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return last_error();
  return fd;
}

std::expected<int, std::error_code> PosixFileOps::open_for_append(const std::filesystem::path& path, bool truncate) {
  // Owner only: the log can hold addresses and names of servers.
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return last_error();
  return fd;
}

std::expected<std::uint64_t, std::error_code> PosixFileOps::file_size(int fd) {
  struct stat info{};
  if (::fstat(fd, &info) != 0) return last_error();
  return static_cast<std::uint64_t>(info.st_size);
}

FileStatus PosixFileOps::write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

FileStatus PosixFileOps::flush(int fd) {
  if (::fsync(fd) != 0) return last_error();
  return {};
}

void PosixFileOps::close(int fd) { ::close(fd); }

FileStatus PosixFileOps::rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

FileStatus PosixFileOps::rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // One call that refuses a taken name, so two movers can never pick the same one.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return last_error();
  // File systems without the flag: a hard link fails on a taken name as well.
  if (::link(from.c_str(), to.c_str()) != 0) return last_error();
  ::unlink(from.c_str());
  return {};
}

std::expected<std::string, std::error_code> PosixFileOps::read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
  std::string bytes;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      auto error = last_error();
      ::close(fd);
      return error;
    }
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

FileStatus PosixFileOps::remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return last_error();
}

}  // namespace platform
