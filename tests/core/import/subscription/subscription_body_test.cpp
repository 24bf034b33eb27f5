/*
 * Checks how the text of a subscription turns into servers, skipped entries and notices. Small
 * builders make share links and a JSON configuration, each test joins them into a body, and the
 * parser gives one result whose lists are then compared. JSON bodies, plain link lists and base64
 * of such lists pass through the same call, so the tests also pin how it tells them apart. Later
 * tests cover the renaming of repeated ids and compare the variant that takes over the text with
 * the one that reads a view.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/import/subscription/subscription.hpp"

namespace {

using subscription::parse_subscription_body;

std::string trojan(std::string_view host, int port, std::string_view name, std::string_view password = "pw") {
  return "trojan://" + std::string(password) + "@" + std::string(host) + ":" + std::to_string(port) + "#" +
         std::string(name);
}

std::vector<std::string> names(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const Node& n : nodes) out.push_back(n.name);
  return out;
}

// One complete configuration that yields one server. It sets TLS, since a trojan outbound to a
// public address is refused without it. It has no outer brackets, so a test can place it alone,
// inside an array or before trailing text.
const std::string kConfig =
    R"({"remarks":"Cfg","outbounds":[{"tag":"proxy","protocol":"trojan","settings":{"servers":[)"
    R"({"address":"203.0.113.5","port":443,"password":"p"}]},"streamSettings":{"security":"tls"}}]})";

TEST(SubscriptionBody, JsonBodies) {
  struct Case {
    std::string_view name;
    std::string body;
    // An unusable array element costs one skipped entry and leaves the others alone: a number, a
    // text and one configuration give 1 server and 2 skipped.
    std::size_t nodes, skipped;
  };
  const Case cases[] = {
      {"one object", kConfig, 1, 0},
      {"array of two", "[" + kConfig + "," + kConfig + "]", 2, 0},
      {"byte-order mark", "\xEF\xBB\xBF[" + kConfig + "]", 1, 0},
      {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF  " + kConfig + "\n", 1, 0},
      {"non-object element refused there", "[5, \"x\", " + kConfig + "]", 1, 2},
      {"empty array", "[]", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_subscription_body(c.body);
    EXPECT_EQ(parsed.nodes.size(), c.nodes);
    EXPECT_EQ(parsed.skipped.size(), c.skipped);
  }
  EXPECT_EQ(parse_subscription_body("[1]").skipped.at(0).reason, "в конфиге нет outbounds");
}

TEST(SubscriptionBody, BracketedIpv6ServerIsStoredBare) {
  const auto parsed = parse_subscription_body(
      R"({"outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"[2001:db8::5]","port":443,)"
      R"("users":[{"id":"u"}]}]},"streamSettings":{"security":"reality"}}]})");
  ASSERT_EQ(parsed.nodes.size(), 1u);
  EXPECT_EQ(parsed.nodes[0].address, "2001:db8::5");
}

// A body that starts like JSON but does not parse gives one entry for the whole subscription and
// no partial result: a configuration followed by more text, or by a second configuration, loses
// even its well-formed first object.
TEST(SubscriptionBody, InvalidJsonIsOneEntry) {
  const Skipped expected{.name = "подписка", .reason = "некорректный JSON", .code = "invalid_json"};
  // The brackets balance, so the syntax is right and the 200 levels of nesting are what gets this
  // body refused.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  for (std::string body :
       {std::string("[ garbage"), std::string("{\"a\":"), kConfig + " trailing", kConfig + kConfig, deep}) {
    SCOPED_TRACE(body.substr(0, 40));
    const auto parsed = parse_subscription_body(body);
    EXPECT_TRUE(parsed.nodes.empty());
    EXPECT_EQ(parsed.skipped, std::vector<Skipped>{expected});
  }
}

TEST(SubscriptionBody, LinkLists) {
  // Lines end in both \n and \r\n here. Comment, empty and blank lines leave no entry, while other
  // text costs one skipped entry and reading goes on to B.
  const std::string plain =
      "# comment\n\n" + trojan("203.0.113.5", 443, "A") + "\r\n  \r\nnot a link\n" + trojan("203.0.113.6", 443, "B");
  auto parsed = parse_subscription_body(plain);
  EXPECT_EQ(names(parsed.nodes), (std::vector<std::string>{"A", "B"}));
  ASSERT_EQ(parsed.skipped.size(), 1u);
  EXPECT_EQ(parsed.skipped[0].reason, "неизвестный формат ссылки");
  EXPECT_EQ(parsed.skipped[0].code, "unknown_format");

  // base64 of "trojan://pw@203.0.113.5:443#A\r\ntrojan://pw@203.0.113.6:443#B\r\n"
  parsed =
      parse_subscription_body("dHJvamFuOi8vcHdAMjAzLjAuMTEzLjU6NDQzI0ENCnRyb2phbjovL3B3QDIwMy4wLjExMy42OjQ0MyNCDQo=");
  EXPECT_EQ(names(parsed.nodes), (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(parsed.skipped.empty());

  // The stray line above sat among links and was reported. A body that is neither JSON, a link
  // list nor base64 gives three empty lists instead.
  for (std::string_view body : {"", "   ", "not base64 at all!", "\xEF\xBB\xBF"}) {
    SCOPED_TRACE(body);
    parsed = parse_subscription_body(body);
    EXPECT_TRUE(parsed.nodes.empty() && parsed.skipped.empty() && parsed.notices.empty());
  }
}

TEST(SubscriptionBody, Sections) {
  const std::string body = trojan("203.0.113.1", 443, "Before") + "\n" +
                           trojan("203.0.113.2", 443, "%F0%9F%91%87%20Germany%20%F0%9F%91%87") + "\n" +
                           trojan("203.0.113.3", 443, "Berlin") + "\n" +
                           // only an arrow and a variation selector: an ordinary server (the name loses the selector)
                           trojan("203.0.113.4", 443, "%E2%AC%87%EF%B8%8F") + "\n" +
                           trojan("0.0.0.0", 443, "%F0%9F%94%BD%EF%B8%8F%20Netherlands%20%F0%9F%94%BD%EF%B8%8F") +
                           "\n" + trojan("203.0.113.5", 443, "Amsterdam");
  const auto parsed = parse_subscription_body(body);
  ASSERT_EQ(names(parsed.nodes), (std::vector<std::string>{"Before", "Berlin", "⬇", "Amsterdam"}));
  EXPECT_EQ(parsed.nodes[0].section, std::nullopt);
  EXPECT_EQ(parsed.nodes[1].section, "Germany");
  EXPECT_EQ(parsed.nodes[2].section, "Germany");
  EXPECT_EQ(parsed.nodes[3].section, "Netherlands");
  EXPECT_TRUE(parsed.notices.empty());  // a header never becomes a notice
}

TEST(SubscriptionBody, PlaceholdersBecomeNotices) {
  const std::string body = trojan("0.0.0.0", 443, "Renew") + "\n" + trojan("h.example.com", 1, "Expires") + "\n" +
                           trojan("[::]", 443, "IPv6") + "\n" + trojan("127.0.0.1", 443, "Loop") + "\n" +
                           trojan("127.0.0.2", 443, "Other loopback") + "\n" + trojan("h.example.com", 0, "Zero") +
                           "\n" + R"({"x":1})";
  const auto parsed = parse_subscription_body(body);
  EXPECT_EQ(names(parsed.nodes), (std::vector<std::string>{"Other loopback"}));
  EXPECT_EQ(parsed.notices, (std::vector<std::string>{"Renew", "Expires", "IPv6", "Loop", "Zero"}));

  // an empty address comes only from a complete configuration
  const auto json = parse_subscription_body(
      R"([{"remarks":"Empty","outbounds":[{"tag":"proxy","protocol":"trojan","settings":{"address":"","port":443}}]}])");
  EXPECT_TRUE(json.nodes.empty());
  EXPECT_EQ(json.skipped.size(), 1u);  // no endpoint: refused before it could be a notice
}

// The first record with an id keeps it, and later ones take the first free suffix counting from
// -2.
TEST(SubscriptionBody, DuplicateIds) {
  const std::string x = trojan("203.0.113.5", 443, "X");
  auto parsed = parse_subscription_body(x + "\n" + x + "\n" + x);
  ASSERT_EQ(parsed.nodes.size(), 3u);
  const std::string id = parsed.nodes[0].id;
  EXPECT_EQ(parsed.nodes[1].id, id + "-2");
  EXPECT_EQ(parsed.nodes[2].id, id + "-3");

  struct Case {
    std::string_view name;
    std::vector<std::string> ids, expected;
  };
  // Traced for X, X, X-2, X: the second X becomes X-2, so the written X-2 is now a repeat itself
  // and becomes X-2-2, and the last X moves on to X-3.
  const Case cases[] = {
      // the candidate X-2 is taken, so the counter moves on
      {"suffix already used", {"X-2", "X", "X"}, {"X-2", "X", "X-3"}},
      {"suffixed id repeated later", {"X", "X", "X-2", "X"}, {"X", "X-2", "X-2-2", "X-3"}},
      {"two ids interleaved", {"X", "Y", "X", "Y", "X"}, {"X", "Y", "X-2", "Y-2", "X-3"}},
      // ids held outside the record's own bytes, renamed ones too
      {"long ids",
       {"an id longer than short texts", "an id longer than short texts", "an id longer than short texts-2",
        "an id longer than short texts"},
       {"an id longer than short texts", "an id longer than short texts-2", "an id longer than short texts-2-2",
        "an id longer than short texts-3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Node> nodes(c.ids.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) nodes[i].id = c.ids[i];
    subscription::assign_unique_ids(nodes);
    std::vector<std::string> ids;
    for (const Node& n : nodes) ids.push_back(n.id);
    EXPECT_EQ(ids, c.expected);
  }
}

// Packs three bytes into 24 bits and emits four groups of six, high bits first, with = for missing
// bytes. The single byte A is 0x41, so v is 0x410000, the first two groups are both 16, and the
// text is QQ==.
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The unsigned cast matters for bytes from 0x80 up: where char is signed, they would spread
    // their sign over the upper bits and spoil the index.
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    // v has at most 24 bits, so this index stays below 64 without a mask.
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// What a body gives, in one text for comparing.
std::string outcome(const subscription::ParsedSubscription& p) {
  std::string out;
  for (const Node& n : p.nodes) out += n.id + " " + n.name + " " + n.section.value_or("-") + "\n";
  for (const Skipped& s : p.skipped) out += "skipped " + s.name + " " + s.code + "\n";
  for (const std::string& n : p.notices) out += "notice " + n + "\n";
  return out;
}

// White space is trimmed by whole characters from the body and from each line, also after base64
// is decoded. The letter é ends in byte A9, which is also the last byte of the paragraph separator
// U+2029, so trimming byte by byte could cut it in half.
TEST(SubscriptionBody, UnicodeWhiteSpaceAroundLinesAndBody) {
  struct Case {
    std::string_view name;
    std::string body;
    std::vector<std::string> names;
  };
  const std::string a = trojan("203.0.113.5", 443, "A");
  const std::string b = trojan("203.0.113.6", 443, "B");
  const Case cases[] = {
      {"no-break and ideographic spaces", "\u00a0" + a + "\u3000\r\n\u2028" + b + "\u00a0", {"A", "B"}},
      {"next line after a link", a + "\u0085\n" + b, {"A", "B"}},
      {"white space only lines", a + "\n\u3000\u00a0 \t\n" + b, {"A", "B"}},
      {"a name ending in a multi-byte letter", trojan("203.0.113.5", 443, "%C3%A9") + "\u3000", {"é"}},
      {"base64 body wrapped in Unicode space", "\u3000" + base64(a + "\r\n" + b) + "\u00a0\n", {"A", "B"}},
      {"base64 of lines with Unicode space", base64("\u3000" + a + "\u00a0\n" + b), {"A", "B"}},
      {"byte-order mark then space", "\xEF\xBB\xBF\u3000" + a, {"A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(names(parse_subscription_body(c.body).nodes), c.names);
  }
}

TEST(SubscriptionBody, InvalidUtf8InBase64BodyIsRepaired) {
  // The decoded bytes hold a stray byte in the name: it reads as U+FFFD, as the repair gives it.
  const auto parsed = parse_subscription_body(base64(trojan("203.0.113.5", 443, "A") + "\xFF\n"));
  ASSERT_EQ(parsed.nodes.size(), 1u);
  EXPECT_EQ(parsed.nodes[0].name, "A\uFFFD");
}

// Handing the text over gives what reading it from a view gives, for every kind of body and
// for a body long enough that the part already read is handed back while the rest is parsed.
TEST(SubscriptionBody, TextHandedOverGivesTheSameServers) {
  std::string many;
  // Headers, stray lines and placeholders recur at different periods, 500, 301 and 997, so they
  // fall at varied places among the servers. A header comes after server i, which leaves server 0
  // without a section.
  for (int i = 0; i < 6000; ++i) {
    many += trojan(fmt::format("203.0.{}.{}", i / 200, i % 200 + 1), 443, fmt::format("Node%20{}", i % 700)) + "\r\n";
    if (i % 500 == 0) many += trojan("203.0.113.1", 443, "%F0%9F%91%87%20Part%20%F0%9F%91%87") + "\n";
    if (i % 301 == 0) many += "not a link\n# comment\n\n";
    if (i % 997 == 0) many += trojan("0.0.0.0", 443, "Renew") + "\n";
  }
  ASSERT_GT(many.size(), 200'000u);
  const std::string bodies[] = {
      many,
      base64(many),
      "  \xEF\xBB\xBF" + many + "\u3000",
      "\n" + base64(many) + "\n",
      "[" + kConfig + "," + kConfig + "]",
      "not base64 at all!",
      "",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 40));
    // Computed from a text that stays untouched; the in-place call then gets its own copy to
    // consume.
    const std::string expected = outcome(parse_subscription_body(body));
    EXPECT_EQ(outcome(subscription::parse_subscription_body_in_place(std::string(body))), expected);
  }
  const auto parsed = parse_subscription_body(many);
  // Headers and placeholders add no servers. Notices fall at rounds 0, 997 and so on up to 5982,
  // which makes 7, and stray lines at 0, 301 and so on up to 5719, which makes 20.
  EXPECT_EQ(parsed.nodes.size(), 6000u);
  EXPECT_EQ(parsed.nodes.back().section, "Part");
  EXPECT_EQ(parsed.notices.size(), 7u);  // every 997th
  EXPECT_EQ(parsed.skipped.size(), 20u);  // every 301st
}

}  // namespace
