/*
 * Checks the functions that judge single values from subscription headers, choose servers and read
 * ranges. One clears links, the announcement and product settings from a set of headers, and
 * others decode, filter or recognise one value. The pool test picks servers from a list by whether
 * they are local and whether their name marks them as personal. The last tests cover numeric
 * bounds and a splitter that the caller steps through while holding its state.
 */
#include <gtest/gtest.h>

#include <array>

#include "core/import/subscription/subscription.hpp"

namespace {

using namespace std::string_view_literals;

TEST(UntrustedHeaders, KeepsFiguresDropsLinksAndProductSettings) {
  // Fields get values here because an unset one would compare equal whether it was kept or
  // dropped. A field added later needs a value too before this test covers it.
  SubscriptionMeta meta;
  meta.upload = 1;
  meta.download = 2;
  meta.total = 3;
  meta.expire = -4;
  meta.title = "T";
  meta.updateIntervalHours = 12;
  meta.refillDate = 5;
  meta.providerId = "p";
  meta.pingMode = "double";
  meta.supportUrl = "https://t.me/x";
  meta.webPageUrl = "https://example.com";
  meta.announce = "hello";
  meta.tarvel.mirrors = {"m.example.com"};
  meta.tarvel.fragment = {"domain:x"};
  meta.tarvel.routing = "smart";
  meta.tarvel.newDomain = "n.example.com";
  meta.tarvel.happRouting = "happ://routing/x";

  // Copied before the call and cleared by hand, so whole records can be compared. What is not
  // cleared here must survive, even the negative expire.
  SubscriptionMeta expected = meta;
  expected.supportUrl.reset();
  expected.webPageUrl.reset();
  expected.announce.reset();
  expected.tarvel = TarvelHeaders{};
  EXPECT_EQ(subscription::drop_untrusted_header_settings(meta), expected);
}

// The exact lower-case prefix selects decoding, and other text comes back unchanged. A failed
// decode gives empty text and not the raw input. In the last row /w== is the single byte 0xFF,
// which is not valid UTF-8.
TEST(HeaderValues, Base64Prefixed) {
  struct Case {
    std::string_view name, input, expected;
  };
  const Case cases[] = {
      {"decoded", "base64:0J/RgNC40LLQtdGC", "Привет"},
      {"not base64 gives empty", "base64:***", ""},
      {"prefix is case-sensitive", "Base64:YWJj", "Base64:YWJj"},
      {"other text unchanged, not trimmed", "  plain ", "  plain "},
      {"invalid UTF-8 replaced", "base64:/w==", "\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(subscription::decode_base64_prefixed(c.input), c.expected);
  }
}

// The value is trimmed and lower-cased before the lookup and returned in that form. A missing
// value and one that is not on the list look the same to the caller.
TEST(HeaderValues, KeepIfAllowed) {
  constexpr std::array allowed = {"info"sv, "warning"sv};
  EXPECT_EQ(subscription::keep_if_allowed(std::nullopt, allowed), std::nullopt);
  EXPECT_EQ(subscription::keep_if_allowed(" WARNING\t", allowed), "warning");
  EXPECT_EQ(subscription::keep_if_allowed("critical", allowed), std::nullopt);
}

TEST(HeaderValues, WebOrTelegramLinks) {
  EXPECT_TRUE(subscription::is_web_or_telegram_link("  HTTPS://example.com"));
  EXPECT_TRUE(subscription::is_web_or_telegram_link("http://x"));
  EXPECT_TRUE(subscription::is_web_or_telegram_link("Tg://resolve?domain=x"));
  EXPECT_FALSE(subscription::is_web_or_telegram_link("javascript:alert(1)"));
  EXPECT_FALSE(subscription::is_web_or_telegram_link("ftp://x"));
}

// Gives the first line that starts with the link once trimmed, with its letter case kept, so the
// second happ line is not returned. A link in the middle of a sentence does not count.
TEST(HeaderValues, RoutingLinkLine) {
  EXPECT_EQ(subscription::find_routing_link_line("vless://a\n  HAPP://Routing/Add/xyz \r\nhapp://routing/2"),
            "HAPP://Routing/Add/xyz");
  EXPECT_EQ(subscription::find_routing_link_line("see happ://routing/x"), std::nullopt);
  EXPECT_EQ(subscription::find_routing_link_line(""), std::nullopt);
}

// A marker counts in either letter case, Cyrillic too, and at either end of the name, but it needs
// its parentheses: the bare word is an ordinary name.
TEST(PersonalServers, Markers) {
  EXPECT_TRUE(subscription::is_personal_name("Berlin (ЛИЧНАЯ)"));
  EXPECT_TRUE(subscription::is_personal_name("Mine (Personal)"));
  EXPECT_TRUE(subscription::is_personal_name("(личный) сервер"));
  EXPECT_FALSE(subscription::is_personal_name("личная"));
}

// The first rule that matches anything gives the whole pool, in list order: subscription servers
// that are not personal, then any subscription servers, then local ones that are not personal,
// then all. In the first row A and C satisfy the first rule, so B and L are left out.
TEST(PersonalServers, PoolRules) {
  const auto node = [](std::string name, bool local) {
    Node n;
    n.name = std::move(name);
    n.local = local;
    return n;
  };
  // The pool points into the list it was picked from, so that list must outlive it; here the table
  // does.
  const auto names = [](const std::vector<const Node*>& pool) {
    std::vector<std::string> out;
    for (const Node* n : pool) out.push_back(n->name);
    return out;
  };
  struct Case {
    std::string_view name;
    std::vector<Node> nodes;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"ordinary subscription servers first",
       {node("A", false), node("B (personal)", false), node("L", true), node("C", false)},
       {"A", "C"}},
      // rule 2 comes before rule 3
      {"personal subscription servers before local ones",
       {node("A (personal)", false), node("L", true), node("B (личная)", false)},
       {"A (personal)", "B (личная)"}},
      {"local servers that are not personal", {node("L1 (personal)", true), node("L2", true)}, {"L2"}},
      {"everything as the last resort", {node("L1 (personal)", true)}, {"L1 (personal)"}},
      {"empty list", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(names(subscription::pick_server_pool(c.nodes)), c.expected);
  }
}

// Takes one number or a pair, with spaces and a leading + allowed. Both ends must lie within the
// bounds, and the first may not exceed the second. 4294967296 is one past the largest 32-bit value
// and is refused, while that largest value passes when the bound allows it.
TEST(Ranges, WithinBounds) {
  struct Case {
    std::string_view input;
    bool expected;
  };
  const Case cases[] = {
      {"3-5", true},    {"7", true},    {"+2 - 4", true}, {" 10 ", true},  {"1-1", true},
      {"5-3", false},   {"0-2", false}, {"11", false},    {"1-", false},   {"-1", false},
      {"1-2-3", false}, {"", false},    {"+", false},     {"2--3", false}, {"4294967296", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(subscription::range_within_bounds(c.input, 1, 10), c.expected);
  }
  EXPECT_TRUE(subscription::range_within_bounds("4294967295", 0, UINT32_MAX));
}

TEST(Ranges, SplitByChars) {
  const auto pieces = [](std::string_view s) {
    // Both separators count alike. What is still to be read stays in this object, so each pass
    // needs a fresh one.
    subscription::SplitByChars split{.rest = s, .first = ';', .second = ','};
    std::vector<std::string> out;
    while (auto p = subscription::next_split_by_chars_piece(split)) out.emplace_back(*p);
    return out;
  };
  EXPECT_EQ(pieces(" 10-20 ; 5 ,1-3"), (std::vector<std::string>{"10-20", "5", "1-3"}));
  // Empty pieces are kept, so this text gives four. Empty text gives one empty piece, which is why
  // the end is told by a missing value and not by an empty piece.
  EXPECT_EQ(pieces("a;;b,"), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(pieces(""), (std::vector<std::string>{""}));
}

}  // namespace
