/*
 * Covers the status feed from its time stamps to the finished items, and the record of what is new
 * in a version. Calendar arithmetic comes first, because expiry depends on it. The feed tests then
 * build small JSON documents with feed_of and item and parse them against the fixed time kNow.
 * They keep two outcomes apart: a malformed document is refused as a whole, while a well-formed
 * item that does not qualify is just left out.
 */
#include "core/checks/status_feed.hpp"

#include <gtest/gtest.h>

#include "core/base/calendar.hpp"
#include "core/base/text.hpp"

namespace {

TEST(StatusFeed, ParsesIsoTimes) {
  struct Case {
    std::string_view name, input;
    std::optional<std::int64_t> expected;
  };
  // Results are milliseconds since 1970, negative before it. Second 60 is accepted and rolls over,
  // so 2016-12-31T23:59:60Z equals the start of 2017. Fields have a fixed width but may hold a
  // sign: "+999" fills the four places of the year and reads as 999, while the hour "-1" is out of
  // range.
  const Case cases[] = {
      {"epoch", "1970-01-01T00:00:00Z", 0},
      {"leap day", "2024-02-29T12:00:00Z", 1'709'208'000'000},
      // The day is not checked against its month.
      {"february 31", "2024-02-31T00:00:00Z", 1'709'337'600'000},
      {"march 2", "2024-03-02T00:00:00Z", 1'709'337'600'000},
      {"leap second", "2016-12-31T23:59:60Z", 1'483'228'800'000},
      {"second 61", "2016-12-31T23:59:61Z", std::nullopt},
      {"before 1970", "1969-12-31T23:59:59Z", -1'000},
      {"signed field", "+999-01-01T00:00:00Z", -30'641'760'000'000},
      {"negative hour", "2024-01-01T-1:00:00Z", std::nullopt},
      {"short form", "2026-1-1T00:00:00Z", std::nullopt},
      {"offset instead of Z", "2024-01-01T00:00:00+", std::nullopt},
      {"fraction", "2024-01-01T00:00:00.5Z", std::nullopt},
      {"month 13", "2024-13-01T00:00:00Z", std::nullopt},
      {"day 0", "2024-01-00T00:00:00Z", std::nullopt},
      {"hour 24", "2024-01-01T24:00:00Z", std::nullopt},
      {"letters", "2024-0a-01T00:00:00Z", std::nullopt},
      {"lower t", "2024-01-01t00:00:00Z", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_feed::parse_iso_utc(c.input), c.expected);
  }
}

TEST(StatusFeed, DaysFromCivil) {
  // The calendar has a year 0, which is a leap year. Its first day is -719'528, so the last day of
  // year -1 is -719'529. The dates around 1 March check the point just after a possible leap day.
  EXPECT_EQ(calendar::days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(calendar::days_from_civil(2000, 3, 1), 11'017);
  EXPECT_EQ(calendar::days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(calendar::days_from_civil(1600, 3, 1), -135'080);
  EXPECT_EQ(calendar::days_from_civil(-1, 12, 31), -719'529);
}

TEST(StatusFeed, CivilFromDaysIsTheInverse) {
  // Eras on both sides of 1970, every month end and leap day along the way.
  for (std::int64_t days = -800'000; days <= 800'000; days += 7) {
    const auto date = calendar::civil_from_days(days);
    // The assertion ends the test at the first wrong day. The loop visits 228,572 days, and a
    // broken formula would otherwise report most of them.
    ASSERT_EQ(calendar::days_from_civil(date.year, date.month, date.day), days) << days;
    ASSERT_GE(date.month, 1u);
    ASSERT_LE(date.month, 12u);
    ASSERT_GE(date.day, 1u);
    ASSERT_LE(date.day, 31u);
  }
}

}  // namespace

namespace {

using status_feed::FeedItem;

// A fixed present in milliseconds keeps the expiry cases independent of the real clock.
constexpr std::int64_t kNow = 1'767'225'600'000;  // 2026-01-01T00:00:00Z

// Joins ready-made items with commas and does not check them, so a test can pass broken items on
// purpose. An empty list gives a valid empty feed.
std::string feed_of(const std::vector<std::string>& items) {
  std::string out = R"({"items":[)";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]}";
}

// The id goes into the JSON unescaped, both as the id and inside the Russian text. extra is pasted
// in before the closing brace and therefore has to start with its own comma.
std::string item(std::string_view id, std::string_view extra = "") {
  return std::string(R"({"id":")") + std::string(id) + R"(","text":{"ru":"Текст )" + std::string(id) + R"("})" +
         std::string(extra) + "}";
}

TEST(StatusFeed, RefusesDocumentsThatAreNoFeed) {
  // One faulty item is enough to refuse the whole document. Repeated members are refused at each
  // level shown: in the document, in an item and in the text object.
  const std::string_view bad[] = {
      R"({"items":[)",                                   // truncated
      R"({"items":[{"id":"a"}]})",                       // no text
      R"({"items":[{"id":5,"text":{}}]})",               // wrong type
      R"({"items":[{"id":"a","id":"b","text":{}}]})",    // repeated member
      R"({"items":[{"id":"a","text":{"ru":"x","ru":"y"}}]})",  // repeated language
      R"({"items":[],"items":[]})",
      R"({"items":null})",
      R"({"items":[{"id":"a","text":{"ru":1}}]})",
      R"({"items":[{"id":"a","text":{},"platforms":"windows"}]})",
      R"({"items":[]} x)",
  };
  for (std::string_view text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(status_feed::parse_status_feed(text, "ru", kNow));
  }
  // A missing items member means an empty feed, while the null in the table above is refused.
  // Unknown members and white space around the document are accepted.
  EXPECT_EQ(status_feed::parse_status_feed("{}", "ru", kNow), std::vector<FeedItem>{});
  EXPECT_EQ(status_feed::parse_status_feed(R"( {"items":[],"other":{"x":[1,2]}} )"
                                           "\n",
                                           "ru", kNow),
            std::vector<FeedItem>{});
}

TEST(StatusFeed, KeepsFiveValidItemsInOrder) {
  std::vector<std::string> items;
  for (int i = 1; i <= 7; ++i) items.push_back(item("n" + std::to_string(i)));
  const auto seven = status_feed::parse_status_feed(feed_of(items), "ru", kNow);
  ASSERT_TRUE(seven);
  // Has to hold before front and back are used, since both are undefined on an empty vector.
  ASSERT_EQ(seven->size(), 5u);
  EXPECT_EQ(seven->front(), (FeedItem{.id = "n1", .level = "info", .text = "Текст n1", .link = std::nullopt}));
  EXPECT_EQ(seven->back().id, "n5");

  items[2] = item("n3", R"(,"platforms":["Windows"])");  // skipped, and does not count
  const auto skipped = status_feed::parse_status_feed(feed_of(items), "ru", kNow);
  ASSERT_TRUE(skipped);
  ASSERT_EQ(skipped->size(), 5u);
  // The limit of five applies after filtering. With n3 left out the result is n1, n2, n4, n5, n6,
  // so the third item is n4 and n6 moves up into the last place.
  EXPECT_EQ((*skipped)[2].id, "n4");
  EXPECT_EQ(skipped->back().id, "n6");
}

TEST(StatusFeed, FiltersItems) {
  struct Case {
    std::string_view name;
    std::string item;
    bool kept;
  };
  // The id is trimmed before it is measured, and U+00A0 counts as white space. until has to lie
  // strictly after the present: one second later keeps the item, the same instant drops it. An
  // until that cannot be read also drops the item, while null sets no limit. A platforms list has
  // to contain exactly "windows", so an empty list matches nothing, though an item without the
  // list is shown.
  const Case cases[] = {
      {"blank id", item(" \u00a0 "), false},
      {"id of 64 bytes", item(std::string(64, 'i')), true},
      {"id of 65 bytes after trimming", item(" " + std::string(65, 'i') + " "), false},
      {"until in the future", item("a", R"(,"until":"2026-01-01T00:00:01Z")"), true},
      {"until now", item("a", R"(,"until":"2026-01-01T00:00:00Z")"), false},
      {"until unreadable", item("a", R"(,"until":"2026-1-1T00:00:00Z")"), false},
      {"until null never expires", item("a", R"(,"until":null)"), true},
      {"platforms case matters", item("a", R"(,"platforms":["Windows"])"), false},
      {"platforms with windows", item("a", R"(,"platforms":["android","windows"])"), true},
      {"platforms empty", item("a", R"(,"platforms":[])"), false},
      {"unknown members ignored", item("a", R"(,"extra":{"deep":[null]})"), true},
      {"no usable text", R"({"id":"a","text":{"de":"Hallo"}})", false},
      {"text of blanks", R"({"id":"a","text":{"ru":" \n "}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto items = status_feed::parse_status_feed(feed_of({c.item}), "ru", kNow);
    // A dropped item still leaves a successful parse with an empty list, so success is asserted
    // for the rows that are not kept as well.
    ASSERT_TRUE(items) << items.error().text();
    EXPECT_EQ(items->size(), c.kept ? 1u : 0u);
  }
}

TEST(StatusFeed, TextLevelAndLink) {
  // Parses a feed of one item and returns that item. ASSERT_TRUE cannot be used in a lambda that
  // returns a value, so a failure is recorded and an empty item is returned, which avoids reading
  // from a missing result.
  const auto one = [](std::string_view raw, std::string_view language = "ru") {
    auto items = status_feed::parse_status_feed(feed_of({std::string(raw)}), language, kNow);
    EXPECT_TRUE(items && items->size() == 1u);
    return items && !items->empty() ? items->front() : FeedItem{};
  };
  EXPECT_EQ(one(R"({"id":" a ","text":{"ru":"  Привет  "}})", "en").text, "Привет");  // Russian when English is missing
  EXPECT_EQ(one(R"({"id":"a","text":{"ru":"Привет","en":"Hello"}})", "en").text, "Hello");
  // Each of these letters takes two bytes in UTF-8. The text has 700 characters in 1400 bytes and
  // is cut to 600 characters, which shows that the limit does not count bytes.
  std::string long_text;
  for (int i = 0; i < 700; ++i) long_text += "я";
  EXPECT_EQ(text::char_count(one(R"({"id":"a","text":{"ru":")" + long_text + R"("}})").text), 600u);

  // Levels are matched with their case, and an unknown one falls back to info instead of dropping
  // the item.
  EXPECT_EQ(one(R"({"id":"a","text":{"ru":"x"},"level":"warn"})").level, "warn");
  EXPECT_EQ(one(R"({"id":"a","text":{"ru":"x"},"level":"WARN"})").level, "info");
  EXPECT_EQ(one(R"({"id":"a","text":{"ru":"x"},"level":"error"})").level, "info");

  struct Case {
    std::string_view link;
    bool kept;
  };
  // A link needs https and a known host or a subdomain of one, where the match has to begin at a
  // dot or at the start of the host. Case and a valid port do not matter, but 99999 is above the
  // highest port, 65535. On the shared messenger host only one path is accepted: extra slashes at
  // its end are fine, a further segment is not.
  const Case links[] = {
      {"https://t.me/q58vpn_support//", true},
      {"https://t.me/q58vpn_support/1", false},
      {"https://q58vpn.com/news", true},
      {"HTTPS://News.Q58VPN.net:443/a?b#c", true},
      {"http://q58vpn.com/news", false},
      {"https://q58vpn.com.evil.example/", false},
      {"https://evilq58vpn.com/", false},
      {"https://user@q58vpn.com/", true},  // the host is what a browser opens
      {"https://q58vpn.com.@evil.example/", false},
      {"https://q58vpn.com:99999/", false},
      {"https://q58vpn.com\\@evil.example/", true},  // a backslash ends the host of a web URL
      {"https://", false},
  };
  for (const Case& c : links) {
    SCOPED_TRACE(c.link);
    // Writing the link as a JSON value escapes the backslash in one of the rows, which would
    // otherwise break the document.
    const FeedItem item = one(R"({"id":"a","text":{"ru":"x"},"link":)" + json::Value(c.link).dump() + "}");
    // A kept link comes back exactly as written, with its capitals and port. A refused one only
    // empties the link; the item itself stays.
    EXPECT_EQ(item.link, c.kept ? std::optional<std::string>(c.link) : std::nullopt);
  }
}

TEST(StatusFeed, WhatsNewRecord) {
  const status_feed::WhatsNew with_code{.version = "1.2.3", .notes = "Новое\n\"кавычки\"", .code = 7};
  // In this raw string \n is a backslash and a letter, so the line break in the notes has to be
  // written as an escape.
  EXPECT_EQ(status_feed::write_whats_new(with_code), R"({"version":"1.2.3","notes":"Новое\n\"кавычки\"","code":7})");
  EXPECT_EQ(status_feed::read_whats_new(status_feed::write_whats_new(with_code)), with_code);
  const status_feed::WhatsNew without{.version = "2.0.0", .notes = "", .code = std::nullopt};
  EXPECT_EQ(status_feed::write_whats_new(without), R"({"version":"2.0.0","notes":""})");
  // The members may come in any order, and a null code reads the same as a missing one. The writer
  // leaves the member out instead of writing null.
  EXPECT_EQ(status_feed::read_whats_new(R"({"notes":"","version":"2.0.0","code":null})"), without);
  // notes is required even though it may be empty, and a code may not be negative.
  EXPECT_FALSE(status_feed::read_whats_new(R"({"version":"1"})"));
  EXPECT_FALSE(status_feed::read_whats_new(R"({"version":"1","notes":"","code":-1})"));
}

}  // namespace
