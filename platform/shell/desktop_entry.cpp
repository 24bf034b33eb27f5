/*
 * Prepares what a Desktop Entry file needs: a check of the program path, its quoting for an Exec
 * key, and the replacement of the file through a temporary one. The functions share no state.
 * exec_argument refuses nothing, so control characters stay out only if usable_program_path is
 * asked first.
 */
#include "platform/shell/desktop_entry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

ShellError path_error(const std::filesystem::path& path, int error) {
  return {path.string() + ": " + std::strerror(error)};
}

std::string exec_argument(const std::string& program) {
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The second pass runs over the finished quoting, so the backslashes added above double too: a$b
  // becomes "a\$b", then "a\\$b", and a single backslash ends as four.
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

std::expected<void, ShellError> usable_program_path(const std::filesystem::path& program) {
  if (!program.is_absolute())
    return std::unexpected(ShellError{"the program path is not absolute: " + program.string()});
  for (unsigned char c : program.native())
    if (c < 0x20 || c == 0x7f) return std::unexpected(ShellError{"the program path has control characters"});
  return {};
}

std::expected<void, ShellError> replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  // Placed in the target's own directory because rename cannot cross file systems; mkostemp
  // replaces the X's in this string.
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(path_error(path, errno));
  auto fail = [&](int error) {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(path_error(path, error));
  };
  // mkostemp creates the file for its owner only; fchmod then sets `mode` exactly, untouched by
  // the umask.
  if (::fchmod(fd, mode) != 0) return fail(errno);
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return fail(errno);
    // A write may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  // Flushed before the rename, so that after a crash the final name does not stand for data that
  // never reached the disk.
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    // Saved first, as unlink may overwrite errno.
    const int error = errno;
    ::unlink(temp.c_str());
    return std::unexpected(path_error(path, error));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return std::unexpected(path_error(path, error));
  }
  return {};
}

}  // namespace platform
