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

// A value read from text is the writer's text of its tree, whether the text is kept as it stands
// (it is the writer's already) or read as a tree and written again.
TEST(Compact, ReadGivesTheWritersTextOfTheTree) {
  struct Case {
    std::string_view json;
    bool as_it_stands;
  };
  const Case cases[] = {
      {R"({"a":{"y":[],"z":{}},"b":[1,-2,2.5,"t\u0001\"",null,true,false]})", true},
      {R"({"tag":"proxy","settings":{"vnext":[{"port":443}]}})", false},  // keys out of order
      {R"({"a":1,"a":2})", false},                                        // a repeated key keeps the last
      {R"({"a":1 ,"b":2})", false},
      {R"({"a": 1})", false},
      {R"([1, 2])", false},
      {R"([ ])", false},
      {R"({"a":[1,[2,[3,{}]],{"b":{"c":[]}}],"d":""})", true},
      {R"(["\/"])", false},
      {R"(["\u0041"])", false},
      {R"(["\u001F"])", false},
      {R"(["\u001f\b\f\n\r\t\\"])", true},
      {R"(["\u0008"])", false},
      {R"(["é€😀","\ud83d\ude00"])", false},
      {R"(["é€😀"])", true},
      {R"([1.0,0.5,-0.0,1e20,1.5e-7])", true},
      {R"([1.50])", false},
      {R"([1E20])", false},
      {R"([1e5])", false},
      {R"([100000.0])", true},
      {R"([18446744073709551615,-9223372036854775808])", true},
      {R"([18446744073709551616])", false},
      {R"([-0])", false},
      {R"({"":0,"\u0000":1,"a":2})", true},
      {R"({"a":0,"\u0000":1})", false},
      {R"({"é":0,"z":1})", false},
      {R"({"z":0,"é":1})", true},
      {R"("x")", true},
      {R"(7)", true},
      {R"(null)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const auto tree = json::parse_value(c.json);
    ASSERT_TRUE(tree.has_value());
    const auto read = json::read(c.json, json::read_compact);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->text(), json::Compact(*tree).text());
    const auto document = json::Document::parse(c.json);
    EXPECT_EQ(document.root().compact_text().has_value(), c.as_it_stands);
  }
}

// Inside a larger text only the value's own bytes are kept, and a value a read refuses is refused.
TEST(Compact, ReadInsideADocument) {
  const auto outer = json::read(R"({"x": {"a":[1,{"b":2}]} , "y":[3]})", [](json::Reader in) {
    json::Compact x, y;
    auto done = in.read_struct("Outer", {json::required("x", x, json::read_compact),
                                         json::required("y", y, json::read_compact)});
    return json::finish(std::move(done), std::pair(x, y));
  });
  ASSERT_TRUE(outer.has_value());
  EXPECT_EQ(outer->first.text(), R"({"a":[1,{"b":2}]})");
  EXPECT_EQ(outer->second.text(), "[3]");

  for (std::string_view broken : {R"({"a":"\ud800"})", "[1e999]", R"({"a":[1,2)", "[\"\xff\"]"}) {
    SCOPED_TRACE(broken);
    const auto tree = json::read(broken, [](json::Reader in) { return in.read_value(); });
    const auto read = json::read(broken, json::read_compact);
    ASSERT_FALSE(read.has_value());
    ASSERT_FALSE(tree.has_value());
    EXPECT_EQ(read.error(), tree.error());
  }
}

}  // namespace
