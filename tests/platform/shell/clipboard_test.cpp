// The recorded clipboard: the block it hands over, and every opened clipboard closed again.
#include "platform/shell/clipboard.hpp"

#include <gtest/gtest.h>

namespace {

using platform::ClipboardFailure;
using platform::ClipboardMemory;

TEST(RecordedClipboard, HandsTheBlockWithItsSize) {
  platform::RecordedClipboard board;
  board.set_text(u"ab");
  std::u16string seen;
  std::size_t size = 0;
  EXPECT_EQ(board.read_unicode_text([&](ClipboardMemory m) {
    // The size is in bytes and a UTF-16 unit takes two, so 6 bytes become 3 units.
    seen.assign(m.units, m.size_bytes / 2);
    size = m.size_bytes;
  }),
            std::nullopt);
  // The length is given explicitly because the constructor without it would stop at the null. The
  // block holds a, b and the terminator that set_text adds.
  EXPECT_EQ(seen, std::u16string(u"ab\0", 3));
  EXPECT_EQ(size, 6u);

  // A stated size is kept, odd ones too, but never past the units held.
  board.set_memory(u"abcd", 5);
  (void)board.read_unicode_text([&](ClipboardMemory m) { size = m.size_bytes; });
  EXPECT_EQ(size, 5u);
  board.set_memory(u"ab", 100);
  (void)board.read_unicode_text([&](ClipboardMemory m) { size = m.size_bytes; });
  // Two units are held, so the stated 100 is cut to 2 * 2 = 4 bytes; set_memory adds no terminator
  // to the count.
  EXPECT_EQ(size, 4u);
}

// Each row stops the read at one step. opens and locks say how far it got: a failed open counts as
// no open, while a failed lock leaves one open that still has to be closed.
TEST(RecordedClipboard, EachFailingStepSkipsTheReaderAndClosesWhatItOpened) {
  struct Case {
    std::string_view name;
    bool has_text;
    std::optional<ClipboardFailure> fail;
    std::optional<ClipboardFailure> expected;
    int opens;
    int locks;
  } cases[] = {
      {"no text offered", false, std::nullopt, ClipboardFailure::no_text, 0, 0},
      {"format switch", true, ClipboardFailure::no_text, ClipboardFailure::no_text, 0, 0},
      {"busy clipboard", true, ClipboardFailure::open, ClipboardFailure::open, 0, 0},
      {"no data", true, ClipboardFailure::data, ClipboardFailure::data, 1, 0},
      {"lock fails", true, ClipboardFailure::lock, ClipboardFailure::lock, 1, 0},
      {"read", true, std::nullopt, std::nullopt, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::RecordedClipboard board;
    if (c.has_text) board.set_text(u"x");
    board.fail_at(c.fail);
    bool called = false;
    EXPECT_EQ(board.read_unicode_text([&](ClipboardMemory) { called = true; }), c.expected);
    // The reader runs exactly when no failure is reported.
    EXPECT_EQ(called, !c.expected.has_value());
    EXPECT_EQ(board.opens(), c.opens);
    // Closes are compared with the expected opens, and unlocks with the expected locks, so both
    // pairs must balance even when a later step fails.
    EXPECT_EQ(board.closes(), c.opens);
    EXPECT_EQ(board.locks(), c.locks);
    EXPECT_EQ(board.unlocks(), c.locks);
  }
}

}  // namespace
