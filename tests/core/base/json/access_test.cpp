/*
 * Exercises the helpers that look into a JSON tree and answer a missing key or a value of the
 * wrong type with a null pointer, a null value or nullopt. Lookups by pointer also accept a null
 * pointer, so they can be chained and checked once at the end. The last test follows the search
 * for an outbound's server entry through its order of preference.
 */
#include "core/base/json/access.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

using json::Value;

Value parse(const char* text) { return Value::parse(text); }

TEST(JsonAccess, MemberLookupGivesNullForMissingKeysAndNonObjects) {
  const Value object = parse(R"({"a":1,"n":null})");
  ASSERT_NE(json::member(object, "a"), nullptr);
  EXPECT_EQ(*json::member(object, "a"), 1);
  // A member that holds null is still there.
  ASSERT_NE(json::member(object, "n"), nullptr);
  EXPECT_TRUE(json::member(object, "n")->is_null());
  EXPECT_EQ(json::member(object, "b"), nullptr);
  EXPECT_EQ(json::member(parse(R"([{"a":1}])"), "a"), nullptr);
  EXPECT_EQ(json::member(Value("a"), "a"), nullptr);
  // The cast picks the overload for a pointer to a const value, which a bare nullptr would leave
  // open.
  EXPECT_EQ(json::member(static_cast<const Value*>(nullptr), "a"), nullptr);
  // `b` is missing, so the outer lookup gets a null pointer and hands it on.
  EXPECT_EQ(json::member(json::member(object, "b"), "c"), nullptr);
  // member_or_null does not tell a missing key from one that holds null; member does.
  EXPECT_TRUE(json::member_or_null(object, "b").is_null());
  EXPECT_TRUE(json::member_or_null(Value(3), "b").is_null());
  EXPECT_EQ(json::member_or_null(object, "a"), 1);
}

TEST(JsonAccess, MutableMemberPointsIntoTheTree) {
  Value object = parse(R"({"a":{"b":1}})");
  // The object is not const, so the pointer that comes back can be used to change the tree in
  // place.
  Value* a = json::member(object, "a");
  ASSERT_NE(a, nullptr);
  (*a)["b"] = 2;
  EXPECT_EQ(object, parse(R"({"a":{"b":2}})"));
  EXPECT_EQ(json::member(object, "z"), nullptr);
}

TEST(JsonAccess, TypedMembersRefuseOtherTypes) {
  // One member for each type, with numbers at the borders: -1 and 1.5 are no non-negative
  // integers, and 18446744073709551615 is the largest value of 64 bits.
  const Value v = parse(R"({"s":"x","o":{},"a":[],"t":true,"i":7,"neg":-1,"f":1.5,"big":18446744073709551615})");
  struct Case {
    const char* key;
    bool string, object, array;
    std::optional<bool> boolean;
    std::optional<std::uint64_t> integer;
  };
  const Case cases[] = {
      {"s", true, false, false, std::nullopt, std::nullopt},
      {"o", false, true, false, std::nullopt, std::nullopt},
      {"a", false, false, true, std::nullopt, std::nullopt},
      {"t", false, false, false, true, std::nullopt},
      {"i", false, false, false, std::nullopt, 7},
      {"neg", false, false, false, std::nullopt, std::nullopt},
      {"f", false, false, false, std::nullopt, std::nullopt},
      {"big", false, false, false, std::nullopt, UINT64_MAX},
      {"missing", false, false, false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(json::string_member(v, c.key) != nullptr, c.string);
    EXPECT_EQ(json::object_member(v, c.key) != nullptr, c.object);
    EXPECT_EQ(json::array_member(v, c.key) != nullptr, c.array);
    EXPECT_EQ(json::bool_member(v, c.key), c.boolean);
    EXPECT_EQ(json::non_negative_integer_member(v, c.key), c.integer);
  }
  EXPECT_EQ(*json::string_member(v, "s"), "x");
  EXPECT_EQ(json::string_value(nullptr), nullptr);
}

TEST(JsonAccess, FirstElementOnlyOfANonEmptyArray) {
  const Value list = parse(R"([{"a":1},2])");
  ASSERT_NE(json::first_element(&list), nullptr);
  EXPECT_EQ(*json::first_element(&list), parse(R"({"a":1})"));
  // Named values, because first_element takes a pointer to them.
  const Value empty = Value::array();
  // A key named 0 does not turn an object into a list.
  const Value object = parse(R"({"0":1})");
  EXPECT_EQ(json::first_element(&empty), nullptr);
  EXPECT_EQ(json::first_element(&object), nullptr);
  EXPECT_EQ(json::first_element(nullptr), nullptr);
}

TEST(JsonAccess, ServerEntryWalk) {
  struct Case {
    const char* name;
    const char* outbound;
    std::optional<const char*> entry;  // absent: no entry
  };
  // vnext is asked first and decides as soon as it is an array, even an empty one; then servers in
  // the same way; then the settings value itself. So an empty vnext hides a filled servers list,
  // while a vnext that is an object is passed over. The type of the entry is not checked: a 3 in
  // the list comes back as it is.
  const Case cases[] = {
      {"vnext first", R"({"settings":{"vnext":[{"address":"a"},{"address":"b"}],"servers":[{"address":"c"}]}})",
       R"({"address":"a"})"},
      {"servers", R"({"settings":{"servers":[{"address":"c"}]}})", R"({"address":"c"})"},
      {"empty vnext wins over servers", R"({"settings":{"vnext":[],"servers":[{"address":"c"}]}})", std::nullopt},
      {"empty servers", R"({"settings":{"servers":[]}})", std::nullopt},
      {"vnext not a list", R"({"settings":{"vnext":{"address":"v"},"servers":[{"address":"c"}]}})",
       R"({"address":"c"})"},
      {"settings itself", R"({"settings":{"address":"s","port":1}})", R"({"address":"s","port":1})"},
      {"settings not an object", R"({"settings":"x"})", R"("x")"},
      {"first element not an object", R"({"settings":{"vnext":[3]}})", "3"},
      {"no settings", R"({"protocol":"vless"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Value outbound = parse(c.outbound);
    const Value* entry = json::outbound_server_entry(outbound);
    if (!c.entry) {
      EXPECT_EQ(entry, nullptr);
      continue;
    }
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(*entry, parse(*c.entry));
    // Pointers are compared and not values: both functions must lead to the same node of the tree.
    EXPECT_EQ(json::server_entry(outbound["settings"]), entry);
  }
  EXPECT_TRUE(json::or_null(nullptr).is_null());
}

}  // namespace
