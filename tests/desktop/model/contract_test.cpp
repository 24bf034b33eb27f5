/*
 * Checks a small type language written as text and the matching of JSON values against it. Value
 * tests go through check() with the contract that shapes() builds, while the grammar test calls
 * parse_type() with no contract at all. verify() sees the same contract twice, first intact and
 * then with faults added. Each test builds its own contract, so the tests do not depend on their
 * order.
 */
#include "desktop/model/contract.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/json/json.hpp"

namespace {

using contract::MemberSpec;

constexpr MemberSpec kPoint[] = {{"x", "number"}, {"label?", "string | null"}};
constexpr MemberSpec kShape[] = {{"kind", "Kind"}, {"points", "Point[]"}, {"tags", "Record<string, boolean>"}};

// Shape reaches Kind through a member and Point through an array, so checking one Shape value
// covers alias lookup, record lookup and nesting together.
contract::Contract shapes() {
  contract::Contract c;
  c.records = {contract::record("Point", kPoint), contract::record("Shape", kShape)};
  c.aliases = {{"Kind", R"("line" | "ring")"}};
  return c;
}

TEST(Contract, ValuesAgainstTypes) {
  struct Case {
    const char* type;
    const char* value;
    bool fits;
  };
  // The [] suffix binds tighter than the bar: string | null[] means a string or an array of nulls,
  // so ["a"] fails there but fits (string | null)[]. Tuples are held to their length as well as to
  // the type at each position. A name that the contract does not define fits no value.
  const Case cases[] = {
      {"string", R"("a")", true},
      {"string", "1", false},
      {"number", "1.5", true},
      {"number", "-3", true},
      {"number", R"("1")", false},
      {"boolean", "false", true},
      {"boolean", "0", false},
      {"null", "null", true},
      {"null", "false", false},
      {"unknown", R"({"a":[1]})", true},
      {R"("on")", R"("on")", true},
      {R"("on")", R"("off")", false},
      {"string | null", "null", true},
      {"string | null", "2", false},
      {"number[]", "[1,2,3]", true},
      {"number[]", "[1,\"2\"]", false},
      {"number[]", "{}", false},
      {"(string | null)[]", R"(["a",null])", true},
      {"string | null[]", "[null]", true},
      {"string | null[]", R"(["a"])", false},
      {"[string, number]", R"(["a",1])", true},
      {"[string, number]", R"(["a"])", false},
      {"[string, number]", R"([1,"a"])", false},
      {"Record<string, number | null>", R"({"a":1,"b":null})", true},
      {"Record<string, number | null>", R"({"a":"1"})", false},
      {"Record<string, number>", "[]", false},
      // Records: every member, no other; "label" may be left out, but not given another type.
      {"Point", R"({"x":1})", true},
      {"Point", R"({"x":1,"label":null})", true},
      {"Point", R"({"x":1,"label":"a"})", true},
      {"Point", R"({"x":1,"label":3})", false},
      {"Point", R"({"label":"a"})", false},
      {"Point", R"({"x":1,"y":2})", false},
      {"Point", "[1]", false},
      {"Shape", R"({"kind":"ring","points":[{"x":1}],"tags":{"a":true}})", true},
      {"Shape", R"({"kind":"square","points":[],"tags":{}})", false},
      {"Shape", R"({"kind":"line","points":[{"x":"1"}],"tags":{}})", false},
      {"Shape | null", "null", true},
      {"Missing", "1", false},
  };
  const auto c = shapes();
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.type) + " ~ " + k.value);
    const auto done = contract::check(json::Value::parse(k.value), k.type, c);
    // error() may be read only when the check failed, hence the conditional in the message.
    EXPECT_EQ(done.has_value(), k.fits) << (done ? std::string() : done.error());
  }
}

TEST(Contract, MismatchNamesItsPath) {
  // The first point is valid and the second is not, so the path has to carry index 1. The last
  // argument names the root, and .points, [1] and .x follow as the check descends.
  const auto done = contract::check(json::Value::parse(R"({"kind":"line","points":[{"x":1},{"x":true}],"tags":{}})"),
                                    "Shape", shapes(), "answer");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "answer.points[1].x: expected number, got boolean");
}

TEST(Contract, ParsesTheGrammarAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool parses;
  };
  // Only the grammar counts here: A, B and Name parse although nothing defines them, because
  // unknown names are left to verify(). A bare lower-case word must be one of the built-in types,
  // and the key of a Record must be string.
  const Case cases[] = {
      {"string", true},
      {"Name[][]", true},
      {"(A | B)[]", true},
      {R"("a" | "b c")", true},
      {"[string, [number, null]]", true},
      {"Record<string, Record<string, number[]>>", true},
      {"", false},
      {"string |", false},
      {"(string", false},
      {"[string", false},
      {"Record<number, string>", false},
      {"string number", false},
      {"lowercase", false},
      {R"("open)", false},
      {"string & number", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    EXPECT_EQ(contract::parse_type(k.text).has_value(), k.parses);
  }
}

TEST(Contract, VerifyFindsUnknownNamesDuplicatesAndBadTypes) {
  EXPECT_TRUE(contract::verify(shapes()));

  auto c = shapes();
  c.records.push_back(contract::record("Point", kPoint));
  c.commands.push_back({"draw", {{"shape", "Shap", false}}, "null"});
  c.commands.push_back({"draw", {}, "number |"});
  c.events.push_back({"drawn", "Shape[] | Missing"});
  const auto verified = contract::verify(c);
  ASSERT_FALSE(verified);
  // One error text carries all the faults, each with the place it was found. Searching for parts
  // leaves their order and separators free. "number |" ends where another type is due, hence the
  // missing type.
  for (const char* fault : {"two types named Point", "draw(shape): no record or alias named Shap",
                            "two commands named draw", "draw answer: missing type",
                            "drawn payload: no record or alias named Missing"}) {
    SCOPED_TRACE(fault);
    EXPECT_NE(verified.error().find(fault), std::string::npos) << verified.error();
  }
}

TEST(Contract, MemberSpecsMarkWhatMayBeLeftOut) {
  // The question mark becomes the flag and is cut from the name.
  EXPECT_EQ(contract::member({"label?", "string"}), (contract::Member{"label", "string", true}));
  EXPECT_EQ(contract::member({"x", "number"}), (contract::Member{"x", "number", false}));
}

}  // namespace
