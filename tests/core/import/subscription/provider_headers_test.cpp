/*
 * Checks how subscription response headers become a `SubscriptionMeta` with its nested `tarvel`
 * part, and how a routing link is chosen from headers or body. Most tests send a single header
 * through `parse` and compare one field; an empty optional means the value was absent or refused.
 * The remaining tests cover lookup by name, a boolean header check, and `find_routing_link`, which
 * works on the raw headers and body and not on the parsed result.
 */
#include "core/import/subscription/provider_headers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/base64.hpp"

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using provider_headers::find_routing_link;
using provider_headers::parse_subscription_headers;

// The by-value parameter gives a braced list a concrete type, and the list lives until the call
// returns.
SubscriptionMeta parse(Headers headers) { return parse_subscription_headers(headers); }

constexpr std::string_view kOnAdd = "happ://routing/onadd/eyJOYW1lIjoiTXkifQ==";
constexpr std::string_view kOff = "happ://routing/off";

TEST(ProviderHeaders, UserInfo) {
  struct Case {
    std::string_view name;
    std::string value;
    std::optional<std::uint64_t> upload, download, total;
    std::optional<std::int64_t> expire;
  };
  // Empty braces are fields that must stay unset. Each key stands alone, so a bad `total` leaves
  // `upload` intact, but a later repeat replaces the earlier value even when it is invalid.
  // "expire==5" splits at the first `=` and leaves "=5", which is not a number.
  // 18446744073709551616 is 2^64, one past the unsigned range, and is dropped instead of wrapping
  // to 0.
  const Case cases[] = {
      {"all four", "upload=1; download=2; total=10; expire=1700000000", 1, 2, 10, 1700000000},
      {"expire -1", "expire=-1", {}, {}, {}, -1},
      {"total not a number", "upload=1; total=abc", 1, {}, {}, {}},
      {"keys are case-sensitive", "Upload=5; download=3", {}, 3, {}, {}},
      {"piece without '=' skipped", "upload; download=4", {}, 4, {}, {}},
      {"unknown keys ignored", "foo=1;upload=+7", 7, {}, {}, {}},
      {"repeated key overwrites", "total=5; total=6", {}, {}, 6, {}},
      {"invalid repeat clears", "total=5; total=x", {}, {}, {}, {}},
      {"negative unsigned", "upload=-1", {}, {}, {}, {}},
      {"overflow", "download=18446744073709551616", {}, {}, {}, {}},
      {"largest unsigned", "download=18446744073709551615", {}, 18446744073709551615ull, {}, {}},
      {"first '=' splits", "expire==5", {}, {}, {}, {}},
      {"spaces trimmed", "  total =  9 ;", {}, {}, 9, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SubscriptionMeta meta = parse({{"Subscription-Userinfo", c.value}});
    EXPECT_EQ(meta.upload, c.upload);
    EXPECT_EQ(meta.download, c.download);
    EXPECT_EQ(meta.total, c.total);
    EXPECT_EQ(meta.expire, c.expire);
  }
}

TEST(ProviderHeaders, TextsAndBase64Form) {
  const std::string title = "Мой сервис";
  struct Case {
    std::string_view name;
    std::string value;
    std::optional<std::string> title;
  };
  // Text outside printable ASCII is refused when sent raw and has to come in the base64 form. A
  // payload that cannot be decoded gives no title, not the raw text. The prefix must be
  // lower-case; otherwise the whole value, prefix included, is taken as an ordinary title.
  const Case cases[] = {
      {"base64 of a Cyrillic title", "base64:" + test_support::base64(title), title},
      {"url-safe, unpadded", "base64:" + std::string("0JzQvtC5INGB0LXRgNCy0LjRgQ"), title},
      {"undecodable payload", "base64:!!!", std::nullopt},
      {"raw Cyrillic is not printable", title, std::nullopt},
      {"trimmed", "  Plain \t", "Plain"},
      {"blank", "   ", std::nullopt},
      {"prefix is case-sensitive", "BASE64:QQ==", "BASE64:QQ=="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse({{"profile-title", c.value}}).title, c.title);
  }
}

TEST(ProviderHeaders, Mirrors) {
  struct Case {
    std::string_view name;
    std::string value;
    std::vector<std::string> mirrors;
  };
  const Case cases[] = {
      {"scheme, slash, port, no dot", "https://M1.Example/, m2.example:8443, nodot", {"m1.example", "m2.example:8443"}},
      {"seven valid keep five",
       "a.example b.example c.example d.example e.example f.example g.example",
       {"a.example", "b.example", "c.example", "d.example", "e.example"}},
      {"invalid ones do not count", "x, y, a.example,,b.example", {"a.example", "b.example"}},
      {"repeated scheme", "https://https://a.example//", {"a.example"}},
      {"other scheme refused", "http://a.example", {}},
      {"port too large", "a.example:65536", {}},
      {"path refused", "a.example/sub", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse({{"tarvel-mirrors", c.value}}).tarvel.mirrors, c.mirrors);
  }
}

TEST(ProviderHeaders, EnumeratedValues) {
  struct Case {
    std::string_view name;
    std::string header;
    std::string value;
    // Each row sets exactly one of these two member pointers, depending on whether the field sits
    // in `SubscriptionMeta` itself or in its `tarvel` part. The other must be null, since null is
    // what selects the branch below.
    std::optional<std::string> SubscriptionMeta::* meta_field;
    std::optional<std::string> TarvelHeaders::* tarvel_field;
    std::optional<std::string> expected;
  };
  // Accepted words are trimmed and stored in lower case, so code that reads them can compare
  // exactly. A word outside the known set leaves the field empty instead of passing through.
  const Case cases[] = {
      {"ping mode lower-cased", "proxy-ping-mode", "KeepAlive", &SubscriptionMeta::pingMode, nullptr, "keepalive"},
      {"ping mode unknown", "proxy-ping-mode", "triple", &SubscriptionMeta::pingMode, nullptr, std::nullopt},
      {"routing kept lower", "tarvel-routing", " Blocked_Only ", nullptr, &TarvelHeaders::routing, "blocked_only"},
      {"routing unknown", "tarvel-routing", "everything", nullptr, &TarvelHeaders::routing, std::nullopt},
      {"ping type", "tarvel-ping-type", "PROXY_HEAD", nullptr, &TarvelHeaders::pingType, "proxy_head"},
      {"announce level", "tarvel-announce-level", "Critical", nullptr, &TarvelHeaders::announceLevel, "critical"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SubscriptionMeta meta = parse({{c.header, c.value}});
    // `.` binds tighter than `.*`, so the second branch applies the pointer to `meta.tarvel`. A
    // row with both pointers null would dereference a null member pointer, which is undefined.
    EXPECT_EQ(c.meta_field ? meta.*c.meta_field : meta.tarvel.*c.tarvel_field, c.expected);
  }
}

TEST(ProviderHeaders, LimitedValues) {
  const std::string https4096 = "https://a.example/" + std::string(4096 - 18, 'x');
  const std::string longRecommended(70, 'r');
  // 70 letters of two bytes make 140 bytes; the expected cut to 64 characters is therefore the
  // first 128 bytes.
  const std::string cyrillic70 = [] {
    std::string s;
    for (int i = 0; i < 70; ++i) s += "ж";
    return s;
  }();
  struct Case {
    std::string_view name;
    std::string header;
    std::string value;
    std::optional<std::string> TarvelHeaders::* field;
    std::optional<std::string> expected;
  };
  // Two policies meet here: versions and URLs that are too long are dropped whole, since a
  // shortened one would mean something else, while free texts are cut to 64 characters. The
  // fragment row starts with a blank and still expects 64 letters, so trimming comes before
  // cutting; the other order would leave 63. The fallback URL keeps its case as sent, but the new
  // domain is reduced to a lower-case host.
  const Case cases[] = {
      {"version", "tarvel-latest-version", "1.2.30", &TarvelHeaders::latestVersion, "1.2.30"},
      {"version with a letter", "tarvel-latest-version", "v1.2", &TarvelHeaders::latestVersion, std::nullopt},
      {"version of 32 bytes", "tarvel-latest-version", std::string(32, '1'), &TarvelHeaders::latestVersion,
       std::string(32, '1')},
      {"version of 33 bytes", "tarvel-latest-version", std::string(33, '1'), &TarvelHeaders::latestVersion,
       std::nullopt},
      {"new-url of 4096 bytes", "new-url", https4096, &TarvelHeaders::newUrl, https4096},
      {"new-url of 4097 bytes", "new-url", https4096 + "y", &TarvelHeaders::newUrl, std::nullopt},
      {"fallback over http", "fallback-url", "http://a.example/s", &TarvelHeaders::fallbackUrl, std::nullopt},
      {"fallback with a blank inside", "fallback-url", "https://a.example/ s", &TarvelHeaders::fallbackUrl,
       std::nullopt},
      {"fallback trimmed", "fallback-url", " HTTPS://a.example/s ", &TarvelHeaders::fallbackUrl, "HTTPS://a.example/s"},
      {"manifest has no length limit", "tarvel-update-manifest", https4096 + "yyyy", &TarvelHeaders::updateManifest,
       https4096 + "yyyy"},
      {"recommended cut to 64", "tarvel-recommended", longRecommended, &TarvelHeaders::recommended,
       std::string(64, 'r')},
      // Characters, not bytes: 64 letters of two bytes each.
      {"recommended counts characters", "tarvel-recommended", "base64:" + test_support::base64(cyrillic70),
       &TarvelHeaders::recommended, cyrillic70.substr(0, 128)},
      {"fragment params cut", "tarvel-fragment-params", " " + longRecommended, &TarvelHeaders::fragmentParams,
       std::string(64, 'r')},
      {"renew link", "tarvel-renew-url", "tg://resolve?domain=x", &TarvelHeaders::renewUrl, "tg://resolve?domain=x"},
      {"renew not a link", "tarvel-renew-url", "ftp://x", &TarvelHeaders::renewUrl, std::nullopt},
      {"new domain", "new-domain", "https://New.Example/", &TarvelHeaders::newDomain, "new.example"},
      {"new domain without dot", "new-domain", "localhost", &TarvelHeaders::newDomain, std::nullopt},
      {"remote dns", "tarvel-dns-remote", "https://dns.example/dns-query", &TarvelHeaders::dnsRemote,
       "https://dns.example/dns-query"},
      {"direct dns needs an address", "tarvel-dns-direct", "dns.example", &TarvelHeaders::dnsDirect, std::nullopt},
      {"direct dns address", "tarvel-dns-direct", "198.51.100.53", &TarvelHeaders::dnsDirect, "198.51.100.53"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse({{c.header, c.value}}).tarvel.*c.field, c.expected);
  }
}

TEST(ProviderHeaders, NumbersProviderAndLinks) {
  // All headers are sent together to show that they are read independently: the refused web page
  // link leaves its neighbours untouched. The refill date is signed and accepts -3, whereas the
  // update interval refuses a negative number below.
  const SubscriptionMeta meta = parse({
      {"profile-update-interval", " +12 "},
      {"subscription-refill-date", "-3"},
      {"providerid", std::string(64, 'p')},
      {"support-url", " https://t.example/help "},
      {"profile-web-page-url", "javascript:alert(1)"},
      {"announce", "base64:" + test_support::base64("Привет")},
  });
  EXPECT_EQ(meta.updateIntervalHours, 12u);
  EXPECT_EQ(meta.refillDate, -3);
  EXPECT_EQ(meta.providerId, std::string(64, 'p'));
  EXPECT_EQ(meta.supportUrl, "https://t.example/help");
  EXPECT_EQ(meta.webPageUrl, std::nullopt);
  EXPECT_EQ(meta.announce, "Привет");

  // 4294967296 is 2^32, one more than an unsigned 32-bit integer holds; a narrowing conversion
  // would turn it into 0 hours.
  EXPECT_EQ(parse({{"profile-update-interval", "4294967296"}}).updateIntervalHours, std::nullopt);
  EXPECT_EQ(parse({{"profile-update-interval", "-1"}}).updateIntervalHours, std::nullopt);
  // One byte over the limit drops the whole identifier. Cutting it, as is done with free texts,
  // could make two different identifiers equal.
  EXPECT_EQ(parse({{"providerid", std::string(65, 'p')}}).providerId, std::nullopt);
  EXPECT_EQ(parse({{"providerid", "  "}}).providerId, std::nullopt);
}

TEST(ProviderHeaders, FragmentListKeepsTwoHundred) {
  std::string value;
  // 205 entries go in, five above the limit, each ending in a comma and a blank.
  for (int i = 0; i < 205; ++i) value += "d" + std::to_string(i) + ".example, ";
  const auto fragment = parse({{"tarvel-fragment", value}}).tarvel.fragment;
  // The first 200 are kept in order, d0 to d199. The size check is fatal because `front` and
  // `back` are undefined on an empty vector.
  ASSERT_EQ(fragment.size(), 200u);
  EXPECT_EQ(fragment.front(), "d0.example");
  EXPECT_EQ(fragment.back(), "d199.example");
}

TEST(ProviderHeaders, NamesIgnoreCaseAndTheFirstCounts) {
  // The two names differ only in case and count as the same header, so the second value is ignored
  // and does not overwrite the first.
  const SubscriptionMeta meta = parse({{"PROFILE-TITLE", "One"}, {"profile-title", "Two"}});
  EXPECT_EQ(meta.title, "One");
  // An unprintable first value hides a later good one, as a header that is not text at all.
  EXPECT_EQ(parse({{"profile-title", "a\x01"}, {"profile-title", "b"}}).title, std::nullopt);
  EXPECT_EQ(parse({}), SubscriptionMeta{});
  // The `tarvel-routing` header must not spill over into the separate `happRouting` field.
  EXPECT_EQ(parse({{"tarvel-routing", "smart"}}).tarvel.happRouting, std::nullopt);
}

TEST(ProviderHeaders, HeaderIsTrue) {
  struct Case {
    std::string_view name;
    std::optional<std::string> value;
    bool expected;
  };
  // After trimming, only the word "true" in any case counts; "1" and "yes" do not. The trailing
  // \x7f is a control character and not a blank, so it is not trimmed away and the value is
  // refused.
  const Case cases[] = {
      {"absent", std::nullopt, false}, {"TRUE", "TRUE", true},
      {"padded", " true\t", true},     {"1", "1", false},
      {"yes", "yes", false},           {"unprintable", "true\x7f", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h;
    // The absent row sends no header at all, which is a different case from an empty value. The
    // name is sent in mixed case and looked up in lower case, so the lookup must ignore case.
    if (c.value) h.emplace_back("X-Hwid-Limit", *c.value);
    EXPECT_EQ(provider_headers::header_is_true(h, "x-hwid-limit"), c.expected);
  }
}

TEST(ProviderHeaders, RoutingLinkSearch) {
  // The link sits on the second line with blanks on both sides, so finding it takes a line-by-line
  // search and trimming.
  const std::string body_with_line = "vless://x\n  " + std::string(kOff) + "  \nmore";
  struct Case {
    std::string_view name;
    Headers headers;
    std::string body;
    std::optional<std::string> expected;
  };
  // The header carries `kOnAdd` and the plain body `kOff`, so the result shows which source won. A
  // `routing-enable` of 0 is decisive and blocks both sources; otherwise the header is tried
  // first, and one that is no link at all gives way to the body. A body in base64 is searched
  // after decoding. Having the right prefix is not enough: a link whose payload cannot be read is
  // not returned.
  const Case cases[] = {
      {"header first", {{"routing", " " + std::string(kOnAdd) + " "}}, body_with_line, std::string(kOnAdd)},
      {"header prefix in any case kept as sent", {{"routing", "HAPP://ROUTING/off"}}, "", "HAPP://ROUTING/off"},
      {"routing-enable 0 suppresses the header",
       {{"routing-enable", " 0 "}, {"routing", std::string(kOnAdd)}},
       "",
       std::nullopt},
      {"routing-enable 0 suppresses the body", {{"routing-enable", "0"}}, body_with_line, std::nullopt},
      {"routing-enable 1 does not", {{"routing-enable", "1"}}, body_with_line, std::string(kOff)},
      {"body line", {}, body_with_line, std::string(kOff)},
      {"header not a link falls to the body", {{"routing", "smart"}}, body_with_line, std::string(kOff)},
      {"base64 body", {}, test_support::base64("vless://x\n" + std::string(kOnAdd) + "\n"), std::string(kOnAdd)},
      {"unreadable link dropped", {{"routing", "happ://routing/add/!!"}}, "", std::nullopt},
      {"none", {}, "vless://x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_routing_link(c.headers, c.body), c.expected);
  }
}

TEST(ProviderHeaders, RoutingLinkOverTheLimitIsDropped) {
  // "off" followed by slashes still reads as a link; length alone decides here.
  const std::string at_limit = std::string(kOff) + std::string(provider_headers::kMaxRoutingLink - kOff.size(), '/');
  // Exactly `kMaxRoutingLink` characters are still accepted, so the limit is inclusive; the single
  // slash added below is what tips the link over.
  const Headers h{{"routing", at_limit}};
  EXPECT_EQ(find_routing_link(h, ""), at_limit);
  const Headers over{{"routing", at_limit + "/"}};
  EXPECT_EQ(find_routing_link(over, ""), std::nullopt);
}

}  // namespace
