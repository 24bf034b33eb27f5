#include "platform/base/keyed_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/base/codec.hpp"
#include "core/base/text.hpp"
#include "platform/base/files.hpp"

namespace platform {

std::filesystem::path keyed_file(const std::filesystem::path& folder, std::string_view key) {
  const std::string name = codec::hex_lower(text::ascii_lower(key));
  return folder / (name.empty() ? std::string("-") : name);
}

std::expected<void, ReplaceError> replace_small_file(const std::filesystem::path& file, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(ReplaceError{ReplaceStep::make_folder, ec.message()});
  std::filesystem::path temp = file;
  temp += fmt::format(".{}-{}.tmp", ::getpid(), std::hash<std::thread::id>{}(std::this_thread::get_id()));
  // The bytes reach the disk before the rename: renamed first, a power loss could leave the entry
  // empty in place of the old one.
  // Opened as other programs' files are (not owner only): the tables are read by other users.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  PosixFileOps files;
  const bool written = fd >= 0 && files.write_all(fd, bytes) && files.flush(fd);
  if (fd >= 0) files.close(fd);
  if (!written) {
    std::filesystem::remove(temp, ec);
    return std::unexpected(ReplaceError{ReplaceStep::write, "cannot write " + file.filename().string()});
  }
  std::filesystem::rename(temp, file, ec);
  if (ec) {
    const std::string message = ec.message();
    std::filesystem::remove(temp, ec);
    return std::unexpected(ReplaceError{ReplaceStep::rename, message});
  }
  return {};
}

}  // namespace platform
