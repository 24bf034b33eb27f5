// The desktop clipboard through GTK, under the test's own X server.
#include "platform/gtk/gtk_clipboard.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <thread>

#include "platform/gtk/gtk_loop.hpp"

namespace {

using platform::ClipboardFailure;
using platform::ClipboardMemory;

// What the reader saw: the whole block.
std::optional<std::u16string> read_block(platform::Clipboard& board, std::optional<ClipboardFailure>& failure) {
  std::optional<std::u16string> block;
  failure = board.read_unicode_text([&](ClipboardMemory m) { block.emplace(m.units, m.size_bytes / 2); });
  return block;
}

TEST(GtkClipboard, ReadsTheTextAsUtf16WithAClosingZero) {
  if (!platform::gtk::gtk_available()) GTEST_SKIP() << "no display";
  ::GtkClipboard* desktop = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  platform::gtk::GtkClipboard board;
  std::optional<ClipboardFailure> failure;

  gtk_clipboard_set_text(desktop, "https://sub.example/ü\U0001F600", -1);
  EXPECT_EQ(read_block(board, failure), std::u16string(u"https://sub.example/ü\U0001F600\0", 24));
  EXPECT_EQ(failure, std::nullopt);

  gtk_clipboard_clear(desktop);
  EXPECT_EQ(read_block(board, failure), std::nullopt);
  EXPECT_EQ(failure, ClipboardFailure::no_text);

  // Another thread may not touch the toolkit: it is told the clipboard could not be opened.
  gtk_clipboard_set_text(desktop, "x", -1);
  std::thread([&] { EXPECT_EQ(read_block(board, failure), std::nullopt); }).join();
  EXPECT_EQ(failure, ClipboardFailure::open);
}

}  // namespace
