#pragma once
// The one log of the desktop program. Every line is redacted once, then written to a rotating
// file in the "logs" folder, kept in a ring of the latest entries for the interface, and sent
// as the "log" event while the main window is visible. Logging never fails its caller: a store
// that cannot take the line is skipped. The file is written in blocks: lines wait in a buffer
// until it is full, until the oldest is kLogFlushIntervalMs old, until rotation, or until the
// exit path flushes it (or the file record is destroyed).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/circular_buffer.hpp>

#include "platform/base/files.hpp"

namespace json {
class Writer;
}

namespace state {

struct LogEntry;
struct RuntimeState;

inline constexpr std::size_t kLogRingCapacity = 1000;
// A file reaches at most this size unless one line alone is larger.
inline constexpr std::uint64_t kLogFileLimit = 0x100000;
// Lines wait until the buffer holds this much, or their oldest has waited the interval.
inline constexpr std::size_t kLogBufferLimit = 0x10000;
inline constexpr std::int64_t kLogFlushIntervalMs = 1000;
inline constexpr std::string_view kLogStem = "q58";
// The stem an earlier version used; its files are moved to the current names at start.
inline constexpr std::string_view kLegacyLogStem = "tarvel";

// Oldest entry first. Made with room for kLogRingCapacity entries so logging does not allocate.
using LogRing = boost::circular_buffer<LogEntry>;

// The open log file. The record writes its buffer, then closes the descriptor, when destroyed.
struct LogFile {
  LogFile(std::shared_ptr<platform::FileOps> files, std::filesystem::path dir, int fd, std::uint64_t bytes);
  LogFile(LogFile&& other) noexcept;
  LogFile& operator=(LogFile&& other) noexcept;
  ~LogFile();

  std::shared_ptr<platform::FileOps> files;
  std::filesystem::path dir;  // the "logs" folder
  std::optional<int> fd;      // none once a reopen after rotation failed: nothing is written then
  std::uint64_t bytes = 0;    // length at opening plus every byte written or buffered since
  std::string pending;        // lines not written yet
  std::int64_t pending_since_ms = 0;  // monotonic time of the oldest of them
  // The timestamp text up to its milliseconds, for the second it was made for: every line of
  // that second reuses it.
  std::int64_t stamp_second = INT64_MIN;
  std::string stamp_head;
};

// "<dir>/<stem>.log" for generation 0, "<dir>/<stem>.<n>.log" otherwise.
std::filesystem::path log_file_path(const std::filesystem::path& dir, std::string_view stem, unsigned generation);

// Set-up's step: under the slot's lock, makes "<data_dir>/logs", moves the three "tarvel"
// generations to the "q58" names that are still free, opens q58.log for appending and counts
// its bytes. The slot stays empty when the folder or the file cannot be made.
void open_log(RuntimeState& runtime, const std::filesystem::path& data_dir,
              std::shared_ptr<platform::FileOps> files = std::make_shared<platform::PosixFileOps>());

// Logs a copy of `text` with the source "app".
void log_app_line(RuntimeState& runtime, std::string_view text);
// Logs `text` with `source` ("app", or an engine's name for its output): redacted, then to the
// file, the ring and, while the window is visible, the "log" event.
void append_log_line(RuntimeState& runtime, std::string_view source, std::string text);

// "YYYY-MM-DD hh:mm:ss.mmmZ" in UTC; times before 1970 count backwards.
std::string format_log_timestamp(std::int64_t ms);

// Takes one line, rotating first when it would take the file past kLogFileLimit. The line
// joins the buffer (written first when the line would overfill it); a line larger than the
// buffer is written at once. Failures are dropped; a failed write takes what it lost off the
// count. `now_ms` (monotonic) dates the line when the buffer was empty.
void append_to_log_file(LogFile& log, std::string_view line, std::int64_t now_ms = 0);

// Writes the buffered lines.
void flush_log_file(LogFile& log);
// The same for the program's log file: the exit path calls it, and nothing buffered is lost.
void flush_log(RuntimeState& runtime);
// Writes the buffer when its oldest line has waited kLogFlushIntervalMs; for a timer, so a
// quiet log does not hold lines back.
void flush_log_if_due(RuntimeState& runtime);

// Appends at the back; grows the storage when it is full (callers drop the oldest first).
void push_log_entry(LogRing& ring, LogEntry entry);

// Sends the entry as the "log" event; nothing before set-up stored the application handle.
void emit_log_entry(const LogEntry& entry);

// {"ts":…,"source":…,"text":…}, compact.
void serialize_log_entry(json::Writer& out, const LogEntry& entry);

}  // namespace state
