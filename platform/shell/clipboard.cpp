/*
 * Keeps one recorded block under a mutex and plays a clipboard's open, lock, read, unlock and
 * close over it, counting as it goes. Both setters end in set_memory, which settles the block's
 * size. A scripted failure stops the sequence at its step, before the reader is called.
 */
#include "platform/shell/clipboard.hpp"

#include <algorithm>
#include <utility>

namespace platform {

void RecordedClipboard::set_text(std::u16string_view text) {
  std::u16string units(text);
  units.push_back(u'\0');
  set_memory(std::move(units));
}

void RecordedClipboard::set_memory(std::u16string units, std::optional<std::size_t> size_bytes) {
  std::lock_guard lock(mutex_);
  // A stated size never reaches past the units held.
  size_bytes_ = std::min(size_bytes.value_or(units.size() * 2), units.size() * 2);
  // Moved last, since the size above is taken from `units`: three units with 100 bytes stated give
  // 6, with 5 stated stay 5.
  memory_ = std::move(units);
}

void RecordedClipboard::clear() {
  std::lock_guard lock(mutex_);
  memory_.reset();
  size_bytes_ = 0;
}

void RecordedClipboard::fail_at(std::optional<ClipboardFailure> step) {
  std::lock_guard lock(mutex_);
  fail_ = step;
}

std::optional<ClipboardFailure> RecordedClipboard::read_unicode_text(const std::function<void(ClipboardMemory)>& read) {
  std::unique_lock lock(mutex_);
  if (!memory_ || fail_ == ClipboardFailure::no_text) return ClipboardFailure::no_text;
  if (fail_ == ClipboardFailure::open) return ClipboardFailure::open;
  ++opens_;
  // Both steps follow a successful open, so the close is counted, while the lock counts stay as
  // they were.
  if (fail_ == ClipboardFailure::data || fail_ == ClipboardFailure::lock) {
    ++closes_;
    return fail_;
  }
  ++locks_;
  // A copy lets the mutex go during `read`, which may then call this object without deadlock; a
  // set_memory meanwhile leaves the reader's block intact.
  const std::u16string memory = *memory_;
  const std::size_t size = size_bytes_;
  lock.unlock();
  read({.units = memory.data(), .size_bytes = size});
  lock.lock();
  ++unlocks_;
  ++closes_;
  return std::nullopt;
}

int RecordedClipboard::opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}
int RecordedClipboard::closes() const {
  std::lock_guard lock(mutex_);
  return closes_;
}
int RecordedClipboard::locks() const {
  std::lock_guard lock(mutex_);
  return locks_;
}
int RecordedClipboard::unlocks() const {
  std::lock_guard lock(mutex_);
  return unlocks_;
}

}  // namespace platform
