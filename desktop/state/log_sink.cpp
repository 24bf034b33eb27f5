/*
 * Takes each text through redaction and then on to the file, the ring and the event, so all three
 * get the same result. The file slot and the ring have separate locks, taken one after the other
 * and not together, and the event is sent after both are released. open_log has to fill the slot
 * before lines can reach the file; until then they still go to the ring and the event.
 */
#include "desktop/state/log_sink.hpp"

#include <utility>

#include "core/base/json/json.hpp"
#include "core/checks/redact.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/events.hpp"
#include "desktop/state/lib.hpp"

namespace state {

void open_log(RuntimeState& runtime, const std::filesystem::path& data_dir, std::shared_ptr<platform::FileOps> files) {
  auto slot = runtime.log_file.lock();
  std::filesystem::path dir = data_dir / "logs";
  if (!files->create_directories(dir)) return;
  for (unsigned n = 0; n < 3; ++n) {
    // Refuses a taken name, so a current file is never replaced by an old one.
    (void)files->rename_no_replace(log_file_path(dir, kLegacyLogStem, n), log_file_path(dir, kLogStem, n));
  }
  // Opened after the renames: opening first would create the name and block the move of a legacy
  // file to it.
  const auto fd = files->open_for_append(log_file_path(dir, kLogStem, 0), false);
  if (!fd) return;
  // What earlier runs wrote counts towards the rotation limit; a size that cannot be read counts
  // as 0.
  const std::uint64_t bytes = files->file_size(*fd).value_or(0);
  slot->emplace(std::move(files), std::move(dir), *fd, bytes);
}

void log_app_line(RuntimeState& runtime, std::string_view text) { append_log_line(runtime, "app", std::string(text)); }

void log_app_line(AppState& state, std::string_view text) {
  if (state.runtime) log_app_line(*state.runtime, text);
}

void append_log_line(RuntimeState& runtime, std::string_view source, std::string text) {
  const std::uint64_t ts = now_ms(*runtime.clock);
  // Most lines hold no secret: they are kept as they came, without a copy.
  std::string redacted = redact::may_hold_secret(text) ? redact::redact_secrets(text) : std::move(text);

  {
    auto slot = runtime.log_file.lock();
    if (!slot.poisoned() && slot->has_value()) {
      LogFile& log = **slot;
      const std::int64_t mono = runtime.clock->monotonic_ms();
      write_log_line(log, static_cast<std::int64_t>(ts), source, redacted, mono);
      if (!log.pending.empty() && mono - log.pending_since_ms >= kLogFlushIntervalMs) flush_log_file(log);
    }
  }

  // Read once, because the copy or move into the ring and the emission below must agree: if the
  // flag were read again and had turned true, a moved-from entry would be sent.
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

void flush_log(RuntimeState& runtime) {
  auto slot = runtime.log_file.lock();
  if (!slot.poisoned() && slot->has_value()) flush_log_file(**slot);
}

void flush_log_if_due(RuntimeState& runtime) {
  auto slot = runtime.log_file.lock();
  if (slot.poisoned() || !slot->has_value()) return;
  LogFile& log = **slot;
  if (!log.pending.empty() && runtime.clock->monotonic_ms() - log.pending_since_ms >= kLogFlushIntervalMs)
    flush_log_file(log);
}

void emit_log_entry(const LogEntry& entry) {
  const auto handle = lib::app_handle().get();
  if (!handle) return;
  json::Writer out;
  serialize_log_entry(out, entry);
  (void)handle->emit(events::kLog, out.text());
}

}  // namespace state
