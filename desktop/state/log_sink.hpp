#pragma once
// The one log of the desktop program. Every line is redacted once, then written to a rotating
// file in the "logs" folder, kept in a ring of the latest entries for the interface, and sent
// as the "log" event while the main window is visible. Logging never fails its caller: a store
// that cannot take the line is skipped. The file is written in blocks: lines wait in a buffer
// until it is full, until the oldest is kLogFlushIntervalMs old, until rotation, or until the
// exit path flushes it (or the file record is destroyed).
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/state/log_file.hpp"
#include "platform/base/files.hpp"

namespace state {

struct AppState;
struct RuntimeState;

// Set-up's step: under the slot's lock, makes "<data_dir>/logs", moves the three "tarvel"
// generations to the "q58" names that are still free, opens q58.log for appending and counts
// its bytes. The slot stays empty when the folder or the file cannot be made.
void open_log(RuntimeState& runtime, const std::filesystem::path& data_dir,
              std::shared_ptr<platform::FileOps> files = std::make_shared<platform::PosixFileOps>());

// Logs a copy of `text` with the source "app".
void log_app_line(RuntimeState& runtime, std::string_view text);
// The same through the state; nothing while it has no runtime.
void log_app_line(AppState& state, std::string_view text);
// Logs `text` with `source` ("app", or an engine's name for its output): redacted, then to the
// file, the ring and, while the window is visible, the "log" event.
void append_log_line(RuntimeState& runtime, std::string_view source, std::string text);

// Writes the buffered lines of the program's log file: the exit path calls it, and nothing
// buffered is lost.
void flush_log(RuntimeState& runtime);
// Writes the buffer when its oldest line has waited kLogFlushIntervalMs; for a timer, so a
// quiet log does not hold lines back.
void flush_log_if_due(RuntimeState& runtime);

// Sends the entry as the "log" event; nothing before set-up stored the application handle.
void emit_log_entry(const LogEntry& entry);

}  // namespace state
