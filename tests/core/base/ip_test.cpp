/*
 * Checks that IP literals are read strictly, while decimal fields allow a plus sign and leading
 * zeros.
 */
#include "core/base/ip.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Ip, ReadsLiteralsStrictly) {
  struct Case {
    std::string_view input;
    bool ok;
  };
  // The last row has a length of 8, so the NUL behind the seven characters of the address belongs
  // to the input.
  const Case cases[] = {
      {"10.0.0.1", true},
      {"::ffff:10.0.0.1", true},
      {"2001:DB8::1", true},
      {"::", true},
      {"010.0.0.1", false},
      {"10.0.0", false},
      {"fe80::1%eth0", false},
      {"[::1]", false},
      {" 10.0.0.1", false},
      {"", false},
      {std::string_view("1.1.1.1\0", 8), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(ip::is_literal(c.input), c.ok);
  }
  EXPECT_EQ(ip::to_string(*ip::parse_address("2001:DB8:0:0::1")), "2001:db8::1");
}

TEST(Ip, DecimalFields) {
  // The second argument is the largest value allowed: 32 passes and 33 does not.
  EXPECT_EQ(ip::parse_decimal_field("+8", 32), 8u);
  EXPECT_EQ(ip::parse_decimal_field("0032", 32), 32u);
  EXPECT_FALSE(ip::parse_decimal_field("33", 32));
  EXPECT_FALSE(ip::parse_decimal_field("+", 32));
  EXPECT_FALSE(ip::parse_decimal_field("-1", 32));
  EXPECT_FALSE(ip::parse_decimal_field("8a", 32));
  EXPECT_FALSE(ip::parse_decimal_field("++8", 32));
}

}  // namespace
