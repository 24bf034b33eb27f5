/*
 * Pins the JSON form of a subscription profile by comparing exact text. round_trip reads a text
 * and writes the result compactly, or hands back the reader's fault behind "error: ", so one
 * helper serves both the accepted and the refused inputs. Expected outputs are made from
 * kEmptyProfile by replacing one member, which means that a new or moved member has to be changed
 * in that constant first. The later tests cover what a compact round trip can't show: the indented
 * layout, numbers under another locale, and the ids given to member names.
 */
#include "core/model/profile_json.hpp"

#include <clocale>
#include <cstdint>
#include <limits>
#include <locale>
#include <string>

#include <gtest/gtest.h>

namespace {

// Members without a value are still written: null for a single value, [] for a list, 0 for
// fetchedAt. Order counts too, since the tests compare the whole text. fallbackUrl, newUrl and
// newDomain don't appear because the writer adds them only when they are set.
constexpr std::string_view kEmptyProfile =
    R"({"meta":{"upload":null,"download":null,"total":null,"expire":null,"title":null,"updateIntervalHours":null,)"
    R"("supportUrl":null,"webPageUrl":null,"announce":null,"refillDate":null,"providerId":null,"pingMode":null,)"
    R"("tarvel":{"mirrors":[],"routing":null,"pingType":null,"dnsRemote":null,"dnsDirect":null,"recommended":null,)"
    R"("renewUrl":null,"topupUrl":null,"fragment":[],"fragmentParams":null,"announceLevel":null,"latestVersion":null,)"
    R"("updateUrl":null,"updateManifest":null}},"nodes":[],"skipped":[],"notices":[],"fetchedAt":0,"lastError":null})";

// A fault is returned as text instead of failing here, so that the caller can examine it. A
// written profile begins with a brace and can't be mistaken for one.
std::string round_trip(std::string_view text) {
  auto p = json::read(text, model::read_profile);
  if (!p) return "error: " + p.error().text();
  std::string out;
  model::write_profile_compact(*p, out);
  return out;
}

// The empty profile with `from` replaced by `to` (both must be in it).
std::string empty_with(std::string_view from, std::string_view to) {
  // replace works in place, so it needs a copy of the constant.
  std::string s(kEmptyProfile);
  const auto at = s.find(from);
  // EXPECT lets the test go on, and replace then throws std::out_of_range for npos; this line has
  // by then reported which text was not found. find takes the first match, so `from` has to carry
  // the key and not just null.
  EXPECT_NE(at, std::string::npos) << from;
  return s.replace(at, from.size(), to);
}

// input and expected own their text because empty_with builds its result at run time, and a view
// of that temporary would dangle. For refusals, expected is a part of the message, not all of it.
struct Case {
  std::string_view name;
  std::string input;
  std::string expected;
};

TEST(ProfileJson, EmptyProfile) {
  // Missing members get the same defaults at each depth: no meta, an empty meta, and a meta with
  // an empty tarvel.
  EXPECT_EQ(round_trip("{}"), kEmptyProfile);
  EXPECT_EQ(round_trip(R"({"meta":{}})"), kEmptyProfile);
  EXPECT_EQ(round_trip(R"({"meta":{"tarvel":{}}})"), kEmptyProfile);
  EXPECT_EQ(round_trip(kEmptyProfile), kEmptyProfile);
  std::string out;
  // Ties the defaults of the struct to those of the reader: a Profile nobody has read anything
  // into must write the same text as "{}".
  model::write_profile_compact(Profile{}, out);
  EXPECT_EQ(out, kEmptyProfile);
}

TEST(ProfileJson, ValuesRoundTrip) {
  // The numbers sit at the limits of their types: 4294967295 is 2^32-1, 18446744073709551615 is
  // 2^64-1 and -9223372036854775808 is -2^63. Key names match by case, so FetchedAt is skipped
  // like any unknown key and fetchedAt stays 0. The skipped entry arrives with reason first and
  // leaves with name first, as the writer sets the order, and its missing code becomes an empty
  // text.
  const Case cases[] = {
      {.name = "largest interval",
       .input = R"({"meta":{"updateIntervalHours":4294967295}})",
       .expected = empty_with(R"("updateIntervalHours":null)", R"("updateIntervalHours":4294967295)")},
      {.name = "negative expire",
       .input = R"({"meta":{"expire":-1}})",
       .expected = empty_with(R"("expire":null)", R"("expire":-1)")},
      {.name = "largest traffic counter",
       .input = R"({"meta":{"upload":18446744073709551615}})",
       .expected = empty_with(R"("upload":null)", R"("upload":18446744073709551615)")},
      {.name = "refill date at the signed limit",
       .input = R"({"meta":{"refillDate":-9223372036854775808}})",
       .expected = empty_with(R"("refillDate":null)", R"("refillDate":-9223372036854775808)")},
      {.name = "negative fetch time",
       .input = R"({"fetchedAt":-5})",
       .expected = empty_with(R"("fetchedAt":0)", R"("fetchedAt":-5)")},
      {.name = "time key with a capital is skipped",
       .input = R"({"FetchedAt":5,"extra":[1]})",
       .expected = std::string(kEmptyProfile)},
      {.name = "ping mode kept as any text",
       .input = R"({"meta":{"pingMode":"Turbo"}})",
       .expected = empty_with(R"("pingMode":null)", R"("pingMode":"Turbo")")},
      {.name = "last error",
       .input = R"({"lastError":"x\"y"})",
       .expected = empty_with(R"("lastError":null)", R"("lastError":"x\"y")")},
      {.name = "notices",
       .input = R"({"notices":["a","б"]})",
       .expected = empty_with(R"("notices":[])", R"("notices":["a","б"])")},
      {.name = "skipped without code",
       .input = R"({"skipped":[{"reason":"r","name":"n","extra":1}]})",
       .expected = empty_with(R"("skipped":[])", R"("skipped":[{"name":"n","reason":"r","code":""}])")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(round_trip(c.input), c.expected);
  }
}

TEST(ProfileJson, TarvelWritesLateMembersOnlyWhenPresent) {
  // The members come in a mixed order and are written in the fixed one. `Routing` with a capital
  // is not `routing`, so routing stays null, while pingType keeps a text that is on no list.
  auto t = json::read(
      R"({"newDomain":"d","mirrors":["m"],"fragment":["x"],"Routing":"g","newUrl":"u","fallbackUrl":"f","pingType":"zz"})",
      model::read_tarvel_headers);
  ASSERT_TRUE(t) << t.error().text();
  json::Writer w;
  model::write_tarvel_headers(w, *t);
  EXPECT_EQ(
      w.text(),
      R"({"mirrors":["m"],"routing":null,"pingType":"zz","dnsRemote":null,"dnsDirect":null,"recommended":null,"renewUrl":null,)"
      R"("topupUrl":null,"fragment":["x"],"fragmentParams":null,"announceLevel":null,"latestVersion":null,"updateUrl":null,)"
      R"("updateManifest":null,"fallbackUrl":"f","newUrl":"u","newDomain":"d"})");
  // The array form leaves missing trailing members absent.
  auto short_array = json::read(R"([["m"],"panel"])", model::read_tarvel_headers);
  ASSERT_TRUE(short_array) << short_array.error().text();
  // Array elements are matched by position: "panel" is the second element and routing the second
  // member.
  EXPECT_EQ(short_array->routing, "panel");
}

TEST(ProfileJson, Refusals) {
  // 4294967296 is one above the largest u32. A repeated key is a fault even if its first value was
  // null, so having seen a key is not the same as holding a value for it. The array
  // [1,2,3,4,5,6,7] fails at its first element, because arrays are read by position and 1 stands
  // where meta belongs. In "{} x" the x is the fourth character, hence column 4.
  const Case cases[] = {
      {.name = "interval too large",
       .input = R"({"meta":{"updateIntervalHours":4294967296}})",
       .expected = "invalid value: integer `4294967296`, expected u32"},
      {.name = "negative upload", .input = R"({"meta":{"upload":-1}})", .expected = "invalid value: integer `-1`"},
      {.name = "upload with a fraction",
       .input = R"({"meta":{"upload":5.0}})",
       .expected = "invalid type: floating point"},
      {.name = "quoted upload", .input = R"({"meta":{"upload":"5"}})", .expected = "invalid type: string"},
      {.name = "expire beyond i64", .input = R"({"meta":{"expire":9223372036854775808}})", .expected = "invalid value"},
      {.name = "meta null",
       .input = R"({"meta":null})",
       .expected = "invalid type: null, expected struct SubscriptionMeta"},
      {.name = "tarvel null",
       .input = R"({"meta":{"tarvel":null}})",
       .expected = "invalid type: null, expected struct TarvelHeaders"},
      {.name = "mirrors null", .input = R"({"meta":{"tarvel":{"mirrors":null}}})", .expected = "expected a sequence"},
      {.name = "mirror not a string",
       .input = R"({"meta":{"tarvel":{"mirrors":[1]}}})",
       .expected = "expected a string"},
      {.name = "routing null then text",
       .input = R"({"meta":{"tarvel":{"routing":null,"routing":"smart"}}})",
       .expected = "duplicate field `routing`"},
      {.name = "fragment twice",
       .input = R"({"meta":{"tarvel":{"fragment":[],"fragment":[]}}})",
       .expected = "duplicate field `fragment`"},
      {.name = "tarvel text a number",
       .input = R"({"meta":{"tarvel":{"renewUrl":1}}})",
       .expected = "expected a string"},
      {.name = "fetchedAt null", .input = R"({"fetchedAt":null})", .expected = "invalid type: null"},
      {.name = "skipped null", .input = R"({"skipped":null})", .expected = "expected a sequence"},
      {.name = "skipped element a string", .input = R"({"skipped":["x"]})", .expected = "expected struct Skipped"},
      {.name = "skipped without name and reason",
       .input = R"({"skipped":[{"code":"c"}]})",
       .expected = "missing field `name`"},
      {.name = "skipped code twice",
       .input = R"({"skipped":[{"name":"n","reason":"r","code":"a","code":"b"}]})",
       .expected = "duplicate field `code`"},
      {.name = "skipped code null",
       .input = R"({"skipped":[{"name":"n","reason":"r","code":null}]})",
       .expected = "invalid type: null"},
      {.name = "notice null",
       .input = R"({"notices":["a",null]})",
       .expected = "invalid type: null, expected a string"},
      {.name = "notices null", .input = R"({"notices":null})", .expected = "expected a sequence"},
      {.name = "nodes null", .input = R"({"nodes":null})", .expected = "expected a sequence"},
      {.name = "meta key twice", .input = R"({"meta":{},"meta":{}})", .expected = "duplicate field `meta`"},
      {.name = "meta array too short",
       .input = R"({"meta":[1,2]})",
       .expected = "invalid length 2, expected struct SubscriptionMeta with 13 elements"},
      {.name = "not an object",
       .input = "[1,2,3,4,5,6,7]",
       .expected = "error: invalid type: integer `1`, expected struct SubscriptionMeta"},
      {.name = "trailing text", .input = "{} x", .expected = "trailing characters at line 1 column 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = round_trip(c.input);
    // Without this check, a profile that was accepted and happens to contain the expected words
    // would pass.
    EXPECT_TRUE(got.starts_with("error: ")) << got;
    EXPECT_NE(got.find(c.expected), std::string::npos) << got;
  }
}

TEST(ProfileJson, PrettyFormHasTheSameMembers) {
  Profile p;
  // One list with an element and two without, so both list layouts appear: an element gets its own
  // line, an empty list stays [].
  p.notices = {"n"};
  std::string pretty;
  // The last argument is the indent per level: two blanks before "meta", four before "upload".
  model::write_profile_pretty(p, pretty, 2);
  EXPECT_TRUE(pretty.starts_with("{\n  \"meta\": {\n    \"upload\": null,\n")) << pretty;
  EXPECT_NE(
      pretty.find(
          "\n  \"nodes\": [],\n  \"skipped\": [],\n  \"notices\": [\n    \"n\"\n  ],\n  \"fetchedAt\": 0,\n  \"lastError\": null\n}"),
      std::string::npos)
      << pretty;
  auto back = json::read(pretty, model::read_profile);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->notices, p.notices);
}

TEST(ProfileJson, NumbersIgnoreTheLocale) {
  const char* previous = std::setlocale(LC_ALL, nullptr);
  // Copied at once, since the next setlocale call may overwrite the text the pointer refers to.
  const std::string saved = previous ? previous : "C";
  // A failed setlocale changes nothing, so skipping here leaves nothing to restore.
  if (std::setlocale(LC_ALL, "ru_RU.UTF-8") == nullptr) GTEST_SKIP() << "ru_RU.UTF-8 is not installed";
  // C functions and C++ streams take their locale from different places, so both are switched.
  // Russian rules use a decimal comma and group thousands, which would turn 1.5 into 1,5.
  const std::locale old = std::locale::global(std::locale("ru_RU.UTF-8"));
  Profile p;
  p.fetchedAt = 1234567;
  p.meta.total = 1000000;
  Node n;
  n.multiplier = 1.5F;
  p.nodes.push_back(n);
  std::string out;
  model::write_profile_compact(p, out);
  // Restored before the checks, so a failure can't leave the locale changed for later tests. The C
  // locale comes last because std::locale::global with a named locale also calls setlocale.
  std::locale::global(old);
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_NE(out.find(R"("multiplier":1.5)"), std::string::npos) << out;
  // The comma in the searched text ends the number, so 10000000 would not match.
  EXPECT_NE(out.find(R"("total":1000000,)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("fetchedAt":1234567,)"), std::string::npos) << out;
}

// An id is the member's position in the written order, counted from 0, and an unknown name gets
// the number of members: 6 for the profile, 13 for meta, 3 for a skipped entry.
TEST(ProfileJson, FieldIds) {
  EXPECT_EQ(model::profile_field_id("meta"), 0u);
  EXPECT_EQ(model::profile_field_id("lastError"), 5u);
  EXPECT_EQ(model::profile_field_id("FetchedAt"), 6u);
  EXPECT_EQ(model::meta_field_id("updateIntervalHours"), 5u);
  EXPECT_EQ(model::meta_field_id("tarvel"), 12u);
  EXPECT_EQ(model::meta_field_id(""), 13u);
  EXPECT_EQ(model::skipped_field_id("code"), 2u);
  EXPECT_EQ(model::skipped_field_id("Code"), 3u);
}

// The missing country is filled in as null, and the integer 2 comes back as 2.0 because multiplier
// is a floating point member. The searched text runs to the closing bracket, so it also shows that
// no further node members are written.
TEST(ProfileJson, NodesInsideAProfile) {
  const std::string text =
      R"({"nodes":[{"id":"a","name":"n","protocol":"p","transport":"t","security":"s","address":"h","port":1,"outbound":{},"multiplier":2}]})";
  const std::string got = round_trip(text);
  EXPECT_NE(
      got.find(
          R"("nodes":[{"id":"a","name":"n","country":null,"protocol":"p","transport":"t","security":"s","address":"h","port":1,"outbound":{},"multiplier":2.0}])"),
      std::string::npos)
      << got;
}

}  // namespace
