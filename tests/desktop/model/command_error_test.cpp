/*
 * Checks command errors in both directions: written as JSON, and read back from the text of a code
 * plus a message. An HTTP status has no key of its own but becomes part of the code, so 503 is
 * written as "http_503".
 */
#include "desktop/model/command_error.hpp"

#include <gtest/gtest.h>

namespace {

using command_error::Code;
using command_error::CommandError;

TEST(CommandErrorText, TheAnswerWritesTheCodesName) {
  struct Case {
    std::string_view name;
    CommandError error;
    std::string_view json;
  };
  // A missing hint leaves its key out, while an empty message is still written.
  const Case cases[] = {
      {"no hint", {Code::core_failed, "boom", std::nullopt}, R"({"code":"core_failed","message":"boom"})"},
      {"hint",
       {Code::core_exited, "", command_error::Hint::clock},
       R"({"code":"core_exited","message":"","hint":"clock"})"},
      {"status", {Code::http_status, "", std::nullopt, 503}, R"({"code":"http_503","message":""})"},
      {"escaped message", {Code::io, "a\"b\n", std::nullopt}, R"({"code":"io","message":"a\"b\n"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(command_error::serialize_command_error(c.error), c.json);
  }
}

TEST(CommandErrorText, AWrittenCodeReadsBack) {
  struct Case {
    std::string_view code;
    std::optional<CommandError> error;
  };
  // "http_" needs a whole number after it: with no digits, or with "4x", the result is no error
  // rather than one with status 0.
  const Case cases[] = {
      {"io", CommandError{Code::io, "m", std::nullopt}},
      {"http_404", CommandError{Code::http_status, "m", std::nullopt, 404}},
      {"http_", std::nullopt},
      {"http_4x", std::nullopt},
      {"unknown", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const auto read = command_error::error_from_code_text(c.code, "m");
    EXPECT_EQ(read, c.error);
    if (read) EXPECT_EQ(command_error::code_text(*read), c.code);
  }
}

}  // namespace
