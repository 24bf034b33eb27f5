#include "desktop/program/crash_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "core/checks/redact.hpp"
#include "desktop/state/log_sink.hpp"
#include "platform/base/clock.hpp"

namespace program {

void crash_log_write(const std::filesystem::path& logs, std::string_view text, std::int64_t now_ms) {
  std::string flat(text);
  for (char& c : flat)
    if (c == '\r' || c == '\n') c = ' ';
  std::string line = state::format_log_timestamp(now_ms);
  line += " [app] Клиент упал: ";
  line += redact::redact_secrets(flat);
  line += '\n';
  // O_APPEND: concurrent crash lines each land whole at the end instead of overwriting one
  // another. No O_CREAT on the folder: a missing logs folder means no line.
  const auto path = state::log_file_path(logs, "q58", 0);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

void crash_log_write(const std::filesystem::path& logs, std::string_view text) {
  crash_log_write(logs, text, platform::SystemClock().now_ms());
}

panic::Hook panic_hook(DataDirLookup data_dir, engine::ReclaimSystemProxy reclaim, panic::Hook previous) {
  return [data_dir = std::move(data_dir), reclaim = std::move(reclaim),
          previous = std::move(previous)](const panic::Info& info) {
    try {
      if (auto dir = data_dir()) {
        crash_log_write(*dir / "logs", panic::describe(info));
        // Forced: the proxy this program set must not outlive it, whatever the owner record says.
        reclaim(*dir / "run", true);
      }
    } catch (...) {
      // The previous hook runs whatever happened here.
    }
    if (previous) previous(info);
  };
}

}  // namespace program
