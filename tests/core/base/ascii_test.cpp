/*
 * Holds the ASCII helpers against the text:: functions and against a fixed table. The trim and
 * lower-casing tests take what text:: gives as the expected value, so only a disagreement between
 * the two can fail them; the comparison test states its answers itself. Each row is traced, so
 * that a failure names its input.
 */
#include "core/base/ascii.hpp"

#include <gtest/gtest.h>

#include "core/base/text.hpp"

namespace {

// The fast paths must give what the text:: functions give, whatever the bytes.
TEST(Ascii, TrimAgreesWithTextTrim) {
  struct Case {
    std::string_view name;
    // A string and not a view: the NUL row builds a temporary with an explicit length, and a view
    // would outlive it.
    std::string input;
  };
  const Case cases[] = {
      {"empty", ""},
      {"ASCII white space of every kind", "\t\n\v\f\r a b \t\n\v\f\r"},
      {"only ASCII white space", " \t\r\n"},
      {"CRLF line", "rule\r\n"},
      {"no-break space in front", "\u00a0rule"},
      {"ideographic space behind", "rule\u3000"},
      {"next line behind ASCII space", "rule\u0085 "},
      {"line separator in front of ASCII space", "\u2028 rule"},
      {"only Unicode white space", "\u00a0\u2000\u3000"},
      {"zero width space is no white space", "\u200brule\u200b"},
      {"information separators are no white space", "\x1c rule \x1f"},
      {"NUL is no white space", std::string("\0rule\0", 6)},
      {"non-ASCII letters at the ends", "ärule ö"},
      {"truncated sequence behind", "rule \xe3\x80"},
      {"stray continuation byte in front", "\x80 rule"},
      {"invalid lead byte then space", "rule\xff "},
      {"white space inside stays", "a \u3000 b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ascii::trim(c.input), text::trim(c.input));
    // The result is a view into the input, as text::trim's.
    EXPECT_EQ(ascii::trim(c.input).data() - c.input.data(), text::trim(c.input).data() - c.input.data());
  }
}

TEST(Ascii, LowerIntoAgreesWithAsciiLower) {
  // Longer than each input and used again in every round, so leftovers of the earlier content
  // would show.
  std::string buffer = "longer text left over from before";
  // The last input holds the characters just outside A-Z and a-z, where a range check that is off
  // by one would show.
  for (std::string_view input : {"MiXeD.Example", "", "ÄÖ stays Ä", "@[`{"}) {
    SCOPED_TRACE(input);
    ascii::lower_into(buffer, input);
    EXPECT_EQ(buffer, text::ascii_lower(input));
  }
}

TEST(Ascii, ComparesWithLoweredNames) {
  struct Case {
    // `lowered` is in lower case in every row; only `text` varies.
    std::string_view text, lowered;
    bool equals, ends_with;
  };
  const Case cases[] = {
      {"CertificateFile", "certificatefile", true, true},
      {"keyFILE", "file", false, true},
      {"file", "file", true, true},
      {"fil", "file", false, false},
      {"filé", "file", false, false},
      // The Kelvin sign lower-cases to k only by Unicode rules, which these do not apply.
      {"\u212Aey", "key", false, false},
      {"", "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ascii::equals_lowered(c.text, c.lowered), c.equals);
    EXPECT_EQ(ascii::ends_with_lowered(c.text, c.lowered), c.ends_with);
  }
}

}  // namespace
