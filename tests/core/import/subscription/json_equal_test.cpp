/*
 * Checks a JSON equality that is stricter than comparing numbers by value: the kind of number
 * counts at any depth, while the order of object members does not. Each pair of texts is parsed
 * and compared in both directions.
 */
#include "core/import/subscription/json_equal.hpp"

#include <gtest/gtest.h>

namespace {

json::Value parse(std::string_view text) { return json::Value::parse(text); }

TEST(JsonValuesEqual, ComparesTypeAndValue) {
  struct Case {
    std::string_view name;
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  // Converted to unsigned 64-bit, -1 becomes 18446744073709551615, so that row catches a
  // comparison that casts before checking the sign.
  const Case cases[] = {
      {"same integers", "1", "1", true},
      {"an integer and a float of the same value differ", "1", "1.0", false},
      {"floats", "1.5", "1.5", true},
      {"a negative and an unsigned integer", "-1", "18446744073709551615", false},
      {"zero as signed and unsigned", "0", "-0", true},
      {"strings", R"("a")", R"("a")", true},
      {"a string and a number", R"("1")", "1", false},
      {"true and 1", "true", "1", false},
      {"null and false", "null", "false", false},
      {"objects in another member order", R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})", true},
      {"a float deep in an object", R"({"a":{"b":[1]}})", R"({"a":{"b":[1.0]}})", false},
      {"an extra member", R"({"a":1})", R"({"a":1,"b":null})", false},
      {"arrays keep their order", "[1,2]", "[2,1]", false},
      {"arrays of other lengths", "[1]", "[1,1]", false},
      {"empty object and array", "{}", "[]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = parse(c.a);
    const auto b = parse(c.b);
    EXPECT_EQ(subscription::json_values_equal(a, b), c.equal);
    // The swapped call catches one-sided checks, such as visiting only the first object's members
    // and overlooking an extra one in the second.
    EXPECT_EQ(subscription::json_values_equal(b, a), c.equal);
  }
}

}  // namespace
