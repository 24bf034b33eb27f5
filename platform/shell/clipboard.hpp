#pragma once
// The clipboard's Unicode text as the Windows clipboard hands it: a locked memory block of UTF-16
// units whose size in bytes is known, which may hold more than the text (a zero unit ends it) or
// lack the zero. Readers look only while the block is locked, copy what they need and let go: the
// clipboard is never held across other work.
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace platform {

// The locked block: `size_bytes` bytes at `units` (GlobalSize may be odd).
struct ClipboardMemory {
  const char16_t* units = nullptr;
  std::size_t size_bytes = 0;
};

// Why no text was read; the steps of opening, fetching and locking in order.
enum class ClipboardFailure { no_text, open, data, lock };

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Calls `read` with the text's block while the clipboard is open and the block locked, then
  // unlocks and closes; the failure of the first step that failed otherwise (`read` not called).
  virtual std::optional<ClipboardFailure> read_unicode_text(const std::function<void(ClipboardMemory)>& read) = 0;
};

// The stand-in of headless runs and tests: a recorded block (absent: no text offered, as for a
// picture), a switch per failing step, and counts that show every open was closed.
class RecordedClipboard final : public Clipboard {
 public:
  // The text's units with a closing zero; the block's size is theirs.
  void set_text(std::u16string_view text);
  // Exactly these units as the block (no zero added), with `size_bytes` as its size (default:
  // the units' own).
  void set_memory(std::u16string units, std::optional<std::size_t> size_bytes = std::nullopt);
  // Nothing in the Unicode text format.
  void clear();
  void fail_at(std::optional<ClipboardFailure> step);

  std::optional<ClipboardFailure> read_unicode_text(const std::function<void(ClipboardMemory)>& read) override;

  int opens() const;
  int closes() const;
  int locks() const;
  int unlocks() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::u16string> memory_;
  std::size_t size_bytes_ = 0;
  std::optional<ClipboardFailure> fail_;
  int opens_ = 0;
  int closes_ = 0;
  int locks_ = 0;
  int unlocks_ = 0;
};

}  // namespace platform
