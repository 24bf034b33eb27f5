/*
 * Fetches the clipboard text as UTF-8, converts it to UTF-16 and lends it to a callback, with each
 * failing step mapped to its own ClipboardFailure.
 */
#include "platform/gtk/gtk_clipboard.hpp"

#include <gtk/gtk.h>

#include <string>

namespace platform::gtk {

GtkClipboard::GtkClipboard() : toolkit_thread_(std::this_thread::get_id()) {}

std::optional<ClipboardFailure> GtkClipboard::read_unicode_text(const std::function<void(ClipboardMemory)>& read) {
  if (std::this_thread::get_id() != toolkit_thread_) return ClipboardFailure::open;
  ::GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!board) return ClipboardFailure::open;
  if (!gtk_clipboard_wait_is_text_available(board)) return ClipboardFailure::no_text;
  gchar* text = gtk_clipboard_wait_for_text(board);
  if (!text) return ClipboardFailure::data;
  // The owner hands UTF-8; Windows holds UTF-16 with a closing zero, and the reader counts units.
  glong written = 0;
  gunichar2* units = g_utf8_to_utf16(text, -1, nullptr, &written, nullptr);
  g_free(text);
  if (!units) return ClipboardFailure::lock;
  // written leaves out the closing zero, so "ab" gives 2 units and a size of 6 bytes. The memory
  // is freed right after the call, so read must copy what it keeps.
  read({.units = reinterpret_cast<const char16_t*>(units),
        .size_bytes = (static_cast<std::size_t>(written) + 1) * sizeof(gunichar2)});
  g_free(units);
  return std::nullopt;
}

}  // namespace platform::gtk
