#include "platform/keyed_files.hpp"

#include <unistd.h>

#include <fstream>
#include <functional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/base/codec.hpp"
#include "core/base/text.hpp"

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
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) {
      out.close();
      std::filesystem::remove(temp, ec);
      return std::unexpected(ReplaceError{ReplaceStep::write, "cannot write " + file.filename().string()});
    }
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
