/*
 * Checks how an optional string is written as a command's answer: no value gives the JSON text
 * null, an empty string gives two quotes, and a quote inside the text comes out escaped.
 */
#include "desktop/commands/command_answer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace {

using invoke::Answer;

TEST(Responder, OptionalStringsAnswerAStringOrNull) {
  struct Case {
    std::optional<std::string> text;
    std::string_view expected;
  } cases[] = {
      {std::nullopt, "null"},
      {"", R"("")"},
      {"q58vpn://add/x\"y", R"("q58vpn://add/x\"y")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    Answer got;
    invoke::Responder responder([&](Answer a) { got = std::move(a); });
    commands::respond_optional_string(responder, c.text);
    EXPECT_EQ(got, Answer(std::string(c.expected)));
  }
}

}  // namespace
