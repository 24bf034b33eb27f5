/*
 * Carries each log line through redaction to the log file, the in-memory ring and, while the
 * window is visible, the interface. append_log_line is the way in; it takes the file lock and the
 * ring lock one after the other, never together. Lines reach the disk only once open_log has
 * filled the file slot. LogFile owns its descriptor, and rotation replaces that descriptor inside
 * the same object.
 */
#include "desktop/log_sink.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/base/calendar.hpp"
#include "core/base/json/json.hpp"
#include "core/base/json/members.hpp"
#include "core/checks/redact.hpp"
#include "desktop/lib.hpp"
#include "desktop/state.hpp"

namespace state {

namespace {
constexpr std::int64_t kMsPerDay = 86'400'000;
}  // namespace

LogFile::LogFile(std::shared_ptr<platform::FileOps> files, std::filesystem::path dir, int fd, std::uint64_t bytes)
    : files(std::move(files)), dir(std::move(dir)), fd(fd), bytes(bytes) {}

// The moved-from object is left without a descriptor, so its destructor closes nothing and does
// not touch the `files` pointer it has given away.
LogFile::LogFile(LogFile&& other) noexcept
    : files(std::move(other.files)),
      dir(std::move(other.dir)),
      fd(std::exchange(other.fd, std::nullopt)),
      bytes(other.bytes) {}

LogFile& LogFile::operator=(LogFile&& other) noexcept {
  if (this != &other) {
    // The old descriptor has to be closed through the old `files`, before both are replaced.
    if (fd) files->close(*fd);
    files = std::move(other.files);
    dir = std::move(other.dir);
    fd = std::exchange(other.fd, std::nullopt);
    bytes = other.bytes;
  }
  return *this;
}

LogFile::~LogFile() {
  if (fd) files->close(*fd);
}

std::filesystem::path log_file_path(const std::filesystem::path& dir, std::string_view stem, unsigned generation) {
  if (generation == 0) return dir / fmt::format("{}.log", stem);
  return dir / fmt::format("{}.{}.log", stem, generation);
}

void open_log(RuntimeState& runtime, const std::filesystem::path& data_dir, std::shared_ptr<platform::FileOps> files) {
  auto slot = runtime.log_file.lock();
  std::filesystem::path dir = data_dir / "logs";
  if (!files->create_directories(dir)) return;
  for (unsigned n = 0; n < 3; ++n) {
    // Refuses a taken name, so a current file is never replaced by an old one.
    (void)files->rename_no_replace(log_file_path(dir, kLegacyLogStem, n), log_file_path(dir, kLogStem, n));
  }
  const auto fd = files->open_for_append(log_file_path(dir, kLogStem, 0), false);
  if (!fd) return;
  // Counts what earlier runs wrote, so the size limit holds across restarts; an unreadable size
  // counts as 0.
  const std::uint64_t bytes = files->file_size(*fd).value_or(0);
  slot->emplace(std::move(files), std::move(dir), *fd, bytes);
}

void log_app_line(RuntimeState& runtime, std::string_view text) { append_log_line(runtime, "app", std::string(text)); }

void append_log_line(RuntimeState& runtime, std::string_view source, std::string text) {
  // Taken once, so the file, the ring and the window show the same time.
  const std::uint64_t ts = now_ms(*runtime.clock);
  std::string redacted = redact::redact_secrets(text);
  text = {};

  {
    auto slot = runtime.log_file.lock();
    if (!slot.poisoned() && slot->has_value()) {
      const std::string line =
          fmt::format("{} [{}] {}\n", format_log_timestamp(static_cast<std::int64_t>(ts)), source, redacted);
      append_to_log_file(**slot, line);
    }
  }

  // Read once, because it decides both whether the entry is copied into the ring and whether it is
  // emitted. A second read could differ and emit an entry already moved away.
  const bool visible = runtime.window_visible.load();
  LogEntry entry{ts, std::string(source), std::move(redacted)};
  {
    auto ring = runtime.log_ring.lock();
    if (!ring.poisoned()) {
      while (ring->size() >= kLogRingCapacity) ring->pop_front();
      if (visible) {
        push_log_entry(*ring, entry);
      } else {
        push_log_entry(*ring, std::move(entry));
      }
    }
  }
  if (visible) emit_log_entry(entry);
}

// For -1 ms the day is -1 and the time of day 86,399,999 ms, which gives 1969-12-31 23:59:59.999Z.
std::string format_log_timestamp(std::int64_t ms) {
  // Floor division keeps the time of day positive before 1970.
  const std::int64_t days = ms / kMsPerDay - (ms % kMsPerDay < 0 ? 1 : 0);
  const std::int64_t of_day = ms - days * kMsPerDay;
  const calendar::CivilDate date = calendar::civil_from_days(days);
  const std::int64_t seconds = of_day / 1000;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}Z", date.year, date.month, date.day, seconds / 3600,
                     seconds / 60 % 60, seconds % 60, of_day % 1000);
}

namespace {

// Moves q58.1.log over q58.2.log and q58.log to q58.1.log, then starts a fresh q58.log. When
// q58.log cannot be moved (another program holds it), it is reopened and goes on growing.
void rotate(LogFile& log) {
  // Closed before the renames, since Windows can refuse to rename a file that is still open.
  if (log.fd) log.files->close(*std::exchange(log.fd, std::nullopt));
  (void)log.files->rename_replace(log_file_path(log.dir, kLogStem, 1), log_file_path(log.dir, kLogStem, 2));
  const bool moved =
      log.files->rename_replace(log_file_path(log.dir, kLogStem, 0), log_file_path(log.dir, kLogStem, 1)).has_value();
  const auto fd = log.files->open_for_append(log_file_path(log.dir, kLogStem, 0), moved);
  if (fd) log.fd = *fd;
  // Starts again at 0 even when the file could not be moved; otherwise every further line would
  // try to rotate again.
  log.bytes = 0;
}

}  // namespace

void append_to_log_file(LogFile& log, std::string_view line) {
  const std::uint64_t length = line.size();
  // The length is tested first so that the unsigned subtraction cannot wrap. With a limit of 100
  // and a line of 30, 70 bytes still leave room and 71 rotate.
  if (length > kLogFileLimit || log.bytes > kLogFileLimit - length) rotate(log);
  if (!log.fd) return;
  if (log.files->write_all(*log.fd, line)) log.bytes += length;
}

void push_log_entry(LogRing& ring, LogEntry entry) {
  // Grows a full ring before adding, so this function drops no entry; append_log_line does the
  // trimming.
  if (ring.full()) ring.set_capacity(ring.capacity() == 0 ? kLogRingCapacity : ring.capacity() * 2);
  ring.push_back(std::move(entry));
}

void emit_log_entry(const LogEntry& entry) {
  const auto handle = lib::app_handle().get();
  if (!handle) return;
  json::Writer out;
  serialize_log_entry(out, entry);
  (void)handle->emit("log", out.text());
}

void serialize_log_entry(json::Writer& out, const LogEntry& entry) {
  out.begin_object();
  out.key("ts");
  out.unsigned_integer(entry.ts);
  json::json_field_str(out, "source", entry.source);
  json::json_field_str(out, "text", entry.text);
  out.end_object();
}

}  // namespace state
