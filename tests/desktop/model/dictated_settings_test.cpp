/*
 * Tests how values sent with a subscription download are carried over into the user's settings.
 * The metadata of the previous and the current download are compared, values that are new or
 * different are written into the settings in place, and the returned bool tells whether the
 * settings changed. Routing profiles take two ways in: a link inside the metadata, whose rules are
 * merged with the user's, and a direct import, which replaces them. The last test makes the direct
 * import through the program's own services.
 */
#include "desktop/model/dictated_settings.hpp"

#include <gtest/gtest.h>

#include <string>

#include "desktop/commands/builtin_commands.hpp"
#include "platform/shell/shell.hpp"

namespace {

using settings::PingMode;
using settings::PingType;
using settings::RoutingMode;

// Encodes with the standard alphabet and padding, so that link payloads can be written as readable
// JSON. Three bytes become four characters; a single byte left over gives two characters and "==",
// two bytes give three and "=". For "a", 97 is shifted left by 16, the top six bits give 24 (Y)
// and the next six give 16 (Q), so the result is "YQ==".
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Adding to i instead of subtracting from size() matters: the size is unsigned, and size() - 2
  // would wrap round for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // Where char is signed, a byte above 127 would be negative without the cast, and its sign bits
    // would overwrite the neighbouring bytes of the group.
    const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (i + 1 == in.size()) {
    const unsigned v = (unsigned char)in[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    for (int s = 18; s >= 6; s -= 6) out += kAlphabet[(v >> s) & 63];
    out += "=";
  }
  return out;
}

// The form decides whether a link takes effect on download: in the cases below "add" never does,
// and "onadd" can.
std::string routing_link(std::string_view form, std::string_view json) {
  return "happ://routing/" + std::string(form) + "/" + base64(json);
}

// happRouting stays unset, so the routing mode here comes from the plain routing value alone.
SubscriptionMeta dictating_all() {
  SubscriptionMeta m;
  m.tarvel.routing = "smart";
  m.tarvel.pingType = "icmp";
  m.pingMode = "keepalive";
  m.tarvel.dnsRemote = "https://9.9.9.9/dns-query";
  m.tarvel.dnsDirect = "8.8.8.8";
  return m;
}

TEST(ChangedHeaderValue, OnlyANewOrDifferentValueComesBack) {
  using Prev = std::optional<std::optional<std::string>>;
  // Prev has two layers. An empty outer optional means there was no previous download; a filled
  // outer one with an empty inner one means a download that lacked the value. Either way a value
  // that arrives now counts as new.
  struct Case {
    std::string_view name;
    Prev previous;
    std::optional<std::string> next;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"first download", std::nullopt, "a", "a"},
      {"previous without the value", Prev(std::optional<std::string>()), "a", "a"},
      {"same value", Prev("a"), "a", std::nullopt},
      {"changed value", Prev("a"), "b", "b"},
      {"compared as bytes", Prev("Smart"), "smart", "smart"},
      // A value that disappears never resets the setting.
      {"value gone", Prev("a"), std::nullopt, std::nullopt},
      {"never sent", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dictated_settings::changed_header_value(c.previous, c.next), c.expected);
  }
}

TEST(DictatedSettings, FirstDownloadAppliesAllAndASecondWithTheSameValuesNone) {
  settings::Settings s;
  const SubscriptionMeta meta = dictating_all();
  // Without a previous download every value present counts as new.
  EXPECT_TRUE(dictated_settings::apply_dictated_settings(std::nullopt, meta, s));
  EXPECT_EQ(s.route.mode, RoutingMode::smart);
  EXPECT_EQ(s.ping.kind, PingType::icmp);
  EXPECT_EQ(s.ping.proxyMode, PingMode::keepalive);
  EXPECT_EQ(s.dns.remote, "https://9.9.9.9/dns-query");
  EXPECT_EQ(s.dns.direct, "8.8.8.8");

  // The user changes everything by hand; the same headers again leave the hand-made values.
  s.route.mode = RoutingMode::games;
  s.ping.kind = PingType::tcp;
  s.ping.proxyMode = PingMode::double_;
  s.dns.remote = "1.1.1.1";
  s.dns.direct = "77.88.8.8";
  const settings::Settings by_hand = s;
  // The same metadata stands for both downloads. Values are compared between downloads and not
  // with the settings, so the hand-made differences do not bring the provider's values back.
  EXPECT_FALSE(dictated_settings::apply_dictated_settings(meta, meta, s));
  EXPECT_EQ(s, by_hand);
}

TEST(DictatedSettings, AChangedValueSwitchesOnceAndAVanishedOneStays) {
  settings::Settings s;
  SubscriptionMeta smart;
  smart.tarvel.routing = "smart";
  SubscriptionMeta global;
  global.tarvel.routing = "global";
  ASSERT_TRUE(dictated_settings::apply_dictated_settings(std::nullopt, smart, s));
  EXPECT_TRUE(dictated_settings::apply_dictated_settings(smart, global, s));
  EXPECT_EQ(s.route.mode, RoutingMode::global);
  s.route.mode = RoutingMode::panel;
  // Empty metadata makes the value go from "global" to absent. That is no change to apply, so the
  // mode chosen by hand survives.
  EXPECT_FALSE(dictated_settings::apply_dictated_settings(global, SubscriptionMeta{}, s));
  EXPECT_EQ(s.route.mode, RoutingMode::panel);
}

TEST(DictatedSettings, UnreadableEnumerationNamesChangeNothing) {
  struct Case {
    std::string_view name;
    std::optional<std::string> routing;
    std::optional<std::string> ping_type;
    std::optional<std::string> ping_mode;
  };
  // With no previous download each text passes as new and gets as far as being read as an
  // enumeration name. Names are matched with their case, and one that cannot be read leaves its
  // setting as it was.
  const Case cases[] = {
      {"capitalised routing", "Global", std::nullopt, std::nullopt},
      {"unknown routing", "fastest", std::nullopt, std::nullopt},
      {"capitalised ping type", std::nullopt, "ICMP", std::nullopt},
      {"unknown ping mode", std::nullopt, std::nullopt, "turbo"},
      {"empty texts", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings::Settings s;
    SubscriptionMeta m;
    m.tarvel.routing = c.routing;
    m.tarvel.pingType = c.ping_type;
    m.pingMode = c.ping_mode;
    EXPECT_FALSE(dictated_settings::apply_dictated_settings(std::nullopt, m, s));
    EXPECT_EQ(s, settings::Settings{});
  }
}

TEST(DictatedSettings, FalseWhenTheChangedValuesEqualTheSettings) {
  settings::Settings s;
  // Both values differ from the previous download, the mode going from smart to games and the DNS
  // text from absent to present, but the settings already hold them. The result therefore reports
  // a change in the settings, not in the headers.
  s.route.mode = RoutingMode::games;
  SubscriptionMeta before;
  before.tarvel.routing = "smart";
  SubscriptionMeta after;
  after.tarvel.routing = "games";
  after.tarvel.dnsDirect = s.dns.direct;
  EXPECT_FALSE(dictated_settings::apply_dictated_settings(before, after, s));
}

TEST(DictatedSettings, RoutingLinkFormsAndHistory) {
  // GlobalProxy is the text "false" rather than a JSON boolean, and it leads to the blocked_only
  // mode. The ext: rule is there to be left out of the import.
  const std::string payload =
      R"({"Name":"Prov","GlobalProxy":"false","ProxySites":["geosite:youtube","ext:custom.dat:x"],)"
      R"("DirectSites":["domain:bank.example"],"BlockSites":["geosite:category-ads-all"]})";
  settings::Settings user;
  // The mode starts as global so that the switch to blocked_only shows. One proxy rule is shared
  // with the payload, to prove that merging does not list it twice.
  user.route.mode = RoutingMode::global;
  user.route.customProxy = {"domain:mine.example", "geosite:youtube"};
  user.route.customDirect = {"domain:home.example"};

  // A previous download without a link, which is not the same as no previous download. For a
  // routing link the difference counts: the onadd form applies on the first download but not after
  // one that had no link, whereas changed_header_value() returns the value in both situations.
  SubscriptionMeta none;
  struct Case {
    std::string_view name;
    std::optional<SubscriptionMeta> previous;
    std::string link;
    bool applied;
  };
  SubscriptionMeta other_link;
  other_link.tarvel.happRouting = routing_link("onadd", R"({"Name":"Old"})");
  const Case cases[] = {
      {"add form", std::nullopt, routing_link("add", payload), false},
      {"off", std::nullopt, "happ://routing/off", false},
      {"not a link", std::nullopt, "https://a.example/", false},
      {"onadd, first download", std::nullopt, routing_link("onadd", payload), true},
      {"onadd, previous link differs", other_link, routing_link("onadd", payload), true},
      // A provider that starts sending a link on a key whose last download had none.
      {"onadd, previous download without link", none, routing_link("onadd", payload), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings::Settings s = user;
    SubscriptionMeta m;
    m.tarvel.happRouting = c.link;
    EXPECT_EQ(dictated_settings::apply_dictated_settings(c.previous, m, s), c.applied);
    // A link that does not apply must leave all settings untouched, not just the routing ones.
    if (!c.applied) {
      EXPECT_EQ(s, user);
      continue;
    }
    EXPECT_EQ(s.route.mode, RoutingMode::blocked_only);
    // Imported valid rules first, then the user's earlier rules not imported.
    EXPECT_EQ(s.route.customProxy, (std::vector<std::string>{"geosite:youtube", "domain:mine.example"}));
    EXPECT_EQ(s.route.customDirect, (std::vector<std::string>{"domain:bank.example", "domain:home.example"}));
    EXPECT_TRUE(s.route.blockAds);
  }
}

TEST(RoutingImport, ReplacesRulesAndReportsWhatItLeftOut) {
  // Each list mixes rules that are taken with rules that are not. The old custom rules must
  // disappear, since a direct import replaces the lists, unlike the merge done for a link.
  routing_import::RoutingProfile p;
  p.global_proxy = true;
  p.proxy = {"geosite:google", "ext:geo.dat:x"};
  p.direct = {"ext:other.dat:y", "domain:bank.example"};
  p.block = {"GEOSITE:CATEGORY-ADS", "domain:tracker.example"};
  settings::Settings s;
  s.route.customProxy = {"domain:old.example"};
  s.route.customDirect = {"domain:older.example"};
  const auto result = dictated_settings::apply_routing_import(p, s);
  EXPECT_EQ(s.route.mode, RoutingMode::global);
  EXPECT_EQ(s.route.customProxy, std::vector<std::string>{"geosite:google"});
  EXPECT_EQ(s.route.customDirect, std::vector<std::string>{"domain:bank.example"});
  EXPECT_TRUE(s.route.blockAds);
  // The two reports differ: dropped holds block rules that are not about advertising, as blocking
  // is reduced to one switch, while invalid holds proxy and direct rules that were refused, proxy
  // ones first.
  EXPECT_EQ(result.dropped, std::vector<std::string>{"domain:tracker.example"});
  EXPECT_EQ(result.invalid, (std::vector<std::string>{"ext:geo.dat:x", "ext:other.dat:y"}));
}

TEST(RoutingImport, AdvertisingRulesAndTheAdsSwitch) {
  struct Case {
    std::string_view name;
    std::vector<std::string> block;
    bool ads;
    std::vector<std::string> dropped;
  };
  // A block rule counts as advertising when it starts with geosite:category-ads, whatever its
  // case, so a longer name with that beginning counts too. A shorter text, or one with the prefix
  // further in, is reported as dropped.
  const Case cases[] = {
      {"capitals", {"GEOSITE:CATEGORY-ADS"}, true, {}},
      {"longer rule with the prefix", {"geosite:category-ads-all"}, true, {}},
      {"all shorter than the prefix", {"geosite:category", "ads"}, false, {"geosite:category", "ads"}},
      {"empty block list clears the switch", {}, false, {}},
      {"prefix elsewhere", {"domain:geosite:category-ads"}, false, {"domain:geosite:category-ads"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    routing_import::RoutingProfile p;
    p.block = c.block;
    settings::Settings s;
    // The switch starts on, so the cases that expect false prove that the import clears it and
    // does not merely leave it alone.
    s.route.blockAds = true;
    EXPECT_EQ(dictated_settings::apply_routing_import(p, s).dropped, c.dropped);
    EXPECT_EQ(s.route.blockAds, c.ads);
  }
}

TEST(RoutingImport, DnsTextsOnlyWhenTheReaderAcceptsThem) {
  struct Case {
    std::string_view name;
    std::optional<std::string> remote;
    std::optional<std::string> domestic;
    std::string expected_remote;
    std::string expected_direct;
  };
  const settings::DnsSettings d;
  // The two texts are judged separately and by different rules: an HTTPS server given by host name
  // is refused as the domestic one. A text that is missing or refused leaves the current setting,
  // here the default.
  const Case cases[] = {
      {"both given", "https://9.9.9.9/dns-query", "8.8.4.4", "https://9.9.9.9/dns-query", "8.8.4.4"},
      {"domestic as host name", std::nullopt, "https://dns.example/dns-query", d.remote, d.direct},
      {"remote refused", "tls://1.1.1.1", std::nullopt, d.remote, d.direct},
      {"none given", std::nullopt, std::nullopt, d.remote, d.direct},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    routing_import::RoutingProfile p;
    p.remote_dns = c.remote;
    p.domestic_dns = c.domestic;
    settings::Settings s;
    (void)dictated_settings::apply_routing_import(p, s);
    EXPECT_EQ(s.dns.remote, c.expected_remote);
    EXPECT_EQ(s.dns.direct, c.expected_direct);
  }
}

}  // namespace

namespace {

// One rule of each outcome (kept, dropped, invalid) shows that both the result and the changed
// settings come back through the service. The shell and the cell are declared before the services,
// so they are destroyed after them.
TEST(RoutingImport, TheProgramsRoutingPreviewRunsIt) {
  platform::Shell shell;
  const lib::AppHandleCell cell;
  const auto services = commands::program_system_services(shell, std::nullopt, {}, cell);
  routing_import::RoutingProfile p;
  p.global_proxy = false;
  p.proxy = {"ext:x.dat:y", "geosite:google"};
  p.block = {"domain:t.example", "geosite:category-ads"};
  settings::Settings s;
  const auto outcome = services->apply_routing_import(p, s);
  EXPECT_EQ(outcome.dropped, std::vector<std::string>{"domain:t.example"});
  EXPECT_EQ(outcome.invalid, std::vector<std::string>{"ext:x.dat:y"});
  EXPECT_EQ(s.route.mode, settings::RoutingMode::blocked_only);
  EXPECT_EQ(s.route.customProxy, std::vector<std::string>{"geosite:google"});
}

}  // namespace
