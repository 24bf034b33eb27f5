/*
 * Pins the default settings, their JSON form and the names of their enumerations. The defaults are
 * compared as a whole tree with a literal, and then the dumped text is checked for key order,
 * which the tree comparison leaves open. Other tests change single members and look at the values
 * that come out, check that a clone shares no storage with its source, and fix the positions of
 * some enumeration names.
 */
#include "desktop/settings.hpp"

#include <gtest/gtest.h>

using settings::Settings;

namespace {

// The defaults as the settings table gives them, members in declaration order.
constexpr std::string_view kDefaultCompact =
    R"({"subscriptionUrl":null,"selected":null,"favorites":[],"mode":"tun",)"
    R"("route":{"mode":"panel","blockAds":false,"customDirect":[],"customProxy":[],"callsViaVpn":true},)"
    R"("split":"off","splitApps":[],"socksPort":10808,"httpPort":10809,"allowLan":false,"lanPassword":null,)"
    R"("autoConnect":false,"startMinimized":false,"closeToTray":true,"language":"","theme":"night",)"
    R"("accent":"q58","accentColor":null,"sidebarCompact":false,"sidebarWidth":340,)"
    R"("dns":{"remote":"https://1.1.1.1/dns-query","direct":"77.88.8.8","autoSwitch":true,"custom":[]},)"
    R"("ping":{"kind":"tcp","proxyMode":"default","url":"http://www.example.com/generate_204","timeoutMs":5000},)"
    R"("subscription":{"autoUpdate":true,"intervalHours":null,"timeoutSecs":30,"updateOnStart":false,)"
    R"("pingOnStart":true,"tlsVersion":"auto","httpVersion":"auto"},"core":"xray","ipMode":"ipv4",)"
    R"("notifications":{"connected":false,"disconnected":false,"dropped":true,"subscription":false,)"
    R"("expiry":true,"update":true},"useService":true,"tunMtu":null,"killSwitch":false,)"
    R"("strictKillSwitch":false,"killSwitchExceptions":[],"graphics":"default",)"
    R"("locations":{"sort":"default","groupByCountry":false,"hideUnavailable":false,"hideMultiplied":false,)"
    R"("transports":[]},"advanced":false,"fragment":{"fromSubscription":true,"custom":[]},)"
    R"("soundEffects":true,"gameMode":true,"hideIp":false})";

}  // namespace

TEST(SettingsDefaults, PingUrlHasTheFixedShape) {
  const std::string url = Settings{}.ping.url;
  // The scheme takes 7 characters and the path 13, which leaves 15 for the host.
  EXPECT_EQ(url.size(), 35u);
  EXPECT_TRUE(url.starts_with("http://"));
  EXPECT_TRUE(url.ends_with("/generate_204"));
}

TEST(SettingsValueForm, DefaultsAsOneTreeWithKeysInByteOrder) {
  const json::Value value = settings::settings_to_json_value(settings::default_settings());
  // The literal lists members in declaration order while the dump below is in byte order, so the
  // two are compared as trees and not as text.
  EXPECT_EQ(value, json::Value::parse(kDefaultCompact));  // every default pinned here
  ASSERT_EQ(value.size(), 38u);
  const std::string text = value.dump();
  EXPECT_TRUE(text.starts_with(R"({"accent":"q58","accentColor":null,"advanced":false,"allowLan":false,)"));
  EXPECT_TRUE(text.ends_with(R"("tunMtu":null,"useService":true})"));
  // Byte order puts capitals before small letters: after the shared "lan", P sorts ahead of g.
  EXPECT_LT(text.find("\"lanPassword\""), text.find("\"language\""));
  // Nested objects are ordered the same way, so mode moves from first in the literal to last here.
  EXPECT_NE(text.find(R"("route":{"blockAds":false,"callsViaVpn":true,"customDirect":[],"customProxy":[],"mode":"panel"})"),
            std::string::npos);
}

TEST(SettingsValueForm, ValuesAndEnumerationNames) {
  Settings s;
  s.subscriptionUrl = "https://provider.example/sub?token=1";
  s.lanPassword = "пароль";
  s.tunMtu = 1400;
  s.subscription.intervalHours = 12;
  // The repeated hamachi is deliberate input: the list must come out with its order and duplicates
  // intact, not as a set.
  s.killSwitchExceptions = {settings::LanVpnKind::hamachi, settings::LanVpnKind::radmin,
                            settings::LanVpnKind::hamachi};
  s.core = settings::EngineKind::sing_box;
  s.graphics = settings::GraphicsBackend::d3d9;
  // The trailing underscore is there because double is a C++ keyword; the written name is plain
  // "double".
  s.ping.proxyMode = settings::PingMode::double_;
  s.subscription.tlsVersion = settings::TlsVersion::tls13;
  s.route.mode = settings::RoutingMode::games_media;
  const json::Value v = settings::settings_to_json_value(s);
  EXPECT_EQ(v["subscriptionUrl"], "https://provider.example/sub?token=1");
  EXPECT_EQ(v["lanPassword"], "пароль");
  EXPECT_EQ(v["tunMtu"], 1400);
  EXPECT_EQ(v["subscription"]["intervalHours"], 12);
  EXPECT_EQ(v["killSwitchExceptions"], json::Value({"hamachi", "radmin", "hamachi"}));
  EXPECT_EQ(v["core"], "sing_box");
  EXPECT_EQ(v["graphics"], "d3d9");
  EXPECT_EQ(v["ping"]["proxyMode"], "double");
  EXPECT_EQ(v["subscription"]["tlsVersion"], "tls13");
  EXPECT_EQ(v["route"]["mode"], "games_media");
}

TEST(SettingsRecord, CloneIsDeepAndEqual) {
  Settings s;
  s.favorites = {"a"};
  Settings copy = settings::clone_settings(s);
  EXPECT_EQ(copy, s);
  // Changing an element of the copy would show up in the source if the two shared the list.
  copy.favorites[0] = "b";
  EXPECT_EQ(s.favorites[0], "a");
}

TEST(SettingsEnumerations, NamesInTableOrder) {
  EXPECT_EQ(settings::enum_name(settings::PingMode::default_), "default");
  EXPECT_EQ(settings::enum_name(settings::GraphicsBackend::cpu), "cpu");
  EXPECT_EQ(settings::enum_names<settings::RoutingMode>().size(), 6u);
  // Ties the numeric value to the order of declaration, so inserting an enumerator before this one
  // fails here.
  EXPECT_EQ(static_cast<int>(settings::RoutingMode::blocked_only), 3);
  EXPECT_EQ(settings::enum_names<settings::LanVpnKind>()[3], "tailscale");
}
