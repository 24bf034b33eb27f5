#include "core/base/json/fields.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

// A record of every kind of member a table knows, described only by its tables below.
enum class Shade : std::uint8_t { dark, light };
constexpr std::string_view kShadeNames[] = {"dark", "light"};
constexpr std::span<const std::string_view> names_of(Shade) { return kShadeNames; }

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
  bool operator==(const Sample&) const = default;
};

// Reads the list leniently, to show a member read its own way: unknown names are dropped.
json::Result<std::vector<Shade>> read_shades(json::Reader in) {
  std::vector<Shade> out;
  auto done = in.for_each_element([&](json::Reader e) -> json::Status {
    auto text = e.read_string();
    if (!text) return std::unexpected(std::move(text).error());
    if (auto shade = enums::from_name<Shade>(*text)) out.push_back(*shade);
    return {};
  });
  return json::finish(std::move(done), std::move(out));
}

constexpr auto kInnerFields =
    fields::table("Inner", fields::member<&Inner::on>("on"), fields::member<&Inner::count>("count"));

constexpr auto kSampleFields = fields::table(
    "Sample", fields::member<&Sample::name>("name", json::Presence::required), fields::member<&Sample::note>("note"),
    fields::member<&Sample::tags>("tags"), fields::member<&Sample::port>("port"),
    fields::member<&Sample::limit>("limit"), fields::member<&Sample::shade>("shade"),
    fields::record<&Sample::inner, kInnerFields>("inner"), fields::member<&Sample::shades, read_shades>("shades"));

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
    EXPECT_EQ(w.text(), c.compact);
    // The value form holds the same members and values; the reader takes the text back.
    EXPECT_EQ(fields::to_value(kSampleFields, c.record), json::parse_value(c.compact).value());
    EXPECT_EQ(read_text(c.compact), c.record);
  }
}

TEST(FieldTable, ValueFormKeepsNumbersUnsignedAndNamesAsText) {
  const json::Value v = fields::to_value(kSampleFields, full_sample());
  EXPECT_TRUE(v.at("port").is_number_unsigned());
  EXPECT_TRUE(v.at("limit").is_number_unsigned());
  EXPECT_TRUE(v.at("inner").at("count").is_number_unsigned());
  EXPECT_EQ(v.at("shades"), json::Value::parse(R"(["light","dark"])"));
  EXPECT_TRUE(fields::to_value(kSampleFields, Sample{}).at("note").is_null());
}

TEST(FieldTable, ReadingKeepsDefaults) {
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
    const auto shade = static_cast<Shade>(i);
    SCOPED_TRACE(enums::name(shade));
    EXPECT_EQ(enums::from_name<Shade>(enums::name(shade)), shade);
    const json::Value text(std::string(enums::name(shade)));
    EXPECT_EQ(json::read_tree(text, enums::read<Shade>), shade);
  }
  EXPECT_FALSE(enums::from_name<Shade>("Dark"));  // case matters
}
