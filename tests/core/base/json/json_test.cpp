/*
 * Checks a JSON library with GoogleTest: which texts it accepts, the exact wording and position of
 * its errors, how readers turn JSON into C++ records, and how writers turn values back into text.
 * Reading tests pass a callback taking a json::Reader to json::read for text or json::read_tree
 * for a built tree, then compare the result or the error. The error helpers and read_sample are
 * shared by several tests, most of which are tables of cases walked in a loop. Expected strings
 * are exact, so a change of wording, column or number format in the library shows up here. The
 * tests need no order among themselves; one changes the process-wide locale and has to put it
 * back.
 */
#include "core/base/json/json.hpp"

#include <clocale>
#include <cmath>
#include <limits>
#include <locale>

#include <gtest/gtest.h>

#include "core/base/json/members.hpp"
#include "core/base/json/reader.hpp"

namespace {

// A record of the kinds the program's records use.
struct Sample {
  // Required, and first in read_sample's table, so an empty object is reported as missing this
  // field and not port.
  std::string name;
  // Required. The unsigned 16-bit type sets the accepted range: 70000 and -1 are refused as
  // invalid values, while 443.0 is refused as the wrong type, even though it is whole.
  std::uint16_t port = 0;
  // May be left out of the input, in which case the false given here survives the read.
  bool flag = false;
  std::vector<std::string> list;
  // Absent and null both end as nullopt, yet a null still counts as an occurrence: a second "note"
  // after a null one is a duplicate.
  std::optional<std::string> note;
  // Read at 32-bit precision; an integer such as 2 is accepted too, but a quoted "2" is not.
  std::optional<float> multiplier;
};

// The member table holds references into the local s, so s has to outlive the read_struct call,
// which fills it in place. The table's order matters twice: it decides which missing field is
// reported first, and it gives the positions when the record comes as an array.
json::Result<Sample> read_sample(json::Reader in) {
  Sample s;
  // A required member must be present, and the other two kinds may be absent from an object. They
  // differ in the array form: ["n", 1] gets past flag and list by their defaults but stops at
  // note, which gives the length 4 in the error that RecordsRead expects.
  auto done = in.read_struct("Sample", {
                                           json::required("name", s.name),
                                           json::required("port", s.port),
                                           json::with_default("flag", s.flag),
                                           json::with_default("list", s.list),
                                           json::optional("note", s.note),
                                           json::optional("multiplier", s.multiplier),
                                       });
  // Joins the status of the read with the filled record: the caller gets either the error or the
  // whole Sample, not a half-filled one.
  return json::finish(std::move(done), std::move(s));
}

// Success gives "ok" and not an access to a missing error, so an input that is wrongly accepted
// fails as a readable text mismatch. The text joins the message with the line and column when the
// input was text.
std::string error_text(std::string_view input) {
  auto r = json::read(input, read_sample);
  return r ? std::string("ok") : r.error().text();
}

// The same as error_text, but through parse_value, which builds a tree without a record reader, so
// only syntax errors can appear.
std::string value_error(std::string_view input) {
  auto r = json::parse_value(input);
  return r ? std::string("ok") : r.error().text();
}

// The views point at string literals, which live as long as the program. Designated initialisers
// must follow this field order. A literal with a zero byte inside would be cut there, since the
// view is built from a C string.
struct Case {
  std::string_view name, input, expected;
};

// Feeds malformed texts to parse_value and compares message and position together, so a right
// message at a wrong column still fails.
TEST(JsonSyntax, ErrorsCarryTheTextAndPositionOfSerde) {
  const Case cases[] = {
      {.name = "empty", .input = "", .expected = "EOF while parsing a value at line 1 column 0"},
      {.name = "only spaces: EOF points after them",
       .input = "   ",
       .expected = "EOF while parsing a value at line 1 column 3"},
      {.name = "not a value", .input = "x", .expected = "expected value at line 1 column 1"},
      {.name = "two values", .input = "1 2", .expected = "trailing characters at line 1 column 3"},
      {.name = "two objects", .input = "{} {}", .expected = "trailing characters at line 1 column 4"},
      {.name = "list trailing comma", .input = "[1,]", .expected = "trailing comma at line 1 column 4"},
      {.name = "object trailing comma", .input = "{\"a\":1,}", .expected = "trailing comma at line 1 column 8"},
      {.name = "missing comma", .input = "[1 2]", .expected = "expected `,` or `]` at line 1 column 4"},
      {.name = "missing object comma",
       .input = "{\"a\":1 \"b\":2}",
       .expected = "expected `,` or `}` at line 1 column 8"},
      {.name = "missing colon", .input = "{\"a\" 1}", .expected = "expected `:` at line 1 column 6"},
      {.name = "number key", .input = "{1:2}", .expected = "key must be a string at line 1 column 2"},
      {.name = "open object", .input = "{\"a\":1", .expected = "EOF while parsing an object at line 1 column 6"},
      {.name = "comma then end", .input = "{\"a\":1,", .expected = "EOF while parsing a value at line 1 column 7"},
      {.name = "open list", .input = "[1", .expected = "EOF while parsing a list at line 1 column 2"},
      {.name = "open string", .input = "\"ab", .expected = "EOF while parsing a string at line 1 column 3"},
      {.name = "bad escape", .input = "\"\\q\"", .expected = "invalid escape at line 1 column 3"},
      {.name = "bad hex escape", .input = "\"\\u12x4\"", .expected = "invalid escape at line 1 column 7"},
      {.name = "short hex escape", .input = "\"\\u12", .expected = "EOF while parsing a string at line 1 column 5"},
      {.name = "control character",
       .input = "\"a\x01\"",
       .expected = "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {.name = "raw line feed in a string counts on the next line",
       .input = "\"a\nb\"",
       .expected = "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {.name = "leading surrogate alone",
       .input = "\"\\ud800\"",
       .expected = "unexpected end of hex escape at line 1 column 8"},
      {.name = "leading surrogate then other escape",
       .input = "\"\\ud800\\n\"",
       .expected = "unexpected end of hex escape at line 1 column 9"},
      {.name = "trailing surrogate alone",
       .input = "\"\\udc00\"",
       .expected = "lone leading surrogate in hex escape at line 1 column 7"},
      {.name = "leading surrogate then letter",
       .input = "\"\\ud800\\u0041\"",
       .expected = "lone leading surrogate in hex escape at line 1 column 13"},
      {.name = "invalid utf-8", .input = "\"\xff\"", .expected = "invalid unicode code point at line 1 column 3"},
      {.name = "leading zero", .input = "01", .expected = "invalid number at line 1 column 2"},
      {.name = "lone minus", .input = "-", .expected = "EOF while parsing a value at line 1 column 1"},
      {.name = "minus letter", .input = "-x", .expected = "invalid number at line 1 column 2"},
      {.name = "dot at end", .input = "1.", .expected = "EOF while parsing a value at line 1 column 2"},
      {.name = "dot letter", .input = "1.x", .expected = "invalid number at line 1 column 3"},
      {.name = "exponent at end", .input = "1e", .expected = "EOF while parsing a value at line 1 column 2"},
      {.name = "exponent letter", .input = "1e+x", .expected = "invalid number at line 1 column 4"},
      {.name = "huge number", .input = "[1e400]", .expected = "number out of range at line 1 column 6"},
      {.name = "huge negative", .input = "-1e309", .expected = "number out of range at line 1 column 6"},
      {.name = "cut ident", .input = "nul", .expected = "EOF while parsing a value at line 1 column 3"},
      {.name = "wrong ident", .input = "nulx", .expected = "expected ident at line 1 column 4"},
      {.name = "second line", .input = "[\n1,\n]", .expected = "trailing comma at line 3 column 1"},
      {.name = "closing twice", .input = "{\"a\":1}}", .expected = "trailing characters at line 1 column 8"},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, since all cases share one assertion line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(value_error(c.input), c.expected);
  }
}

TEST(JsonSyntax, WellFormedNumbersAndStrings) {
  EXPECT_EQ(json::parse_value("1e-400").value(), json::Value(0.0));  // too small reads as zero
  // The largest unsigned 64-bit value must stay an exact integer; a detour through double would
  // round it to 18446744073709551616.
  EXPECT_EQ(json::parse_value("18446744073709551615").value(), json::Value(std::numeric_limits<std::uint64_t>::max()));
  // The lowest signed value has no positive counterpart in 64 signed bits, so a parser that reads
  // the digits first and negates afterwards has to treat it with care.
  EXPECT_EQ(json::parse_value("-9223372036854775808").value(), json::Value(std::numeric_limits<std::int64_t>::min()));
  // One past the unsigned maximum is no error: the number falls back to floating point and loses
  // exactness.
  EXPECT_TRUE(json::parse_value("18446744073709551616").value().is_number_float());
  // A plain run of digits can overflow a double just as an exponent can. A 1 and 400 zeros make
  // 401 bytes, and the error points at the last of them.
  EXPECT_EQ(value_error("1" + std::string(400, '0')), "number out of range at line 1 column 401");
  // The two escapes form one surrogate pair: 0x10000 + (0x3C << 10) + 0x1EC = 0x1F1EC. The escaped
  // slash comes out as a bare slash.
  EXPECT_EQ(json::parse_value("\"\\ud83c\\uddec\\u00e9\\/\"").value(), json::Value("\U0001F1EC\u00e9/"));
  EXPECT_EQ(json::parse_value(" {\"a\" : [ true , null ] } \n").value(), json::Value::parse(R"({"a":[true,null]})"));
}

// The limit sits between 127 levels, which pass, and 128, which fail at the bracket that opens the
// 128th.
TEST(JsonSyntax, NestingStopsAt128Levels) {
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(value_error(ok), "ok");
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(value_error(deep), "recursion limit exceeded at line 1 column 128");
  // Hostile depth costs no stack.
  EXPECT_EQ(value_error(std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 128");
  // No depth is reached here: the second brace stands where a key must be, so the error comes at
  // column 2.
  EXPECT_EQ(value_error(std::string(1'000'000, '{')), "key must be a string at line 1 column 2");
}

// A tree with each value's kind spelled out: nlohmann's == takes 1 and 1.0 and -0.0 and 0 as equal.
std::string kinds(const json::Value& v) {
  // Prefixes mark the number kind, so that equal values of different kinds give different texts:
  // an unsigned 1 becomes "u1" and a floating 1 becomes "f1.0". The function recurses once per
  // level, which suits the shallow trees that the parser's depth limit lets through.
  switch (v.type()) {
    case json::Value::value_t::object: {
      std::string out = "{";
      // Keys go in unquoted, which is enough for comparing two trees but is not JSON. The trailing
      // comma after the last member is harmless for the same reason.
      for (const auto& [k, m] : v.items()) out += k + ":" + kinds(m) + ",";
      return out + "}";
    }
    case json::Value::value_t::array: {
      std::string out = "[";
      for (const json::Value& e : v) out += kinds(e) + ",";
      return out + "]";
    }
    case json::Value::value_t::number_unsigned: return "u" + v.dump();
    case json::Value::value_t::number_integer: return "i" + v.dump();
    // Uses the library's own number formatting, which keeps the sign of zero, so -0.0 and 0.0 do
    // not compare as equal.
    case json::Value::value_t::number_float: return "f" + json::format_f64(v.get<double>());
    // Strings, booleans and null need no prefix, because their JSON text already tells them apart:
    // the string "1" keeps its quotes.
    default: return v.dump();
  }
}

// parse_value builds well-formed text straight into a tree; the document reader is the reference
// for what it accepts, the tree it gives and the error it reports.
TEST(JsonSyntax, TreeFromTextAgreesWithTheDocumentReader) {
  // Runs one text through both parsers. A fatal assertion in this lambda leaves only the lambda,
  // so the loops below go on to the next text after a mismatch.
  const auto both = [](std::string_view text) {
    const auto fast = json::parse_value(text);
    // The reference path reads the text as a document first and then asks the reader for a plain
    // tree, with no record type involved.
    const auto reference = json::read(text, [](json::Reader in) { return in.read_value(); });
    // Must be fatal: the branches below take a value or an error from both results, which is valid
    // only when both succeeded or both failed.
    ASSERT_EQ(fast.has_value(), reference.has_value());
    if (fast) {
      EXPECT_EQ(kinds(*fast), kinds(*reference));
    } else {
      // Compares the error objects themselves and not their rendered text.
      EXPECT_EQ(fast.error(), reference.error());
    }
  };
  // Chosen around the points where two parsers easily part: negative zero, the ends of the integer
  // ranges, numbers too small or too large for a double, broken surrogate pairs, invalid UTF-8, a
  // repeated key, cut or overlong words and a leading byte order mark. Only agreement is checked
  // here; the expected outcome of many of these is fixed in the other tests.
  const std::string_view texts[] = {
      "0",
      "-0",
      "-0.0",
      "1.5e3",
      "1E-2",
      "-9223372036854775808",
      "-9223372036854775809",
      "18446744073709551616",
      "1e-400",
      "-1e-400",
      "1e400",
      "0.000",
      "01",
      "-",
      "1.",
      ".5",
      "+1",
      "1e+",
      "2e-0",
      R"("\u00e9\ud83c\uddec\"\\\/\b\f\n\r\t")",
      R"("\ud83c")",
      R"("\udc00")",
      R"("\ud83cx")",
      R"("\ud83c\u0041")",
      "\"\xC3\xA9\"",
      "\"\xC3\"",
      "\"\xED\xA0\x80\"",
      "\"a\x01\"",
      R"("\x")",
      R"("\u12")",
      R"("\u12g4")",
      R"({"b":1,"a":[true,false,null],"b":{"c":2}})",
      R"({"a":1,})",
      R"([1,])",
      R"({"a" 1})",
      R"({1:2})",
      "[1 2]",
      " \t\r\n[ ] \n",
      "{}",
      "[]",
      "[[[]]]",
      "nul",
      "nulx",
      "truex",
      "[1]x",
      "",
      "\xEF\xBB\xBF{}",
  };
  for (std::string_view text : texts) {
    // PrintToString escapes control characters and the like, so a failing text stays legible in
    // the log.
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    both(text);
  }
  // Covers the last depths that are accepted and the first that is refused, so both parsers must
  // draw the limit at the same level.
  for (int depth : {126, 127, 128})
    both(std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'));

  // Every single-byte change of a document, and every cut of it.
  const std::string seed =
      R"({"remarks":"\ud83c\uddf3 Ams","port":443,"f":-1.25e2,"ok":true,"n":null,"list":[{"a":"x\ty"},[],-0]})";
  // Structural characters, pieces of numbers and escapes, and two bytes that break UTF-8 when they
  // stand alone: 0x80 is a continuation byte without a lead, 0xC3 a lead that needs a
  // continuation.
  const std::string bytes = "{}[]\",:\\ -0.eE+un\x80\xC3";
  for (std::size_t i = 0; i < seed.size(); ++i) {
    // Takes the first i bytes, from the empty text up to one byte short of the whole. The full
    // seed still gets compared: at i = 0 the replacement byte '{' equals the one already there.
    both(seed.substr(0, i));
    for (char b : bytes) {
      // Starts from a fresh copy each time, so a text differs from the seed in one byte at most
      // and changes do not pile up.
      std::string changed = seed;
      changed[i] = b;
      SCOPED_TRACE(changed);
      both(changed);
    }
  }
}

// Reads faulty records through read_sample and checks which error wins when several are possible,
// along with its position.
TEST(JsonReader, RecordErrorsCarrySerdeTexts) {
  // A wrong scalar is reported at its last byte: in {"name":"a","port":"443"} the closing quote of
  // "443" is byte 24. A wrong list or map is reported before its opening bracket, and a duplicate
  // right after the repeated key, before its colon is looked at. Members are handled as they come,
  // so a wrong type beats a later syntax error. Skipped values follow other rules than read ones:
  // [1,] gives "expected value" under an unknown key, but "trailing comma" in a known list.
  const Case cases[] = {
      {.name = "quoted port",
       .input = R"({"name":"a","port":"443"})",
       .expected = "invalid type: string \"443\", expected u16 at line 1 column 24"},
      {.name = "port too large",
       .input = R"({"name":"a","port":70000})",
       .expected = "invalid value: integer `70000`, expected u16 at line 1 column 24"},
      {.name = "negative port",
       .input = R"({"name":"a","port":-1})",
       .expected = "invalid value: integer `-1`, expected u16 at line 1 column 21"},
      {.name = "port with fraction",
       .input = R"({"name":"a","port":443.0})",
       .expected = "invalid type: floating point `443.0`, expected u16 at line 1 column 24"},
      {.name = "port with exponent",
       .input = R"({"name":"a","port":1e20})",
       .expected = "invalid type: floating point `1e20`, expected u16 at line 1 column 23"},
      {.name = "flag as number",
       .input = R"({"flag":1})",
       .expected = "invalid type: integer `1`, expected a boolean at line 1 column 9"},
      {.name = "name null",
       .input = R"({"name":null})",
       .expected = "invalid type: null, expected a string at line 1 column 12"},
      {.name = "list as map: position before the brace",
       .input = R"({"list":{}})",
       .expected = "invalid type: map, expected a sequence at line 1 column 8"},
      {.name = "list element null",
       .input = R"({"list":["a",null]})",
       .expected = "invalid type: null, expected a string at line 1 column 17"},
      {.name = "record as number",
       .input = "5",
       .expected = "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
      {.name = "record as string",
       .input = "\"a\\\"b\\n\"",
       .expected = "invalid type: string \"a\\\"b\\n\", expected struct Sample at line 1 column 8"},
      {.name = "record null",
       .input = "null",
       .expected = "invalid type: null, expected struct Sample at line 1 column 4"},
      {.name = "duplicate: position after the key",
       .input = R"({"port":1,"port":2})",
       .expected = "duplicate field `port` at line 1 column 16"},
      {.name = "duplicate after null",
       .input = R"({"note":null, "note" :null})",
       .expected = "duplicate field `note` at line 1 column 21"},
      {.name = "missing: position after the brace",
       .input = "{}",
       .expected = "missing field `name` at line 1 column 2"},
      {.name = "missing in table order",
       .input = R"({"flag":true})",
       .expected = "missing field `name` at line 1 column 13"},
      {.name = "missing second",
       .input = "{\n\"name\":\"a\"\n}",
       .expected = "missing field `port` at line 3 column 1"},
      {.name = "multiplier as text",
       .input = R"({"multiplier":"2"})",
       .expected = "invalid type: string \"2\", expected f32 at line 1 column 17"},
      {.name = "wrong type before a later syntax error",
       .input = R"({"port":"x", )",
       .expected = "invalid type: string \"x\", expected u16 at line 1 column 11"},
      {.name = "syntax error inside a known list",
       .input = R"({"list": ["a",]})",
       .expected = "trailing comma at line 1 column 15"},
      {.name = "syntax error inside a skipped value reads as serde skips",
       .input = R"({"zzz": [1,]})",
       .expected = "expected value at line 1 column 12"},
      {.name = "skipped object trailing comma",
       .input = R"({"zzz": {"a":1,}})",
       .expected = "key must be a string at line 1 column 16"},
      {.name = "missing colon after a duplicate: duplicate first",
       .input = R"({"port":1,"port" 2})",
       .expected = "duplicate field `port` at line 1 column 17"},
      {.name = "deferred error in a read string",
       .input = R"({"name":"\udc00"})",
       .expected = "lone leading surrogate in hex escape at line 1 column 15"},
      {.name = "number out of range in a read field",
       .input = R"({"multiplier":1e999})",
       .expected = "number out of range at line 1 column 19"},
      {.name = "array form too short",
       .input = R"(["n"])",
       .expected = "invalid length 1, expected struct Sample with 6 elements at line 1 column 5"},
      {.name = "columns count bytes, as serde_json does",
       .input = R"({"name":"Мир","port":"x"})",
       .expected = "invalid type: string \"x\", expected u16 at line 1 column 27"},
      {.name = "array form too long",
       .input = R"(["n",1,true,[],null,null,4])",
       .expected = "trailing characters at line 1 column 26"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(c.input), c.expected);
  }
}

// Covers successful reads in both accepted forms of a record, object and array.
TEST(JsonReader, RecordsRead) {
  // The unknown member holds 1e999 and a lone surrogate, both errors when they stand in a field
  // that is read. Passing shows that skipping checks the outline of a value without converting its
  // numbers or strings. The members also come in another order than the table.
  auto s = json::read(
      R"({"zzz":{"deep":[1e999,"\ud800"]},"port":443,"name":"Мир","note":null,"multiplier":1.5,"list":["a"]})",
      read_sample);
  ASSERT_TRUE(s) << s.error().text();  // unknown members are skipped unread, as serde skips them
  EXPECT_EQ(s->name, "Мир");
  EXPECT_EQ(s->port, 443);
  // The input has no "flag" member, so this is the default from Sample.
  EXPECT_FALSE(s->flag);
  EXPECT_EQ(s->list, std::vector<std::string>{"a"});
  EXPECT_EQ(s->note, std::nullopt);
  EXPECT_EQ(s->multiplier, 1.5f);

  auto from_array = json::read(R"(["n", 1])", read_sample);
  ASSERT_FALSE(from_array);  // "note" and "multiplier" are optional members, not defaulted ones
  EXPECT_EQ(from_array.error().message, "invalid length 4, expected struct Sample with 6 elements");
  // With six elements in table order the array form succeeds; the integer 2 is taken for the float
  // member.
  EXPECT_TRUE(json::read(R"(["n", 1, true, [], "x", 2])", read_sample));
}

TEST(JsonReader, RepeatedAndMissingKeys) {
  // Passes the status on by hand where read_sample uses json::finish; the two styles serve the
  // same end.
  auto read_x = [](json::Reader in) -> json::Result<std::string> {
    std::string x;
    auto done = in.read_struct("X", {json::required("x", x)});
    if (!done) return std::unexpected(done.error());
    return x;
  };
  // The values are equal on purpose: a repeat is refused for the key alone, not because the values
  // conflict.
  EXPECT_EQ(json::read(R"({"x":"a","x":"a"})", read_x).error().message, "duplicate field `x`");
  EXPECT_EQ(json::read(R"({"y":"a"})", read_x).error().message, "missing field `x`");
  EXPECT_EQ(json::read(R"({"X":"a"})", read_x).error().message, "missing field `x`");  // keys match case for case
  EXPECT_EQ(json::read(R"({"x":"a"})", read_x), "a");
}

// Exercises read_object, where the callback decides what to do with each member, and the error
// helpers such a callback needs.
TEST(JsonReader, HandWrittenObjectReader) {
  // A reader that keeps a member back until another arrives, as some records need.
  auto read_pair = [](json::Reader in) -> json::Result<std::string> {
    // Holds a reader and not a value: the member's place in the input is remembered, and its
    // content is read only once the whole object has been seen.
    std::optional<json::Reader> held;
    std::optional<std::string> kind;
    // The callback is called per member and returns a status; an error from it comes back as the
    // result of read_object. The first argument names what was expected when the input is not an
    // object.
    auto done = in.read_object("adjacently tagged enum Pair", [&](const json::Member& m) -> json::Status {
      if (m.key == "kind") {
        auto k = m.value.read_string();
        if (!k) return std::unexpected(k.error());
        kind = *k;
        return {};
      }
      if (m.key == "tag") {
        // The repeat is refused by this callback itself, with m supplying the key and its
        // position. Without the test the second tag would silently replace the held one.
        if (held) return std::unexpected(in.duplicate_field(m));
        held = m.value;
        return {};
      }
      return m.value.skip();
    });
    if (!done) return std::unexpected(done.error());
    // Missing members can be judged only after the loop over the members, and kind is asked for
    // before tag, so {} would be reported as missing kind.
    if (!kind) return std::unexpected(in.missing_field("kind"));
    if (!held) return std::unexpected(in.missing_field("tag"));
    // Only now is the kept value read. A wrong type in it therefore surfaces after the duplicate
    // and missing checks: {"tag":1,"tag":2} is reported as a duplicate, although 1 is no string
    // either.
    auto tag = held->read_string();
    if (!tag) return std::unexpected(tag.error());
    return *kind + ":" + *tag;
  };
  EXPECT_EQ(json::read(R"({"tag":"t","x":[{}],"kind":"k"})", read_pair), "k:t");
  // The error points at the closing brace, byte 11, and not at the space that follows it.
  EXPECT_EQ(json::read(R"({"tag":"t"} )", read_pair).error().text(), "missing field `kind` at line 1 column 11");
  // The held reader still knows its place: the error names column 8, where the 1 stands, though
  // the object was already read to its end.
  EXPECT_EQ(json::read(R"({"tag":1,"kind":"k"})", read_pair).error().text(),
            "invalid type: integer `1`, expected a string at line 1 column 8");
  EXPECT_EQ(json::read(R"({"tag":1,"tag":2})", read_pair).error().text(), "duplicate field `tag` at line 1 column 14");
  // Column 0 lies before the opening bracket, the same rule as for a map found in place of a list.
  EXPECT_EQ(json::read("[]", read_pair).error().text(),
            "invalid type: sequence, expected adjacently tagged enum Pair at line 1 column 0");
}

TEST(JsonReader, UnknownFieldsDeniedOnRequest) {
  auto read = [](json::Reader in) -> json::Result<int> {
    std::string a;
    std::uint32_t b = 0;
    // The final true turns unknown members from skipped into refused. The message then lists the
    // known names in table order and points just after the unknown key.
    auto done = in.read_struct("Two", {json::required("a", a), json::with_default("b", b)}, true);
    if (!done) return std::unexpected(done.error());
    // A placeholder result, as the checks below look only at errors.
    return 1;
  };
  EXPECT_EQ(json::read(R"({"a":"x","c":1})", read).error().text(),
            "unknown field `c`, expected `a` or `b` at line 1 column 12");
  // 4294967296 is 2 to the 32nd, one more than the member's unsigned 32-bit type can hold.
  EXPECT_EQ(json::read(R"({"a":"x","b":4294967296})", read).error().message,
            "invalid value: integer `4294967296`, expected u32");
}

TEST(JsonReader, Variants) {
  static constexpr std::string_view kModes[] = {"system_proxy", "tun"};
  // read_variant gives the index of the matched name in the table, so reordering the names changes
  // the results: "tun" is 1 here. The table is static, which lets the lambda use it without a
  // capture.
  auto read = [](json::Reader in) { return in.read_variant(kModes); };
  // A variant without content may be written as a bare string or as an object with one key and a
  // null value. Names match case for case. From text, an object with no key or with two keys fails
  // as a syntax error, "expected value", and not as a wrong map.
  const Case text_cases[] = {
      {.name = "unknown name",
       .input = "\"TUN\"",
       .expected = "unknown variant `TUN`, expected `system_proxy` or `tun` at line 1 column 5"},
      {.name = "unit with value",
       .input = R"({"tun":1})",
       .expected = "invalid type: integer `1`, expected unit at line 1 column 8"},
      {.name = "number", .input = "5", .expected = "expected value at line 1 column 1"},
      {.name = "empty object", .input = "{}", .expected = "expected value at line 1 column 2"},
      {.name = "two keys",
       .input = R"({"tun":null,"system_proxy":null})",
       .expected = "expected value at line 1 column 11"},
  };
  for (const Case& c : text_cases) {
    SCOPED_TRACE(c.name);
    auto r = json::read(c.input, read);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.expected);
  }
  EXPECT_EQ(json::read("\"tun\"", read), 1u);
  EXPECT_EQ(json::read(R"( {"tun" : null} )", read), 1u);

  // The same kinds of fault given as ready trees: there is no text to point into, so the errors
  // have no position, and the wording for wrong maps and numbers differs from that of the text
  // path.
  const std::pair<json::Value, std::string_view> tree_cases[] = {
      {json::Value(5), "invalid type: integer `5`, expected string or map"},
      {json::Value::object(), "invalid value: map, expected map with a single key"},
      {json::Value::parse(R"({"tun":null,"system_proxy":null})"), "invalid value: map, expected map with a single key"},
      {json::Value::parse(R"({"tun":1})"), "invalid type: integer `1`, expected unit"},
      {json::Value("Tun"), "unknown variant `Tun`, expected `system_proxy` or `tun`"},
  };
  for (const auto& [value, expected] : tree_cases) {
    SCOPED_TRACE(expected);
    auto r = json::read_tree(value, read);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), expected);
  }
  EXPECT_EQ(json::read_tree(json::Value::parse(R"({"tun":null})"), read), 1u);

  // One, two and more names are each listed in their own way: "`a`", "`a` or `b`", and "one of"
  // followed by a comma-separated list.
  static constexpr std::string_view kOne[] = {"a"};
  static constexpr std::string_view kThree[] = {"a", "b", "c"};
  EXPECT_EQ(json::read("\"x\"", [](json::Reader in) { return in.read_variant(kOne); }).error().message,
            "unknown variant `x`, expected `a`");
  EXPECT_EQ(json::read("\"x\"", [](json::Reader in) { return in.read_variant(kThree); }).error().message,
            "unknown variant `x`, expected one of `a`, `b`, `c`");
}

TEST(JsonReader, BufferedContentReadsAsSerdeReadsATaggedBody) {
  static constexpr std::string_view kModes[] = {"global", "smart"};
  // Takes the body into a buffer before reading the member from it. This changes the order in
  // which errors are found and removes positions from those found after buffering.
  auto read_mode = [](json::Reader in) -> json::Result<std::size_t> {
    auto body = in.buffered();
    if (!body) return std::unexpected(body.error());
    std::size_t mode = 0;
    // The third argument supplies a reader for a member whose type alone does not tell how to read
    // it: mode is an index, filled by read_variant.
    auto done = body->read_struct(
        "Body", {json::required("mode", mode, [](json::Reader r) { return r.read_variant(kModes); })});
    if (!done) return std::unexpected(done.error());
    return mode;
  };
  // In buffered content an empty map passes for the null of a variant without content.
  EXPECT_EQ(json::read(R"({"mode":{"smart":{}}})", read_mode), 1u);
  EXPECT_EQ(json::read(R"({"mode":{"smart":null}})", read_mode), 1u);
  // Buffering reads the object to its end first. In {"mode":5, the cut-off end is therefore
  // reported, with its column, before the wrong type of mode; when the whole body is sound, the
  // later error comes without a position.
  const Case refused[] = {
      {.name = "empty map",
       .input = R"({"mode":{}})",
       .expected = "invalid value: map, expected map with a single key"},
      {.name = "number", .input = R"({"mode":2})", .expected = "invalid type: integer `2`, expected string or map"},
      {.name = "unit holding a number",
       .input = R"({"mode":{"smart":1}})",
       .expected = "invalid type: integer `1`, expected unit"},
      {.name = "missing", .input = R"({})", .expected = "missing field `mode`"},
      {.name = "syntax error first",
       .input = R"({"mode":5, )",
       .expected = "EOF while parsing a value at line 1 column 11"},
      {.name = "bad string first",
       .input = R"({"mode":5,"x":"\udc00"})",
       .expected = "lone leading surrogate in hex escape at line 1 column 21"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::read(c.input, read_mode).error().text(), c.expected);
  }
  // Seven elements for six members: read straight from text this fails as trailing characters,
  // while the buffered form knows the full count and reports the length.
  auto as_array = json::read(R"(["n",1,true,[],null,null,4])", [](json::Reader in) -> json::Result<Sample> {
    auto body = in.buffered();
    if (!body) return std::unexpected(body.error());
    return read_sample(*body);
  });
  EXPECT_EQ(as_array.error().text(), "invalid length 7, expected 6 elements in sequence");
}

TEST(JsonReader, Identifiers) {
  static constexpr std::string_view kCommands[] = {"hello", "stop"};
  // Like read_variant it gives the index of a name, but a number is refused with a message naming
  // its type where read_variant reports a plain "expected value".
  auto read = [](json::Reader in) { return in.read_identifier(kCommands); };
  EXPECT_EQ(json::read("\"stop\"", read), 1u);
  EXPECT_EQ(json::read("5", read).error().text(),
            "invalid type: integer `5`, expected variant identifier at line 1 column 1");
  EXPECT_EQ(json::read("\"Stop\"", read).error().text(),
            "unknown variant `Stop`, expected `hello` or `stop` at line 1 column 6");
}

TEST(JsonReader, TreesReadWithoutPositions) {
  // A tree holds each key once and sorted, so the first missing or wrong member is found in byte order.
  auto r = json::read_tree(json::Value::parse(R"({"port":"1","name":5})"), read_sample);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(json::read_tree(json::Value::object(), read_sample).error().text(), "missing field `name`");
  // A third wording for the same seven-element array, next to those of the text and buffered
  // paths.
  EXPECT_EQ(json::read_tree(json::Value::parse(R"(["n",1,true,[],null,null,4])"), read_sample).error().text(),
            "invalid length 7, expected fewer elements in array");
}

TEST(JsonReader, RepeatedKeysInTreesKeepTheLast) {
  // Parsing into a tree does not refuse a repeated key as read_struct does: b first becomes 1 and
  // then 3, and 3 remains.
  EXPECT_EQ(json::parse_value(R"({"b":1,"a":2,"b":3})").value(), json::Value::parse(R"({"a":2,"b":3})"));
}

TEST(JsonReader, SignedThirtyTwoBitIntegersKeepTheirRangeAndSerdeTexts) {
  // Hides the outer Case inside this test, since success here needs an expected value next to the
  // text. An empty optional means that the read must fail with the given error.
  struct Case {
    std::string_view text;
    std::optional<std::int32_t> value;
    std::string_view error;
  } cases[] = {
      {"2147483647", 2147483647, ""},
      {"-2147483648", std::numeric_limits<std::int32_t>::min(), ""},
      {"0", 0, ""},
      {"2147483648", std::nullopt, "invalid value: integer `2147483648`, expected i32"},
      {"-2147483649", std::nullopt, "invalid value: integer `-2147483649`, expected i32"},
      {"18446744073709551615", std::nullopt, "invalid value: integer `18446744073709551615`, expected i32"},
      {"1.5", std::nullopt, "invalid type: floating point `1.5`, expected i32"},
      {"\"1\"", std::nullopt, "invalid type: string \"1\", expected i32"},
      {"null", std::nullopt, "invalid type: null, expected i32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Reading from a tree leaves the position out of the error text, so the table can give bare
    // messages.
    auto read = json::read_tree(json::Value::parse(c.text), [](json::Reader in) { return in.read_i32(); });
    if (c.value) {
      EXPECT_EQ(read, *c.value);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().text(), c.error);
    }
  }
}

TEST(JsonReader, MapRefusingRepeatedKeys) {
  using Keys = json::Reader::RepeatedKeys;
  // Keys::refuse replaces the map reader's default, under which the last value of a repeated key
  // wins; MapsAndOptionalsAndNumbers checks that default.
  auto read_refusing = [](std::string_view text) {
    return json::read(
        text, [](json::Reader in) { return in.read_map([](json::Reader v) { return v.read_u64(); }, Keys::refuse); });
  };
  struct Case {
    std::string_view text;
    std::optional<std::map<std::string, std::uint64_t>> value;
    std::string_view error;
  };
  // The column is that of the second key's closing quote: in {"x":1,"y":2,"x":3} the repeated "x"
  // fills bytes 14 to 16. The last row makes sure that an empty object is a valid, empty map.
  const Case cases[] = {
      {R"({"x":1,"y":2})", std::map<std::string, std::uint64_t>{{"x", 1}, {"y", 2}}, ""},
      {R"({"x":1,"y":2,"x":3})", std::nullopt, "duplicate field `x` at line 1 column 16"},
      // The repeat is refused even when both values agree.
      {R"({"x":1, "x":1})", std::nullopt, "duplicate field `x` at line 1 column 11"},
      {R"({})", std::map<std::string, std::uint64_t>{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = read_refusing(c.text);
    if (c.value) {
      // Fatal, because the next line dereferences the result.
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_EQ(*read, *c.value);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().text(), c.error);
    }
  }
}

TEST(JsonReader, MapsAndOptionalsAndNumbers) {
  auto m = json::read(R"({"x":1,"y":2,"x":3})",
                      [](json::Reader in) { return in.read_map([](json::Reader v) { return v.read_u64(); }); });
  ASSERT_TRUE(m);
  // The parentheses keep the preprocessor from splitting the map's braces at their commas into
  // extra macro arguments.
  EXPECT_EQ((*m), (std::map<std::string, std::uint64_t>{{"x", 3}, {"y", 2}}));
  EXPECT_EQ(json::read("[1]", [](json::Reader in) { return in.read_map([](json::Reader v) { return v.read_u64(); }); })
                .error()
                .message,
            "invalid type: sequence, expected a map");
  EXPECT_EQ(json::read("-5", [](json::Reader in) { return in.read_i64(); }), -5);
  // One more than the signed maximum still parses as an unsigned integer, so it fails as an
  // invalid value. The u64 case below differs: 2 to the 64th fits no integer kind, arrives as
  // floating point and fails as an invalid type.
  EXPECT_EQ(json::read("9223372036854775808", [](json::Reader in) { return in.read_i64(); }).error().message,
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(json::read("-1", [](json::Reader in) { return in.read_u64(); }).error().message,
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(json::read("18446744073709551616", [](json::Reader in) { return in.read_u64(); }).error().message,
            "invalid type: floating point `1.8446744073709552e19`, expected u64");
  // An integer cannot hold a negative zero, so -0 is kept as floating point and then refused by an
  // integer read.
  EXPECT_EQ(json::read("-0", [](json::Reader in) { return in.read_i64(); }).error().message,
            "invalid type: floating point `-0.0`, expected i64");
  EXPECT_EQ(json::read("2", [](json::Reader in) { return in.read_f32(); }), 2.0f);
  // This number lies slightly above the largest float but below the midpoint to the next step, so
  // rounding to nearest brings it back to the maximum and not to infinity.
  EXPECT_EQ(json::read("3.4028235677973362e38", [](json::Reader in) { return in.read_f32(); }),
            std::numeric_limits<float>::max());
  // Too large for a float but not for a double: the read succeeds and gives infinity. Only a
  // number that overflows a double, such as 1e999, is an error.
  EXPECT_EQ(json::read("-1e39", [](json::Reader in) { return in.read_f32(); }),
            -std::numeric_limits<float>::infinity());
  auto none = json::read(
      "null", [](json::Reader in) { return in.read_optional([](json::Reader v) { return v.read_bool(); }); });
  // Two layers: the outer result says that the read worked, the inner optional that the value was
  // null.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(
      json::read("{\"a\":1}", [](json::Reader in) { return in.read_list([](json::Reader v) { return v.read_u16(); }); })
          .error()
          .text(),
      "invalid type: map, expected a sequence at line 1 column 0");
}

TEST(JsonWriter, TreeKeysInByteOrder) {
  json::Value v = json::Value::object();
  // Inserted in reverse on purpose, so that an output in insertion order would fail.
  v["b"] = 1;
  v["a"] = 2;
  EXPECT_EQ(json::write_compact(v), R"({"a":2,"b":1})");
  EXPECT_EQ(json::write_compact(json::parse_value(R"({"b":1,"a":2})").value()), R"({"a":2,"b":1})");
}

TEST(JsonWriter, DeepTreesCostNoStack) {
  json::Value v = json::Value::array();
  json::Value* inner = &v;
  // Each step puts one empty array into the innermost one and moves the pointer to it. The pointer
  // stays good because no array gets a second element, which could move the first.
  for (int i = 0; i < 100'000; ++i) inner = &inner->emplace_back(json::Value::array());
  const std::string text = json::write_compact(v);
  // The outer array and 100,000 inner ones make 100,001 pairs of brackets, or 200,002 bytes.
  EXPECT_EQ(text.size(), 200'002u);
  // The writer has no depth limit but the readers do, so this output cannot be read back; turning
  // the tree into a document is refused in the same way.
  EXPECT_EQ(json::parse_value(text).error().message, "recursion limit exceeded");
  EXPECT_EQ(json::Document::from_value(v).error().message, "recursion limit exceeded");
}

TEST(JsonWriter, PrettyAsSerde) {
  // Empty objects and arrays stay on one line, without a break between their brackets; other
  // containers put each element on its own line, two spaces further in.
  EXPECT_EQ(json::write_pretty(json::Value::parse(R"({"c":{},"b":1,"a":[]})")),
            "{\n  \"a\": [],\n  \"b\": 1,\n  \"c\": {}\n}");
  EXPECT_EQ(json::write_pretty(json::Value::parse(R"([[1,{"x":null}],"é"])")),
            "[\n  [\n    1,\n    {\n      \"x\": null\n    }\n  ],\n  \"é\"\n]");
  EXPECT_EQ(json::write_pretty(json::Value::array()), "[]");
}

TEST(JsonWriter, RecordWriterKeepsItsOrder) {
  // An indent of 0 gives the compact form, 2 the pretty one. The calls are the same for both, so
  // layout, commas and colons are entirely the writer's work.
  for (int indent : {0, 2}) {
    json::Writer w(indent);
    w.begin_object();
    // "z" comes before "a" on purpose: a Writer emits keys in the order of the calls, unlike a
    // tree, whose keys come out sorted.
    w.key("z");
    w.integer(-5);
    w.key("a");
    w.begin_array();
    w.end_array();
    w.end_object();
    EXPECT_EQ(w.text(), indent == 0 ? R"({"z":-5,"a":[]})" : "{\n  \"z\": -5,\n  \"a\": []\n}");
  }
}

TEST(JsonWriter, StringsEscapeOnlyWhatJsonRequires) {
  std::string out;
  json::append_string(out, "a\"\\\n\t\x01\x1f\x7f/Мир\U0001F1EC");
  EXPECT_EQ(out, "\"a\\\"\\\\\\n\\t\\u0001\\u001f\x7f/Мир\U0001F1EC\"");
}

// Long texts are scanned a word at a time: an escaped byte at any place in or after the first
// words is still found, and bytes next to the control range (space, DEL, 0x80) are not escaped.
TEST(JsonWriter, EscapesFoundAtEveryPlaceInLongTexts) {
  const std::pair<char, std::string_view> escapes[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\x01', "\\u0001"}, {'\x1f', "\\u001f"}};
  for (const auto& [special, escaped] : escapes) {
    // Twenty bytes make two eight-byte words and a tail of four, so the special byte visits each
    // place in a word as well as the leftover end.
    for (std::size_t at = 0; at < 20; ++at) {
      SCOPED_TRACE(at);
      std::string text(20, 'x');
      text[at] = special;
      std::string out;
      json::append_string(out, text);
      // For at = 3 this is three x, the escape and sixteen x: the bytes on both sides of the
      // escape must be neither lost nor doubled.
      EXPECT_EQ(out, "\"" + std::string(at, 'x') + std::string(escaped) + std::string(19 - at, 'x') + "\"");
    }
  }
  // Bytes on either side of the control range stay as they are.
  const std::string plain = " \x7f\x80~ \x7f\x80~ \x7f\x80~\xff";
  std::string out;
  json::append_string(out, plain);
  EXPECT_EQ(out, "\"" + plain + "\"");
}

// Serves the tests of both widths: a double holds any float exactly, so storing a float here and
// casting it back changes nothing.
struct NumberCase {
  std::string_view name;
  double value;
  std::string_view expected;
};

// Expects the fewest digits that still read back as the same double, always with a mark of
// floating point, either ".0" or an exponent.
TEST(JsonWriter, DoublesAsShortestText) {
  // Rows come in pairs around the switch between plain and exponent form: 1e15 is still written
  // out and 1e16 is not, 1e-5 is plain and 1.5e-7 is not. JSON has no notation for NaN or
  // infinity, so both become null.
  const NumberCase cases[] = {
      {"fraction", 1.5, "1.5"},
      {"whole", 2.0, "2.0"},
      {"tenth", 0.1, "0.1"},
      {"negative zero", -0.0, "-0.0"},
      {"largest plain", 1e15, "1000000000000000.0"},
      {"first exponent", 1e16, "1e16"},
      {"large", 1e20, "1e20"},
      {"long digits", 1.2345678901234568e17, "1.2345678901234568e17"},
      {"small plain", 0.0001, "0.0001"},
      {"smallest plain", 1e-5, "0.00001"},
      {"small exponent", 1.5e-7, "1.5e-7"},
      {"denormal", 5e-324, "5e-324"},
      {"not a number", std::nan(""), "null"},
      {"infinite", -HUGE_VAL, "null"},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    json::append_f64(out, c.value);
    EXPECT_EQ(out, c.expected);
  }
}

// Digits are chosen for 32-bit precision: 0.1f widened to a double is about 0.10000000149, yet it
// must print as 0.1. The exponent form also starts earlier than for doubles, at 1e13 instead of
// 1e16.
TEST(JsonWriter, FloatsAsShortestTextThatReadsBack) {
  const NumberCase cases[] = {
      {"fraction", 1.5f, "1.5"},
      {"whole keeps .0", 2.0f, "2.0"},
      {"tenth", 0.1f, "0.1"},
      {"smallest denormal", std::numeric_limits<float>::denorm_min(), "1e-45"},
      {"largest", std::numeric_limits<float>::max(), "3.4028235e38"},
      {"largest plain", 1e12f, "1000000000000.0"},
      {"first exponent", 1e13f, "1e13"},
      {"small plain", 1e-6f, "0.000001"},
      {"small exponent", 1e-7f, "1e-7"},
      {"not a number", std::nanf(""), "null"},
      {"infinite", HUGE_VALF, "null"},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    // The cast matters for the tiny and the huge rows too: formatted as a double, the smallest
    // float would need far more digits than "1e-45".
    json::append_f32(out, static_cast<float>(c.value));
    EXPECT_EQ(out, c.expected);
  }
}

TEST(JsonWriter, NumbersIgnoreTheLocale) {
  // Called with a null pointer, setlocale only reports the current locale.
  const char* previous = std::setlocale(LC_ALL, nullptr);
  // Copied at once, because the next setlocale call may overwrite the string behind the returned
  // pointer.
  const std::string saved = previous != nullptr ? previous : "C";
  // A failed call leaves the locale as it was, so skipping here needs no cleanup.
  if (std::setlocale(LC_ALL, "ru_RU.UTF-8") == nullptr) GTEST_SKIP() << "ru_RU.UTF-8 is not installed";
  // Sets the C++ side as well, since streams and the C functions take their number format from
  // different places. In this locale the decimal mark is a comma, which would break JSON.
  const std::locale old = std::locale::global(std::locale("ru_RU.UTF-8"));
  json::Writer w;
  w.begin_array();
  w.f64(1.5);
  w.f32(0.25f);
  // Seven digits, so that a thousands separator would show if the locale had its way.
  w.integer(1234567);
  w.value(json::Value(2.5));
  w.end_array();
  const std::string written = w.take();
  // The reading side is checked under the same locale: a parser that obeyed it would stop at the
  // point in 1.5.
  auto read = json::parse_value("[1.5, 1e3]");
  // Both locales are put back before any assertion. ASSERT_TRUE leaves the test on failure, and an
  // earlier check could let the Russian locale leak into the tests that follow.
  std::locale::global(old);
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_EQ(written, "[1.5,0.25,1234567,2.5]");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, json::Value::parse("[1.5, 1000.0]"));
}

// Tests the helpers that write a key and its value into an object the caller has already opened.
TEST(JsonMembers, CompactMembers) {
  json::Writer obj;
  obj.begin_object();
  json::json_field_bool(obj, "a", true);
  json::json_field_bool(obj, "b", false);
  obj.end_object();
  EXPECT_EQ(obj.text(), R"({"a":true,"b":false})");

  // write is a std::function because some rows capture a local variable, which a plain function
  // pointer could not hold.
  struct MemberCase {
    std::string_view name;
    std::function<void(json::Writer&)> write;
    std::string_view expected;
  };
  // Declared before the table because two of its rows' lambdas take locals by reference, and it
  // has to stay alive until the loop has called them. Its keys are inserted out of order to show
  // that they are written sorted.
  json::Value unordered = json::Value::object();
  unordered["b"] = 1;
  unordered["a"] = json::Value::array({nullptr, "x"});
  // Absent optionals are written as null and not left out, so the key is present in each row. The
  // multiplier helper takes no key, as it writes its own. In the top-half row, 1 << 63 is
  // 9223372036854775808, which would turn negative if it passed through a signed 64-bit integer.
  const MemberCase cases[] = {
      {"text", [](json::Writer& o) { json::json_field_str(o, "k", "a\"b"); }, R"({"k":"a\"b"})"},
      {"absent text", [](json::Writer& o) { json::json_field_opt_string(o, "k", std::nullopt); }, R"({"k":null})"},
      {"present text", [](json::Writer& o) { json::json_field_opt_string(o, "k", "Мир"); }, R"({"k":"Мир"})"},
      {"empty list", [](json::Writer& o) { json::json_field_string_list(o, "k", {}); }, R"({"k":[]})"},
      {"list with a quote", [](json::Writer& o) { json::json_field_string_list(o, "k", {"a", "b\"c"}); },
       R"({"k":["a","b\"c"]})"},
      {"u16", [](json::Writer& o) { json::json_field_u16(o, "k", 65535); }, R"({"k":65535})"},
      {"i64 negative", [](json::Writer& o) { json::json_field_i64(o, "k", -5); }, R"({"k":-5})"},
      {"opt i64", [](json::Writer& o) { json::json_field_opt_i64(o, "k", std::numeric_limits<std::int64_t>::min()); },
       R"({"k":-9223372036854775808})"},
      {"absent i64", [](json::Writer& o) { json::json_field_opt_i64(o, "k", std::nullopt); }, R"({"k":null})"},
      // Traffic counters fill the whole unsigned range: the top half must not come out negative.
      {"u64 top", [](json::Writer& o) { json::json_field_u64(o, "k", std::numeric_limits<std::uint64_t>::max()); },
       R"({"k":18446744073709551615})"},
      {"opt u64 top half", [](json::Writer& o) { json::json_field_opt_u64(o, "k", std::uint64_t{1} << 63); },
       R"({"k":9223372036854775808})"},
      {"absent u64", [](json::Writer& o) { json::json_field_opt_u64(o, "k", std::nullopt); }, R"({"k":null})"},
      {"absent u32", [](json::Writer& o) { json::json_field_opt_u32(o, "k", std::nullopt); }, R"({"k":null})"},
      {"u32", [](json::Writer& o) { json::json_field_opt_u32(o, "k", 4294967295u); }, R"({"k":4294967295})"},
      {"multiplier whole", [](json::Writer& o) { json::json_field_multiplier(o, 2.0f); }, R"({"multiplier":2.0})"},
      {"multiplier fraction", [](json::Writer& o) { json::json_field_multiplier(o, 1.5f); }, R"({"multiplier":1.5})"},
      {"multiplier tenth", [](json::Writer& o) { json::json_field_multiplier(o, 0.1f); }, R"({"multiplier":0.1})"},
      {"multiplier infinite", [](json::Writer& o) { json::json_field_multiplier(o, HUGE_VALF); },
       R"({"multiplier":null})"},
      {"multiplier nan", [](json::Writer& o) { json::json_field_multiplier(o, std::nanf("")); },
       R"({"multiplier":null})"},
      {"multiplier absent", [](json::Writer& o) { json::json_field_multiplier(o, std::nullopt); },
       R"({"multiplier":null})"},
      {"value sorted", [&](json::Writer& o) { json::json_field_value(o, "k", unordered); },
       R"({"k":{"a":[null,"x"],"b":1}})"},
      {"value list",
       [&](json::Writer& o) { json::json_field_value_list(o, "k", {json::Value(1.5), json::Value::object()}); },
       R"({"k":[1.5,{}]})"},
      {"absent value", [](json::Writer& o) { json::json_field_opt_value(o, "k", std::nullopt); }, R"({"k":null})"},
      {"present null value", [](json::Writer& o) { json::json_field_opt_value(o, "k", json::Value()); },
       R"({"k":null})"},
  };
  for (const MemberCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new writer per row keeps the output of one case out of the next; the braces come from
    // here, since the helpers write only the member.
    json::Writer o;
    o.begin_object();
    c.write(o);
    o.end_object();
    EXPECT_EQ(o.text(), c.expected);
  }

  // A writer also takes a bare value at the top level, without an object around it.
  json::Writer bare;
  bare.value(unordered);
  EXPECT_EQ(bare.text(), R"({"a":[null,"x"],"b":1})");
}

}  // namespace
