// Values kept as compact text: the text is the writer's, the tree comes back, the stored form.
#include <gtest/gtest.h>

#include "core/base/json/compact.hpp"
#include "core/base/json/reader.hpp"

namespace {

using json::Value;

TEST(Compact, TextIsTheWritersAndTheTreeComesBack) {
  const Value tree = Value::parse(R"({"b":[1,-2,2.5,"t\u0001\"",null,true],"a":{"z":{},"y":[]}})");
  const json::Compact c(tree);
  EXPECT_EQ(c.text(), R"({"a":{"y":[],"z":{}},"b":[1,-2,2.5,"t\u0001\"",null,true]})");
  EXPECT_EQ(c.tree(), tree);
  EXPECT_EQ(c, tree);
  EXPECT_TRUE(c.is_object());
  EXPECT_EQ(json::Compact().text(), "{}");
  EXPECT_FALSE(json::Compact(Value()).is_object());
}

TEST(Compact, WithoutOneMember) {
  const Value tree = Value::parse(R"({"tag":"x","protocol":"vless","settings":{"tag":"inner"}})");
  EXPECT_EQ(json::compact_without(tree, "tag").text(), R"({"protocol":"vless","settings":{"tag":"inner"}})");
  EXPECT_EQ(json::compact_without(Value::array({1}), "tag").text(), "[1]");
}

// A member anywhere answers true; a text holding the name, or a longer name, does not.
TEST(Compact, MayHoldKey) {
  struct Case {
    std::string_view json;
    bool expected;
  };
  const Case cases[] = {
      {R"({"settings":{"peers":[]}})", true},
      {R"({"peers":1})", true},
      {R"({"x":"\"peers\":"})", false},
      {R"({"x":"peers"})", false},
      {R"({"peersx":1,"xpeers":2})", false},
      {R"([])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(json::Compact(Value::parse(c.json)).may_hold_key("peers"), c.expected);
  }
}

// A stored value is written as it stands by a compact writer and as its tree by a pretty one.
TEST(Compact, WrittenAndRead) {
  const json::Compact c(Value::parse(R"({"b":1,"a":[true]})"));
  json::Writer compact;
  json::write_compact_value(compact, c);
  EXPECT_EQ(compact.text(), c.text());
  json::Writer pretty(2);
  json::write_compact_value(pretty, c);
  EXPECT_EQ(pretty.text(), json::write_pretty(c.tree()));

  const auto read = json::read(R"( {"b" : 1, "a" : [ true ] } )", json::read_compact);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, c);
  const auto null_read = json::read("null", json::read_compact);
  ASSERT_TRUE(null_read.has_value());
  EXPECT_EQ(null_read->text(), "null");
}

}  // namespace
