/*
 * Pins down the lenient Base64 decoder and the UTF-8 check, first with tables of edge cases and
 * then with bulk input: a long wrapped body encoded here by hand, and 20000 byte strings put
 * together at random. Decoding runs once from a view and once from an owned string, and both must
 * give the same answer. The UTF-8 check is also held against text::to_valid_utf8, so the two must
 * share one notion of well-formed text.
 */
#include "core/base/codec.hpp"

#include <gtest/gtest.h>

#include <random>

#include "core/base/text.hpp"

namespace {

TEST(Base64Lenient, WhiteSpaceOfEveryKindIsSkipped) {
  struct Case {
    std::string_view name;
    std::string_view input;
    // nullopt means that the whole input is refused; white space alone is not refused but gives an
    // empty string.
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"ascii white space between symbols", "Y W\tJ\vj\f\r\n", "abc"},
      {"no-break and ideographic spaces", "\u00a0YW\u3000Jj\u2028", "abc"},
      {"next line", "YW\u0085Jj", "abc"},
      {"white space between the pads", "YQ= \n=", "a"},
      {"white space in a run of four symbols", "YWJjZ GVm", "abcdef"},
      {"zero width space is not white space", "YW\u200bJj", std::nullopt},
      {"a non-ASCII letter", "YWJjé", std::nullopt},
      {"an invalid UTF-8 byte", "YWJj\xa0", std::nullopt},
      {"a cut sequence at the end", "YWJj\xe3\x80", std::nullopt},
      {"both alphabets", "+_8=", std::nullopt},
      {"url-safe then a pad", "-_8=", "\xfb\xff"},
      {"a symbol after a pad", "YW=J", std::nullopt},
      {"three pads", "Y===", std::nullopt},
      {"padding not completing a quantum", "YWJ=j", std::nullopt},
      {"only white space", " \u3000\n", ""},
      {"a control character", "YW\x01Jj", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codec::decode_base64_lenient(c.input), c.expected);
    EXPECT_EQ(codec::decode_base64_lenient(std::string(c.input)), c.expected);  // in the text's own buffer
  }
}

TEST(Base64Lenient, LongBodyDecodesInPlaceAsFromAView) {
  std::string plain;
  for (int i = 0; i < 5000; ++i) plain += "line " + std::to_string(i) + " \xF0\x9F\x87\xA9\r\n";
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string encoded;
  for (std::size_t i = 0; i < plain.size(); i += 3) {
    // The cast keeps bytes from 0x80 up from being sign-extended over the upper bits. Three bytes
    // fill 24 bits, cut into four symbols of six: "lin" is 0x6C696E, which gives 27, 6, 37 and 46,
    // or "bGlu".
    std::uint32_t v = static_cast<unsigned char>(plain[i]) << 16;
    if (i + 1 < plain.size()) v |= static_cast<unsigned char>(plain[i + 1]) << 8;
    if (i + 2 < plain.size()) v |= static_cast<unsigned char>(plain[i + 2]);
    encoded += kAlphabet[v >> 18];
    encoded += kAlphabet[(v >> 12) & 63];
    // A last group of one byte gets two pads and one of two bytes a single pad; the missing bytes
    // count as zero bits.
    encoded += i + 1 < plain.size() ? kAlphabet[(v >> 6) & 63] : '=';
    encoded += i + 2 < plain.size() ? kAlphabet[v & 63] : '=';
    // i grows by 3, so this holds after every nineteenth group: 57 bytes make a line of 76
    // symbols.
    if (i % 57 == 54) encoded += "\r\n";  // wrapped as mail bodies are
  }
  // The view has to be decoded first, because the next call gives the string away.
  EXPECT_EQ(codec::decode_base64_lenient(std::string_view(encoded)), plain);
  EXPECT_EQ(codec::decode_base64_lenient(std::move(encoded)), plain);
}

TEST(Utf8Check, WellFormedSequencesOnly) {
  struct Case {
    std::string_view name;
    std::string_view bytes;
    bool valid;
  };
  // Several rows sit on either side of a limit: F4 8F BF BF is U+10FFFF, and F4 90 80 80 would be
  // the number after it.
  const Case cases[] = {
      {"empty", "", true},
      {"ascii longer than a word", "0123456789abcdef", true},
      {"two, three and four bytes", "\u00e9\u20ac\U0001F1E9", true},
      {"the replacement character itself", "\xEF\xBF\xBD", true},
      {"largest code point", "\xF4\x8F\xBF\xBF", true},
      {"a noncharacter is well-formed", "\xEF\xBF\xBF", true},
      {"lone continuation byte", "abc\x80", false},
      {"overlong two bytes", "\xC0\xAF", false},
      {"overlong three bytes", "\xE0\x9F\xBF", false},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"lead byte F5", "\xF5\x80\x80\x80", false},
      {"cut at the end", "01234567\xE2\x82", false},
      {"missing third byte", "\xE2\x82x", false},
      {"invalid byte after a long ASCII run", "0123456789abcdef\xFF", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codec::is_valid_utf8(c.bytes), c.valid);
  }
}

// The check stands in for a repair that would change nothing: both must agree on any bytes.
TEST(Utf8Check, AgreesWithTheRepair) {
  // The fixed seed makes every run try the same inputs.
  std::mt19937 random(20);
  // Whole sequences mixed with lone and cut ones. Joining can also complete a cut piece: C3
  // followed by 80 is a valid letter.
  const std::string pieces[] = {"a",        "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x87\xA9", "\x80", "\xC3", "\xE0\x80",
                                "\xED\xA0", "\xF4\x90", "\xFF",         "\xEF\xBF\xBD"};
  for (int round = 0; round < 20000; ++round) {
    std::string bytes;
    const int n = static_cast<int>(random() % 12);
    for (int k = 0; k < n; ++k) bytes += pieces[random() % std::size(pieces)];
    if (random() % 2 == 0) bytes += std::string(random() % 10, 'x');
    SCOPED_TRACE(testing::PrintToString(bytes));
    // An assertion, so that the first disagreement ends the test instead of being repeated for
    // thousands of rounds.
    ASSERT_EQ(codec::is_valid_utf8(bytes), text::to_valid_utf8(bytes) == bytes);
  }
}

}  // namespace
