/*
 * Pins down how the text helpers treat Unicode and broken UTF-8: trimming, validating and
 * repairing, lower-casing, percent-decoding and counting. Most inputs sit at a boundary, such as a
 * cut sequence, a stray byte or an unfinished escape. Malformed input is never an error here: it
 * is either kept as it stands or turned into U+FFFD.
 */
#include "core/base/text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view name, input, expected;
  };
  const Case cases[] = {
      {.name = "ascii", .input = " \t a b \r\n", .expected = "a b"},
      {.name = "nbsp and ideographic", .input = "\u00a0\u3000x\u2028", .expected = "x"},
      {.name = "zero width space is not white space", .input = "\u200bx\u200b", .expected = "\u200bx\u200b"},
      {.name = "next line", .input = "\u0085x\u0085", .expected = "x"},
      {.name = "all space", .input = " \u2003 ", .expected = ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::trim(c.input), c.expected);
  }
}

// Trimming reads the end backwards; these ends are where a backward reading could part from the
// forward one.
TEST(Text, TrimEndMatchesTheForwardReading) {
  struct Case {
    std::string_view name, input, expected;
  };
  // U+2000 is E2 80 80. In the first case only that whole sequence goes and the cut E2 80 before
  // it stays; a bare 80 80 is not white space without its E2.
  const Case cases[] = {
      {.name = "white space after a cut sequence", .input = "a\xE2\x80\u2000", .expected = "a\xE2\x80"},
      {.name = "stray continuation byte after white space", .input = "a\u00A0\x80", .expected = "a\u00A0\x80"},
      {.name = "white space bytes without their lead", .input = "a\x80\x80", .expected = "a\x80\x80"},
      {.name = "four continuation bytes", .input = "a\x80\x80\x80\x80 ", .expected = "a\x80\x80\x80\x80"},
      {.name = "lead byte alone", .input = "a\xE3 \t", .expected = "a\xE3"},
      {.name = "replacement character is not white space", .input = "a\uFFFD", .expected = "a\uFFFD"},
      {.name = "only multi-byte white space", .input = "\u3000\u205F\u0085", .expected = ""},
      {.name = "CRLF", .input = "a\r\n", .expected = "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::trim_end(c.input), c.expected);
  }
}

TEST(Text, RepairAfterLongAsciiRuns) {
  // 37 is no multiple of 4, 8 or 16, so a reader that skips ASCII in blocks meets the odd byte
  // inside a block.
  const std::string ascii(37, 'a');
  EXPECT_TRUE(text::is_valid_utf8(ascii + "\u00E9" + ascii));
  EXPECT_FALSE(text::is_valid_utf8(ascii + "\xC3" + ascii));
  EXPECT_EQ(text::to_valid_utf8(ascii + "\xFF" + ascii), ascii + "\uFFFD" + ascii);
  EXPECT_EQ(text::percent_decode("no escapes \xFF"), "no escapes \uFFFD");  // repaired without a '%' too
  EXPECT_EQ(text::percent_decode("%C3%A9%"), "\u00E9%");
}

TEST(Text, LowerCasingIsFullUnicode) {
  EXPECT_EQ(text::to_lower("VLESS"), "vless");
  EXPECT_EQ(text::to_lower("AmneziaWG НЕТ Адреса"), "amneziawg нет адреса");
  EXPECT_EQ(text::to_lower("\u0130"), "i\u0307");  // full mapping: one capital becomes two code points
  EXPECT_EQ(text::ascii_lower("ÀB"), "Àb");
}

// Escapes become bytes first and the result is repaired as UTF-8 afterwards, so %D0%9C joins into
// one letter. An incomplete or non-hex escape stays as written, and '+' does not become a space.
TEST(Text, PercentDecodingNeverFails) {
  EXPECT_EQ(text::percent_decode("My%20server"), "My server");
  EXPECT_EQ(text::percent_decode("a+b%2"), "a+b%2");
  EXPECT_EQ(text::percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(text::percent_decode("%D0%9C%D0%BE%D1%81%D0%BA%D0%B2%D0%B0"), "Москва");
  EXPECT_EQ(text::percent_decode("%FFx"), "\uFFFDx");
  EXPECT_EQ(text::percent_decode("%E2%82"), "\uFFFD");  // a cut sequence is one replacement
}

TEST(Text, Utf8Counting) {
  // U+1F1EC lies above U+FFFF and takes two UTF-16 units, so 1 + 2 = 3.
  EXPECT_EQ(text::utf16_length("a\U0001F1EC"), 3u);
  EXPECT_EQ(text::char_count("Мир"), 3u);
  EXPECT_EQ(text::take_chars("Мир", 2), "Ми");
  // C0 can never start a sequence, so it and the 80 are replaced one by one, unlike the cut E2 82
  // above, which begins a valid sequence.
  EXPECT_EQ(text::to_valid_utf8("a\xC0\x80z"), "a\uFFFD\uFFFDz");
  // A properly encoded U+FFFD is valid, so finding one in a text does not prove that the text was
  // broken.
  EXPECT_TRUE(text::is_valid_utf8("\uFFFD"));
  EXPECT_FALSE(text::is_valid_utf8("\xED\xA0\x80"));  // surrogate
}

}  // namespace
