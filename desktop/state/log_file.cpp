/*
 * Gathers log lines in memory and writes them in blocks to q58.log, which moves to a numbered name
 * when the next line would not fit. Both ways of adding a line first make room, which may rotate
 * the file or empty the buffer. The byte count covers written and buffered text alike, so rotation
 * is decided before the bytes reach the disk. Nothing here takes a lock; the sink's functions hold
 * the slot's lock around these calls.
 */
#include "desktop/state/log_file.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/base/calendar.hpp"
#include "core/base/json/json.hpp"
#include "core/base/json/members.hpp"

namespace state {

namespace {
constexpr std::int64_t kMsPerDay = 86'400'000;
}  // namespace

LogFile::LogFile(std::shared_ptr<platform::FileOps> files, std::filesystem::path dir, int fd, std::uint64_t bytes)
    : files(std::move(files)), dir(std::move(dir)), fd(fd), bytes(bytes) {}

// The moved-from record is left with no descriptor and an empty buffer, so its destructor neither
// writes the same lines twice nor closes the file this record now owns.
LogFile::LogFile(LogFile&& other) noexcept
    : files(std::move(other.files)),
      dir(std::move(other.dir)),
      fd(std::exchange(other.fd, std::nullopt)),
      bytes(other.bytes),
      pending(std::exchange(other.pending, {})),
      pending_since_ms(other.pending_since_ms),
      stamp_second(other.stamp_second),
      stamp_head(std::move(other.stamp_head)) {}

LogFile& LogFile::operator=(LogFile&& other) noexcept {
  if (this != &other) {
    // The old file's lines are written and its descriptor closed while `files` is still its own;
    // the moves below overwrite all three.
    flush_log_file(*this);
    if (fd) files->close(*fd);
    files = std::move(other.files);
    dir = std::move(other.dir);
    fd = std::exchange(other.fd, std::nullopt);
    bytes = other.bytes;
    pending = std::exchange(other.pending, {});
    pending_since_ms = other.pending_since_ms;
    stamp_second = other.stamp_second;
    stamp_head = std::move(other.stamp_head);
  }
  return *this;
}

LogFile::~LogFile() {
  flush_log_file(*this);
  if (fd) files->close(*fd);
}

std::filesystem::path log_file_path(const std::filesystem::path& dir, std::string_view stem, unsigned generation) {
  if (generation == 0) return dir / fmt::format("{}.log", stem);
  return dir / fmt::format("{}.{}.log", stem, generation);
}

namespace {

// Moves q58.1.log over q58.2.log and q58.log to q58.1.log, then starts a fresh q58.log. When
// q58.log cannot be moved (another program holds it), it is reopened and goes on growing.
void rotate(LogFile& log) {
  flush_log_file(log);
  if (log.fd) log.files->close(*std::exchange(log.fd, std::nullopt));
  (void)log.files->rename_replace(log_file_path(log.dir, kLogStem, 1), log_file_path(log.dir, kLogStem, 2));
  const bool moved =
      log.files->rename_replace(log_file_path(log.dir, kLogStem, 0), log_file_path(log.dir, kLogStem, 1)).has_value();
  const auto fd = log.files->open_for_append(log_file_path(log.dir, kLogStem, 0), moved);
  if (fd) log.fd = *fd;
  // The count restarts even when the old file stayed in place, so the next move is tried after
  // another kLogFileLimit bytes and not at each line.
  log.bytes = 0;
}

// Rotates when a line of `length` would take the file past the limit, and writes the buffer
// when the line would overfill it. False when there is no file to take the line.
bool make_room(LogFile& log, std::uint64_t length) {
  // Testing the length first keeps the unsigned subtraction from wrapping. With the limit of
  // 1048576, a 100-byte line still fits at 1048476 counted bytes and rotates at 1048477.
  if (length > kLogFileLimit || log.bytes > kLogFileLimit - length) rotate(log);
  if (!log.fd) return false;
  if (log.pending.size() + length > kLogBufferLimit) flush_log_file(log);
  return true;
}

// "YYYY-MM-DD hh:mm:ss." of `ms`, made once a second.
std::string_view stamp_head(LogFile& log, std::int64_t ms) {
  // Rounds down for negative times: -1 ms gives second -1, not 0, which leaves 999 as the
  // milliseconds.
  const std::int64_t second = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
  if (second != log.stamp_second) {
    log.stamp_head = format_log_timestamp(second * 1000);
    log.stamp_head.resize(log.stamp_head.size() - 4);  // "000Z"
    log.stamp_second = second;
  }
  return log.stamp_head;
}

}  // namespace

void write_log_line(LogFile& log, std::int64_t ts, std::string_view source, std::string_view text,
                    std::int64_t now_ms) {
  const std::string_view head = stamp_head(log, ts);
  // stamp_head has just set stamp_second to this line's second, so the difference lies between 0
  // and 999; 47 becomes the digits 0, 4 and 7.
  const auto ms = static_cast<int>(ts - log.stamp_second * 1000);
  const char tail[] = {static_cast<char>('0' + ms / 100),
                       static_cast<char>('0' + ms / 10 % 10),
                       static_cast<char>('0' + ms % 10),
                       'Z',
                       ' ',
                       '['};
  const std::string_view middle(tail, sizeof tail);
  const std::uint64_t length = head.size() + middle.size() + source.size() + 2 + text.size() + 1;
  const auto build = [&](std::string& out) {
    out.append(head).append(middle).append(source).append("] ").append(text).append("\n");
  };
  if (length > kLogBufferLimit) {
    std::string line;
    line.reserve(length);
    build(line);
    append_to_log_file(log, line, now_ms);
    return;
  }
  if (!make_room(log, length)) return;
  if (log.pending.empty()) log.pending_since_ms = now_ms;
  build(log.pending);
  log.bytes += length;
}

std::string format_log_timestamp(std::int64_t ms) {
  // Floor division keeps the time of day positive before 1970.
  const std::int64_t days = ms / kMsPerDay - (ms % kMsPerDay < 0 ? 1 : 0);
  const std::int64_t of_day = ms - days * kMsPerDay;
  const calendar::CivilDate date = calendar::civil_from_days(days);
  const std::int64_t seconds = of_day / 1000;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}Z", date.year, date.month, date.day, seconds / 3600,
                     seconds / 60 % 60, seconds % 60, of_day % 1000);
}

void append_to_log_file(LogFile& log, std::string_view line, std::int64_t now_ms) {
  if (!make_room(log, line.size())) return;
  // make_room has already emptied the buffer for a line this long, so writing it directly keeps
  // the lines in order.
  if (line.size() > kLogBufferLimit) {
    if (log.files->write_all(*log.fd, line)) log.bytes += line.size();
    return;
  }
  if (log.pending.empty()) log.pending_since_ms = now_ms;
  log.pending.append(line);
  log.bytes += line.size();
}

void flush_log_file(LogFile& log) {
  if (log.pending.empty()) return;
  // Buffered bytes were counted when they joined, so a lost block is taken off again. The buffer
  // is cleared either way; the block is not retried.
  if (!log.fd || !log.files->write_all(*log.fd, log.pending)) log.bytes -= log.pending.size();
  log.pending.clear();
}

void push_log_entry(LogRing& ring, LogEntry entry) {
  // push_back on a full circular buffer would overwrite the oldest entry, hence the growth first;
  // a capacity of 0 cannot be doubled.
  if (ring.full()) ring.set_capacity(ring.capacity() == 0 ? kLogRingCapacity : ring.capacity() * 2);
  ring.push_back(std::move(entry));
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
