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

TEST(Text, LowerCasingIsFullUnicode) {
  EXPECT_EQ(text::to_lower("VLESS"), "vless");
  EXPECT_EQ(text::to_lower("AmneziaWG НЕТ Адреса"), "amneziawg нет адреса");
  EXPECT_EQ(text::to_lower("\u0130"), "i\u0307");  // full mapping: one capital becomes two code points
  EXPECT_EQ(text::ascii_lower("ÀB"), "Àb");
}

TEST(Text, PercentDecodingNeverFails) {
  EXPECT_EQ(text::percent_decode("My%20server"), "My server");
  EXPECT_EQ(text::percent_decode("a+b%2"), "a+b%2");
  EXPECT_EQ(text::percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(text::percent_decode("%D0%9C%D0%BE%D1%81%D0%BA%D0%B2%D0%B0"), "Москва");
  EXPECT_EQ(text::percent_decode("%FFx"), "\uFFFDx");
  EXPECT_EQ(text::percent_decode("%E2%82"), "\uFFFD");  // a cut sequence is one replacement
}

TEST(Text, Utf8Counting) {
  EXPECT_EQ(text::utf16_length("a\U0001F1EC"), 3u);
  EXPECT_EQ(text::char_count("Мир"), 3u);
  EXPECT_EQ(text::take_chars("Мир", 2), "Ми");
  EXPECT_EQ(text::to_valid_utf8("a\xC0\x80z"), "a\uFFFD\uFFFDz");
  EXPECT_TRUE(text::is_valid_utf8("\uFFFD"));
  EXPECT_FALSE(text::is_valid_utf8("\xED\xA0\x80"));  // surrogate
}

}  // namespace
