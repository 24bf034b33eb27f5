/*
 * Exercises tables that describe the members of a record once and then serve to write it as text,
 * turn it into a tree, and read it strictly or tolerantly. Sample, Wire and Shelf each have such a
 * table and share Inner as a nested record. Most checks start from one compact text: the writer
 * must produce it, and the tree and the reader are held against it. The order of a table's rows is
 * the order of the members written, and also their index in what bind and read_tolerant give.
 */
#include "core/base/json/fields.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

// A record of every kind of member a table knows, described only by its tables below.
enum class Shade : std::uint8_t { dark, light };
// Indexed by the enumerator's value, so the order must be that of Shade: dark is 0 and light is 1.
constexpr std::string_view kShadeNames[] = {"dark", "light"};
// Not called by name here: the enums:: templates reach it by argument-dependent lookup on Shade,
// so it must stay in the namespace of the enumeration. The value passed is not used.
constexpr std::span<const std::string_view> names_of(Shade) { return kShadeNames; }

// The defaults are neither false nor 0, so a member left at its default can be told from one that
// was zeroed.
struct Inner {
  bool on = true;
  std::uint32_t count = 7;
  bool operator==(const Inner&) const = default;
};

struct Sample {
  std::string name;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  std::uint16_t port = 80;
  std::optional<std::uint32_t> limit;
  Shade shade = Shade::light;
  Inner inner;
  std::vector<Shade> shades;
  // Compares all members, so tests that compare whole records notice a change in any one of them.
  bool operator==(const Sample&) const = default;
};

// Reads the list leniently, to show a member read its own way: unknown names are dropped.
json::Result<std::vector<Shade>> read_shades(json::Reader in) {
  std::vector<Shade> out;
  auto done = in.for_each_element([&](json::Reader e) -> json::Status {
    auto text = e.read_string();
    // An element that is no string ends the walk with an error. Only a string that names no shade
    // is dropped, so [1] is refused while ["grey"] gives an empty list.
    if (!text) return std::unexpected(std::move(text).error());
    if (auto shade = enums::from_name<Shade>(*text)) out.push_back(*shade);
    return {};
  });
  return json::finish(std::move(done), std::move(out));
}

// Has to stand before kSampleFields and be a constant expression, because that table takes it as a
// template argument.
constexpr auto kInnerFields =
    fields::table("Inner", fields::member<&Inner::on>("on"), fields::member<&Inner::count>("count"));

// Only `name` is required; the other members keep the value they have when their key is missing.
// `inner` is read and written through its own table, and `shades` through read_shades in place of
// the usual reader for its type.
constexpr auto kSampleFields = fields::table(
    "Sample", fields::member<&Sample::name>("name", json::Presence::required), fields::member<&Sample::note>("note"),
    fields::member<&Sample::tags>("tags"), fields::member<&Sample::port>("port"),
    fields::member<&Sample::limit>("limit"), fields::member<&Sample::shade>("shade"),
    fields::record<&Sample::inner, kInnerFields>("inner"), fields::member<&Sample::shades, read_shades>("shades"));

// Each member differs from its default, so one that is lost on the way shows. `port` and `limit`
// hold the largest values of their types, and the quote in `name` needs an escape.
Sample full_sample() {
  return Sample{.name = "a\"b",
                .note = "ü",
                .tags = {"x", "x"},
                .port = 65535,
                .limit = 4294967295u,
                .shade = Shade::dark,
                .inner = {.on = false, .count = 0},
                .shades = {Shade::light, Shade::dark}};
}

// The strict way of reading: a member that does not fit refuses the whole record.
json::Result<Sample> read_text(std::string_view text) {
  return json::read(text, [](json::Reader in) { return fields::read(in, kSampleFields); });
}

}  // namespace

TEST(FieldTable, CompactFormFollowsTheTable) {
  struct Case {
    std::string_view name;
    Sample record;
    std::string_view compact;
  };
  const Case cases[] = {
      {.name = "defaults: absent values as null, empty lists as []",
       .record = Sample{},
       .compact = R"({"name":"","note":null,"tags":[],"port":80,"limit":null,"shade":"light",)"
                  R"("inner":{"on":true,"count":7},"shades":[]})"},
      {.name = "every member set",
       .record = full_sample(),
       .compact = R"({"name":"a\"b","note":"ü","tags":["x","x"],"port":65535,"limit":4294967295,"shade":"dark",)"
                  R"("inner":{"on":false,"count":0},"shades":["light","dark"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Writer w;
    fields::write(w, kSampleFields, c.record);
    // Compared byte by byte, so the order of the members counts as well as their values.
    EXPECT_EQ(w.text(), c.compact);
    // The value form holds the same members and values; the reader takes the text back.
    EXPECT_EQ(fields::to_value(kSampleFields, c.record), json::parse_value(c.compact).value());
    EXPECT_EQ(read_text(c.compact), c.record);
  }
}

TEST(FieldTable, ValueFormKeepsNumbersUnsignedAndNamesAsText) {
  const json::Value v = fields::to_value(kSampleFields, full_sample());
  // A JSON number remembers whether it is unsigned, and a reader may insist on it, as
  // read_inner_pair below does. So unsigned members must not turn into signed numbers in the tree.
  EXPECT_TRUE(v.at("port").is_number_unsigned());
  EXPECT_TRUE(v.at("limit").is_number_unsigned());
  EXPECT_TRUE(v.at("inner").at("count").is_number_unsigned());
  EXPECT_EQ(v.at("shades"), json::Value::parse(R"(["light","dark"])"));
  // An absent optional is still a member of the tree; at() needs the key to be there.
  EXPECT_TRUE(fields::to_value(kSampleFields, Sample{}).at("note").is_null());
}

TEST(FieldTable, ReadingKeepsDefaults) {
  // The expected records start from the defaults and set only what the text gives, so each
  // untouched member checks that its default was kept.
  Sample partial;
  partial.name = "n";
  partial.inner.count = 1;  // "on" keeps its default inside a present sub-record
  Sample lenient;
  lenient.name = "n";
  lenient.shades = {Shade::dark};
  struct Case {
    std::string_view name, json;
    Sample read;
  };
  const Case cases[] = {
      {"missing keys keep defaults at every depth", R"({"name":"n","inner":{"count":1}})", partial},
      {"unknown keys are skipped", R"({"other":[1,{}],"name":"n","inner":{"count":1,"x":0}})", partial},
      {"a member with its own reader", R"({"name":"n","shades":["dusk","dark"]})", lenient},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_text(c.json);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, c.read);
  }
}

TEST(FieldTable, RefusalsAreTheReadersMessages) {
  struct Case {
    std::string_view name, json, error;
  };
  // The columns show where the reader gives up. A missing member is noticed only when the object
  // ends: {"port":1} has 10 characters, and column 10 is its closing brace. A value that does not
  // fit is reported at its last character: in the second row the text "1" takes columns 20 to 22.
  const Case cases[] = {
      {"required member missing", R"({"port":1})", "missing field `name` at line 1 column 10"},
      {"wrong kind", R"({"name":"n","port":"1"})", "invalid type: string \"1\", expected u16 at line 1 column 22"},
      {"unknown enumeration name", R"({"name":"n","shade":"grey"})",
       "unknown variant `grey`, expected `dark` or `light` at line 1 column 26"},
      {"sub-record of the wrong kind", R"({"name":"n","inner":5})",
       "invalid type: integer `5`, expected struct Inner at line 1 column 21"},
      {"not an object", "5", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_text(c.json);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(EnumNames, EveryNameReadsBackToItsValue) {
  for (std::size_t i = 0; i < enums::names<Shade>().size(); ++i) {
    // Turns the index into an enumerator, which works because the values of Shade run from 0
    // without a gap.
    const auto shade = static_cast<Shade>(i);
    SCOPED_TRACE(enums::name(shade));
    EXPECT_EQ(enums::from_name<Shade>(enums::name(shade)), shade);
    const json::Value text(std::string(enums::name(shade)));
    // The name must also read from a JSON tree, through the reader made for members of this type.
    EXPECT_EQ(json::read_tree(text, enums::read<Shade>), shade);
  }
  EXPECT_FALSE(enums::from_name<Shade>("Dark"));  // case matters
}

namespace {

// A wire record: members its reader defaults are left out when they hold nothing, and one member
// is written as a tree of its own making.
struct Wire {
  bool flag = false;
  std::optional<std::string> note;
  std::vector<std::string> list;
  std::string text;
  std::uint32_t count = 0;  // always written
  Inner inner;
  bool operator==(const Wire&) const = default;
};

// Writes an Inner as a list, so {true, 7} becomes [true,7] and not the object that kInnerFields
// would give. read_inner_pair undoes this, and the two must change together.
json::Value inner_as_pair(const Inner& inner) { return json::Value::array({inner.on, inner.count}); }

json::Result<Inner> read_inner_pair(json::Reader in) {
  auto pair = in.read_value();
  if (!pair) return std::unexpected(std::move(pair).error());
  // The order matters: the elements may be looked at only once the value is known to be a list of
  // two. A negative count such as [true,-1] is refused, as it is no unsigned number.
  if (!pair->is_array() || pair->size() != 2 || !(*pair)[0].is_boolean() || !(*pair)[1].is_number_unsigned())
    return std::unexpected(in.invalid_type("a pair"));
  return Inner{.on = (*pair)[0].get<bool>(), .count = (*pair)[1].get<std::uint32_t>()};
}

// A member that may be left out when written must not be required when read, or the record would
// not read back; hence defaulted or optional on those rows. `custom` takes the reader first and
// the writer second.
constexpr auto kWireFields = fields::table(
    "Wire", fields::member<&Wire::flag>("flag", json::Presence::defaulted, fields::Write::unless_empty),
    fields::member<&Wire::note>("note", json::Presence::optional, fields::Write::unless_empty),
    fields::member<&Wire::list>("list", json::Presence::defaulted, fields::Write::unless_empty),
    fields::member<&Wire::text>("text", json::Presence::defaulted, fields::Write::unless_empty),
    fields::member<&Wire::count>("count"), fields::custom<&Wire::inner, read_inner_pair, inner_as_pair>("inner"));

}  // namespace

TEST(FieldTable, EmptyMembersLeftOutAndCustomValues) {
  struct Case {
    std::string_view name;
    Wire record;
    std::string_view compact;
  };
  // An optional that holds an empty string does hold something: the second record writes `note` as
  // "". The plain string `text` is left out when it is empty, as the first record shows.
  const Case cases[] = {
      {.name = "nothing held: only the members written always",
       .record = Wire{},
       .compact = R"({"count":0,"inner":[true,7]})"},
      {.name = "every member held",
       .record = Wire{.flag = true, .note = "", .list = {"a"}, .text = "t", .count = 2, .inner = {false, 1}},
       .compact = R"({"flag":true,"note":"","list":["a"],"text":"t","count":2,"inner":[false,1]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Writer w;
    fields::write(w, kWireFields, c.record);
    EXPECT_EQ(w.text(), c.compact);
    // The tree must leave out the same members as the text.
    EXPECT_EQ(fields::to_value(kWireFields, c.record), json::parse_value(c.compact).value());
    // What was left out reads back as the defaults it stood for.
    EXPECT_EQ(json::read(c.compact, [](json::Reader in) { return fields::read(in, kWireFields); }), c.record);
  }
}

TEST(FieldTable, BoundMembersReadIntoTheRecord) {
  Wire record;
  // Gives one field for each row of the table, in the table's order, and each writes into
  // `record`, which must therefore outlive `bound`.
  const auto bound = fields::bind(kWireFields, record);
  // An assertion, because the indexes used below rely on the size.
  ASSERT_EQ(bound.size(), 6u);
  const json::Document doc = json::Document::parse(R"({"count":5,"inner":[false,3]})");
  // flag, note, list and text are not in the document. None of them is required, so the read
  // succeeds without them.
  ASSERT_TRUE(doc.root().read_struct("Wire", std::span<const json::Field>(bound)).has_value());
  EXPECT_EQ(record.count, 5u);
  EXPECT_EQ(record.inner, (Inner{false, 3}));
  EXPECT_EQ(bound[0].key, "flag");
  EXPECT_EQ(bound[1].presence, json::Presence::optional);
}

namespace {

// Numbers of every width, a float, a list of records and a member only written.
struct Shelf {
  std::int32_t level = 0;
  std::optional<std::int32_t> mark{};
  std::uint64_t big = 0;
  std::int64_t when = 0;
  std::optional<float> ratio{};
  std::vector<Inner> rows{};
  std::string label{};
  bool operator==(const Shelf&) const = default;
};

// Writes the label as a list of one, "x" as ["x"]. The form differs from that of a plain string,
// so the tests can see that this function was used.
void write_label(json::Writer& w, const std::string& label) {
  w.begin_array();
  w.string(label);
  w.end_array();
}

// `rows` applies kInnerFields to each element. `label` has a writer but no reader, so a text that
// holds this key is refused on reading.
constexpr auto kShelfFields = fields::table(
    "Shelf", fields::member<&Shelf::level>("level"), fields::member<&Shelf::mark>("mark"),
    fields::member<&Shelf::big>("big"), fields::member<&Shelf::when>("when"), fields::member<&Shelf::ratio>("ratio"),
    fields::records<&Shelf::rows, kInnerFields>("rows"), fields::written<&Shelf::label, write_label>("label"));

}  // namespace

TEST(FieldTable, NumbersListsOfRecordsAndWrittenMembers) {
  struct Case {
    std::string_view name;
    Shelf record;
    std::string_view compact;
  };
  // The literal 9223372036854775808 fits no signed type, so the smallest value is formed as
  // -9223372036854775807 - 1. The float 0.1F must be written as 0.1 and not with the further
  // digits it gets as a double. JSON has no infinity, so such a ratio is written as null, just
  // like an absent one.
  const Case cases[] = {
      {.name = "defaults",
       .record = Shelf{},
       .compact = R"({"level":0,"mark":null,"big":0,"when":0,"ratio":null,"rows":[],"label":[""]})"},
      {.name = "extremes",
       .record = Shelf{.level = -2147483647 - 1,
                       .mark = 2147483647,
                       .big = 18446744073709551615u,
                       .when = -9223372036854775807 - 1,
                       .ratio = 0.1F,
                       .rows = {{.on = false, .count = 1}, {}},
                       .label = "x"},
       .compact = R"({"level":-2147483648,"mark":2147483647,"big":18446744073709551615,)"
                  R"("when":-9223372036854775808,"ratio":0.1,"rows":[{"on":false,"count":1},{"on":true,"count":7}],)"
                  R"("label":["x"]})"},
      {.name = "a float that is not finite",
       .record = Shelf{.ratio = std::numeric_limits<float>::infinity()},
       .compact = R"({"level":0,"mark":null,"big":0,"when":0,"ratio":null,"rows":[],"label":[""]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Writer w;
    fields::write(w, kShelfFields, c.record);
    EXPECT_EQ(w.text(), c.compact);
    // These texts are not read back as the earlier ones are, because each holds `label`, which
    // this table refuses to read.
    const json::Value tree = fields::to_value(kShelfFields, c.record);
    EXPECT_EQ(tree.at("label"), json::Value::array({c.record.label}));
    EXPECT_EQ(tree.at("rows").size(), c.record.rows.size());
  }
}

TEST(FieldTable, ReadsNumbersAndListsOfRecords) {
  auto read = [](std::string_view text) {
    return json::read(text, [](json::Reader in) { return fields::read(in, kShelfFields); });
  };
  // Leaves out `label`, which would be refused, and `when`; both must keep their defaults. In the
  // nested record `on` is missing and stays true.
  const auto r = read(R"({"level":-5,"mark":null,"big":7,"ratio":1.5,"rows":[{"count":2}]})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, (Shelf{.level = -5, .big = 7, .ratio = 1.5F, .rows = {{.on = true, .count = 2}}}));
  struct Case {
    std::string_view name, json, error;
  };
  // 2147483648 is one more than an i32 holds. One bad element refuses the whole record. The key
  // `label` is known to the table, so it is refused and not skipped as an unknown key would be;
  // column 14 is the closing bracket of its value.
  const Case cases[] = {
      {"out of range for i32", R"({"level":2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 19"},
      {"an element of the wrong kind", R"({"rows":[5]})",
       "invalid type: integer `5`, expected struct Inner at line 1 column 10"},
      {"a written member is not read", R"({"label":["x"]})", "a member that is only written at line 1 column 14"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refused = read(c.json);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), c.error);
  }
}

// A peer of another version: nothing refuses the record, a member that does not read keeps the
// value it had, and `given` tells which members did read.
TEST(FieldTable, TolerantReadingKeepsWhatDoesNotRead) {
  // The read starts from this record and not from the defaults. All its members are set to
  // something else than their defaults, so one that was reset instead of kept would show.
  Sample start = full_sample();
  start.name = "start";
  struct Case {
    std::string_view name;
    std::string_view json;
    std::function<void(Sample&)> change;  // of `start`, what the read leaves
    // Keys of the members that did read; the order does not matter, as both sides are sorted
    // before they are compared.
    std::vector<std::string_view> given;
  };
  const Case cases[] = {
      {"every member",
       R"({"name":"a","note":null,"tags":["x"],"port":1,"limit":2,"shade":"light","inner":{"count":4},"shades":[]})",
       [](Sample& s) {
         // `inner.on` comes out true although `start` has it false: a nested record is read afresh
         // from its own defaults and then replaces the old one. When it does not read, as {"on":1}
         // further down, the old one stays whole.
         s = Sample{.name = "a",
                    .note = std::nullopt,
                    .tags = {"x"},
                    .port = 1,
                    .limit = 2,
                    .shade = Shade::light,
                    .inner = {.on = true, .count = 4},
                    .shades = {}};
       },
       {"name", "note", "tags", "port", "limit", "shade", "inner", "shades"}},
      {"wrong types and ranges",
       R"({"name":5,"note":7,"tags":"x","port":70000,"limit":-1,"shade":"grey","inner":"x","shades":"dark"})",
       [](Sample&) {}, {}},
      // null is a value only where the type has none.
      {"null", R"({"name":null,"note":null,"tags":null,"port":null,"limit":null,"shade":null})",
       [](Sample& s) {
         // Both are optionals, so null empties them and counts as given; name, tags, port and
         // shade keep what `start` had.
         s.note.reset();
         s.limit.reset();
       },
       {"note", "limit"}},
      {"a list keeps what reads", R"({"tags":["a",1,null,"b",["c"],{"d":"e"}]})",
       [](Sample& s) { s.tags = {"a", "b"}; }, {"tags"}},
      {"an empty list", R"({"tags":[]})", [](Sample& s) { s.tags.clear(); }, {"tags"}},
      // The record's own member reader and its sub-records read as they always do.
      {"own readers", R"({"inner":{"on":1},"shades":["dark","grey"]})",
       [](Sample& s) { s.shades = {Shade::dark}; }, {"shades"}},
      {"unknown members and a required one missing", R"({"Name":"a","port ":1,"extra":{"port":2}})",
       [](Sample&) {}, {}},
      {"a repeated key read each time", R"({"port":1,"port":"x","note":"a","note":null})",
       [](Sample& s) {
         // The second `port` does not read and leaves the 1 of the first, while the second `note`
         // does read and empties it again. Each key is still given only once.
         s.port = 1;
         s.note.reset();
       },
       {"note", "port"}},
      {"an array of the members", R"(["a",null,[],1,2])", [](Sample&) {}, {}},
      {"null", "null", [](Sample&) {}, {}},
      {"text", R"("name")", [](Sample&) {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Document doc = json::Document::parse(c.json);
    // There is no error to check: a root that is a list, null or text leaves `start` as it was,
    // with nothing given.
    const auto read = fields::read_tolerant(doc.root(), kSampleFields, start);
    Sample expected = start;
    c.change(expected);
    EXPECT_EQ(read.record, expected);
    std::vector<std::string_view> given;
    // `given` has one flag for each row of the table, so the same index leads to the key.
    for (std::size_t i = 0; i < read.given.size(); ++i)
      if (read.given[i]) given.push_back(kSampleFields.fields[i].key);
    std::ranges::sort(given);
    std::vector<std::string_view> wanted = c.given;
    std::ranges::sort(wanted);
    EXPECT_EQ(given, wanted);
  }
  // index_of works while compiling, so a member's place in `given` can be a constant: 0 for the
  // first row, 7 for the eighth.
  static_assert(fields::index_of(kSampleFields, "name") == 0);
  static_assert(fields::index_of(kSampleFields, "shades") == 7);
}
