/*
 * Checks that error codes, hints and HTTP statuses can be turned into names and back. The first
 * and third tests walk the library's own tables, so a new row is covered without a change here.
 * Near misses are tried as well, since case, spaces and signs all count.
 */
#include "core/base/error_codes.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using error_codes::Code;

TEST(ErrorCodes, EveryNameReadsBackAsItsCode) {
  std::set<std::string_view> seen;
  for (const error_codes::CodeName& row : error_codes::kCodeNames) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(seen.insert(row.name).second) << "a name used twice";
    EXPECT_EQ(error_codes::code_name(row.code), row.name);
    // A name that ends in an underscore wants a number after it. Such a code has a name, but the
    // bare name does not read back.
    EXPECT_EQ(error_codes::takes_status(row.code), row.name.ends_with('_')) << "only a prefix takes a number";
    if (error_codes::takes_status(row.code))
      EXPECT_EQ(error_codes::code_from_name(row.name), std::nullopt) << "a prefix, not a code";
    else
      EXPECT_EQ(error_codes::code_from_name(row.name), row.code);
  }
}

TEST(ErrorCodes, OtherTextsAreNoCode) {
  // `http_404` is among them because a status name is read by http_status_from_name and not by
  // code_from_name.
  for (std::string_view text :
       {"", "IO", "io ", "Service_Unavailable", "http_404", "http", "busy", "socks_5", "Timeout"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(error_codes::code_from_name(text), std::nullopt);
  }
}

TEST(ErrorCodes, EveryHintNameReadsBackAsItsHint) {
  std::set<std::string_view> seen;
  for (const error_codes::HintName& row : error_codes::kHintNames) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(seen.insert(row.name).second) << "a name used twice";
    EXPECT_EQ(error_codes::hint_name(row.hint), row.name);
    EXPECT_EQ(error_codes::hint_from_name(row.name), row.hint);
  }
  for (std::string_view text : {"", "Clock", "clock ", "stall"})
    EXPECT_EQ(error_codes::hint_from_name(text), std::nullopt);
}

TEST(ErrorCodes, HttpStatusNamesRoundTrip) {
  struct Case {
    std::string_view text;
    // nullopt for a text that is no status name. The number must fit 16 bits and have no sign or
    // leading zero: http_65535 reads, http_65536 and http_04 do not.
    std::optional<std::uint16_t> status;
  };
  const Case cases[] = {
      {"http_404", 404},    {"http_503", 503}, {"http_0", 0},     {"http_65535", 65535},
      {"http_65536", {}},   {"http_", {}},     {"http_04", {}},   {"http_4a", {}},
      {"http_-1", {}},      {"http_+1", {}},   {"HTTP_404", {}},  {"http404", {}},
      {"http_1000000", {}}, {"xhttp_404", {}}, {"http_404 ", {}}, {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_codes::http_status_from_name(c.text), c.status);
    if (c.status) EXPECT_EQ(error_codes::http_status_name(*c.status), c.text);
  }
}

}  // namespace
