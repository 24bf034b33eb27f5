/*
 * Maps a key to a file name that fits any file system and replaces such small files whole. A
 * reader of the target sees the old bytes or the new ones, since the new ones are written to a
 * temporary file beside it and then renamed over it.
 */
#include "platform/keyed_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/base/codec.hpp"
#include "core/base/text.hpp"

namespace platform {

// Keys that differ only in ASCII case share a file: "Ab" and "ab" both give "6162". The empty key
// gets "-", which no hex name can equal.
std::filesystem::path keyed_file(const std::filesystem::path& folder, std::string_view key) {
  const std::string name = codec::hex_lower(text::ascii_lower(key));
  return folder / (name.empty() ? std::string("-") : name);
}

std::expected<void, ReplaceError> replace_small_file(const std::filesystem::path& file, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(ReplaceError{ReplaceStep::make_folder, ec.message()});
  // Process and thread are in the name so that simultaneous writers do not share a temporary file.
  std::filesystem::path temp = file;
  temp += fmt::format(".{}-{}.tmp", ::getpid(), std::hash<std::thread::id>{}(std::this_thread::get_id()));
  // The bytes reach the disk before the rename: renamed first, a power loss could leave the entry
  // empty in place of the old one.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  bool written = fd >= 0;
  for (std::string_view rest = bytes; written && !rest.empty();) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure; otherwise the loop could spin forever.
    written = n > 0;
    if (written) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  written = written && ::fsync(fd) == 0;
  // close stands first so that it runs even after a failed write.
  if (fd >= 0) written = ::close(fd) == 0 && written;
  if (!written) {
    std::filesystem::remove(temp, ec);
    return std::unexpected(ReplaceError{ReplaceStep::write, "cannot write " + file.filename().string()});
  }
  std::filesystem::rename(temp, file, ec);
  if (ec) {
    // The message is taken before the removal overwrites ec.
    const std::string message = ec.message();
    std::filesystem::remove(temp, ec);
    return std::unexpected(ReplaceError{ReplaceStep::rename, message});
  }
  return {};
}

}  // namespace platform
