#pragma once
// The records of the program's log: the entry, the ring of the latest entries and the open
// rotating file with its buffer, and what writes them. The log itself, which fills them from
// the runtime state, is desktop/state/log_sink.hpp.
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

// One logged text.
struct LogEntry {
  std::uint64_t ts = 0;
  std::string source;
  std::string text;
};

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

// "YYYY-MM-DD hh:mm:ss.mmmZ" in UTC; times before 1970 count backwards.
std::string format_log_timestamp(std::int64_t ms);

// Takes one line, rotating first when it would take the file past kLogFileLimit. The line
// joins the buffer (written first when the line would overfill it); a line larger than the
// buffer is written at once. Failures are dropped; a failed write takes what it lost off the
// count. `now_ms` (monotonic) dates the line when the buffer was empty.
void append_to_log_file(LogFile& log, std::string_view line, std::int64_t now_ms = 0);

// Builds "<timestamp> [<source>] <text>\n" of the wall-clock `ts` into the file's buffer, the
// text as it is, by the rules of append_to_log_file.
void write_log_line(LogFile& log, std::int64_t ts, std::string_view source, std::string_view text, std::int64_t now_ms);

// Writes the buffered lines.
void flush_log_file(LogFile& log);

// Appends at the back; grows the storage when it is full (callers drop the oldest first).
void push_log_entry(LogRing& ring, LogEntry entry);

// {"ts":…,"source":…,"text":…}, compact.
void serialize_log_entry(json::Writer& out, const LogEntry& entry);

}  // namespace state
