/*
 * Pins down the settings record: its defaults, its two JSON forms, its enumeration names, and what
 * the reader accepts or refuses. kDefaultCompact is the reference for the defaults in both forms:
 * byte for byte in the compact text and by value in the tree. The reading tests go through
 * read_text, from text to tree to Settings, and compare the outcome with adjusted defaults or with
 * an exact error message. The last tests hold the readers in profiles and the matching
 * enumerations in options to the same names.
 */
#include "desktop/model/settings.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "desktop/model/profiles.hpp"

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
    R"("ping":{"kind":"tcp","proxyMode":"default","url":"http://www.gstatic.com/generate_204","timeoutMs":5000},)"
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
  // 7 characters of scheme, 15 of host and 13 of path make 35.
  EXPECT_EQ(url.size(), 35u);
  EXPECT_TRUE(url.starts_with("http://"));
  EXPECT_TRUE(url.ends_with("/generate_204"));
  // A host that really answers 204: a documentation name would fail every proxied ping.
  EXPECT_EQ(url, "http://www.gstatic.com/generate_204");
}

// The tree form sorts its keys, while the compact form keeps declaration order, so the two are
// compared by value here and the order is checked on the dumped text.
TEST(SettingsValueForm, DefaultsAsOneTreeWithKeysInByteOrder) {
  const json::Value value = settings::settings_to_json_value(settings::default_settings());
  EXPECT_EQ(value, json::Value::parse(kDefaultCompact));  // every default pinned here
  // Counts top-level keys only. A new setting changes this number, the same number in the compact
  // test, and kDefaultCompact.
  ASSERT_EQ(value.size(), 38u);
  const std::string text = value.dump();
  EXPECT_TRUE(text.starts_with(R"({"accent":"q58","accentColor":null,"advanced":false,"allowLan":false,)"));
  EXPECT_TRUE(text.ends_with(R"("tunMtu":null,"useService":true})"));
  // Shows that the order is by byte and not alphabetical: after the shared "lan", "P" (0x50) comes
  // before "g" (0x67).
  EXPECT_LT(text.find("\"lanPassword\""), text.find("\"language\""));
  // Sub-records are sorted too: here "mode" comes last, although it is declared first.
  EXPECT_NE(
      text.find(R"("route":{"blockAds":false,"callsViaVpn":true,"customDirect":[],"customProxy":[],"mode":"panel"})"),
      std::string::npos);
}

// Sets members of different kinds and looks each one up in the tree: optional text and numbers, a
// list of enumeration values, and enumerations inside sub-records.
TEST(SettingsValueForm, ValuesAndEnumerationNames) {
  Settings s;
  s.subscriptionUrl = "https://provider.example/sub?token=1";
  s.lanPassword = "пароль";
  s.tunMtu = 1400;
  s.subscription.intervalHours = 12;
  // The repeated entry shows that the list is written as it stands, with order and duplicates
  // kept.
  s.killSwitchExceptions = {settings::LanVpnKind::hamachi, settings::LanVpnKind::radmin, settings::LanVpnKind::hamachi};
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
  // Changes an element inside the copied list, which would show through in the original if the two
  // shared storage.
  copy.favorites[0] = "b";
  EXPECT_EQ(s.favorites[0], "a");
}

// An enumerator's number and its place in the name list have to agree, so inserting a value in the
// middle of one means the same change in the other. For example, blocked_only is 3 and is the
// fourth routing mode name.
TEST(SettingsEnumerations, NamesInTableOrder) {
  EXPECT_EQ(settings::enum_name(settings::PingMode::default_), "default");
  EXPECT_EQ(settings::enum_name(settings::GraphicsBackend::cpu), "cpu");
  EXPECT_EQ(settings::enum_names<settings::RoutingMode>().size(), 6u);
  EXPECT_EQ(static_cast<int>(settings::RoutingMode::blocked_only), 3);
  EXPECT_EQ(settings::enum_names<settings::LanVpnKind>()[3], "tailscale");
}

TEST(SettingsCompactForm, DefaultsAreTheDocumentOfTheTable) {
  std::string out = "prefix:";  // the writer appends
  settings::write_settings_json(settings::default_settings(), out);
  // Compares the exact text, so key order, spacing and the untouched prefix all count.
  EXPECT_EQ(out, "prefix:" + std::string(kDefaultCompact));

  const json::Value doc = json::parse_value(kDefaultCompact).value();
  EXPECT_EQ(doc.size(), 38u);
  // The number of members in each sub-record. Adding a field to one of them means raising its
  // count here.
  const std::pair<const char*, std::size_t> sub_records[] = {
      {"route", 5},         {"dns", 4},       {"ping", 4},    {"subscription", 7},
      {"notifications", 6}, {"locations", 5}, {"fragment", 2}};
  for (const auto& [key, members] : sub_records) {
    SCOPED_TRACE(key);
    EXPECT_EQ(doc.at(key).size(), members);
  }
}

// Uses values at the edges of what the writer handles: quotes, a line break, non-ASCII text,
// zeros, and the largest 32-bit number.
TEST(SettingsCompactForm, ValuesSecretsAndOrder) {
  Settings s;
  s.subscriptionUrl = "https://provider.example/sub?token=\"1\"";
  s.lanPassword = "пароль\n";
  s.selected = "abc";
  s.tunMtu = 1400;
  // Zero in an optional number is a set value and must be written as 0, not as null.
  s.subscription.intervalHours = 0;
  s.killSwitchExceptions = {settings::LanVpnKind::hamachi, settings::LanVpnKind::radmin, settings::LanVpnKind::hamachi};
  // 2^32 - 1, the largest value an unsigned 32-bit member can hold.
  s.ping.timeoutMs = 4294967295u;
  s.socksPort = 0;
  std::string out;
  settings::write_settings_json(s, out);
  EXPECT_TRUE(out.starts_with(R"({"subscriptionUrl":"https://provider.example/sub?token=\"1\"","selected":"abc",)"));
  // In the raw string, \n is a backslash and a letter: the line break must be escaped in the
  // output, while the Cyrillic letters are written as they are.
  EXPECT_NE(out.find(R"("lanPassword":"пароль\n")"), std::string::npos);
  EXPECT_NE(out.find(R"("socksPort":0,)"), std::string::npos);
  // The comma after the number is part of the search; without it, a value such as 14000 would
  // match as well.
  EXPECT_NE(out.find(R"("tunMtu":1400,)"), std::string::npos);
  EXPECT_NE(out.find(R"("intervalHours":0,)"), std::string::npos);
  // The closing brace shows that timeoutMs is the last member of its sub-record.
  EXPECT_NE(out.find(R"("timeoutMs":4294967295})"), std::string::npos);
  EXPECT_NE(out.find(R"("killSwitchExceptions":["hamachi","radmin","hamachi"])"), std::string::npos);
  // Both forms carry the same values.
  EXPECT_EQ(json::parse_value(out).value(), settings::settings_to_json_value(s));
}

// These writers each add one key with its value to an object that is already open, so the caller
// has to begin and end the object. write_tun_mtu takes the key as an argument, which is why
// "mtuMax" appears here in place of "tunMtu".
TEST(SettingsCompactForm, SharedMemberWriters) {
  json::Writer w;
  w.begin_object();
  settings::write_routing_mode(w, settings::RoutingMode::blocked_only);
  settings::write_split_mode(w, settings::SplitMode::bypass);
  settings::write_tun_mtu(w, "mtuMax", std::nullopt);
  // Members not named here keep their defaults, so the expected text still lists the whole route
  // record.
  settings::write_route_options(w, settings::RouteOptions{.customDirect = {"geosite:ru"}});
  w.end_object();
  EXPECT_EQ(w.text(), R"({"mode":"blocked_only","split":"bypass","mtuMax":null,)"
                      R"("route":{"mode":"panel","blockAds":false,"customDirect":["geosite:ru"],"customProxy":[],)"
                      R"("callsViaVpn":true}})");
}

namespace {

// Text that fails to parse returns the parser's error; otherwise the tree is moved into the
// reader. Both failures reach the caller in the same result type.
json::Result<Settings> read_text(std::string_view text) {
  auto tree = json::parse_value(text);
  if (!tree) return std::unexpected(tree.error());
  return settings::settings_from_json_value(std::move(*tree));
}

}  // namespace

// Each case names just its difference from the defaults, so a key that disturbed some other member
// would also fail.
TEST(SettingsReading, AcceptedValues) {
  using settings::LanVpnKind;
  struct Case {
    std::string_view name, json;
    // An empty function means the input must give exactly the defaults, as with null for an
    // optional member or with unknown keys.
    std::function<void(Settings&)> expected;  // applied to the defaults
  } cases[] = {
      {"empty object is the defaults", "{}", [](Settings&) {}},
      {"empty sub-record is its defaults", R"({"dns":{}})", [](Settings&) {}},
      {"missing keys inside a sub-record", R"({"subscription":{"autoUpdate":false}})",
       [](Settings& s) { s.subscription.autoUpdate = false; }},
      {"optional text null", R"({"accentColor":null,"selected":null})", [](Settings&) {}},
      {"optional text", R"({"accentColor":"#ff0000"})", [](Settings& s) { s.accentColor = "#ff0000"; }},
      {"optional number null", R"({"tunMtu":null,"subscription":{"intervalHours":null}})", [](Settings&) {}},
      {"optional number", R"({"tunMtu":1400})", [](Settings& s) { s.tunMtu = 1400; }},
      {"values are not checked", R"({"socksPort":0,"theme":"","language":"xx","favorites":["a","a"]})",
       [](Settings& s) {
         // The reader checks types and widths but not meaning: port 0, an empty theme and a
         // repeated favourite all come through.
         s.socksPort = 0;
         s.theme = "";
         s.language = "xx";
         s.favorites = {"a", "a"};
       }},
      {"widths at their limits", R"({"httpPort":65535,"ping":{"timeoutMs":4294967295}})",
       [](Settings& s) {
         // 65535 and 4294967295 are the largest values of 16 and 32 bits; one more would be
         // refused.
         s.httpPort = 65535;
         s.ping.timeoutMs = 4294967295u;
       }},
      {"enumeration as a single-key object", R"({"mode":{"system_proxy":null}})",
       [](Settings& s) { s.mode = settings::ConnectionMode::system_proxy; }},
      {"enumeration names",
       R"({"core":"sing_box","graphics":"d3d9","ipMode":"dual","split":"only",)"
       R"("route":{"mode":"blocked_only"},"ping":{"kind":"proxy_head","proxyMode":"keepalive"},)"
       R"("subscription":{"tlsVersion":"tls13","httpVersion":"http2"}})",
       [](Settings& s) {
         // These names are spread over the top level and three sub-records, so enumerations are
         // read at both depths.
         s.core = settings::EngineKind::sing_box;
         s.graphics = settings::GraphicsBackend::d3d9;
         s.ipMode = settings::IpMode::dual;
         s.split = settings::SplitMode::only;
         s.route.mode = settings::RoutingMode::blocked_only;
         s.ping.kind = settings::PingType::proxy_head;
         s.ping.proxyMode = settings::PingMode::keepalive;
         s.subscription.tlsVersion = settings::TlsVersion::tls13;
         s.subscription.httpVersion = settings::HttpVersion::http2;
       }},
      {"kill-switch exceptions drop what they do not know",
       R"({"killSwitchExceptions":["radmin","Radmin",5,null,"tailscale",{"a":1},"radmin"]})",
       [](Settings& s) { s.killSwitchExceptions = {LanVpnKind::radmin, LanVpnKind::tailscale, LanVpnKind::radmin}; }},
      {"kill-switch exceptions with nothing known", R"({"killSwitchExceptions":["x"]})", [](Settings&) {}},
      // Legacy and sealed keys are the file loader's business; here they are unknown keys.
      {"unknown keys at any depth",
       R"({"notifyDisconnect":{"x":[1]},"subscriptionUrlSealed":"QUJD","subscription":{"notify":null}})",
       [](Settings&) {}},
      {"repeated key keeps the last value", R"({"theme":"day","theme":"system"})",
       [](Settings& s) { s.theme = "system"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from fresh defaults for each case, since the function changes the record in place.
    Settings expected = settings::default_settings();
    c.expected(expected);
    auto read = read_text(c.json);
    // Stops before the result is dereferenced, and prints the reader's message when a read fails.
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(*read, expected);
  }
}

// The wording is compared exactly, so a change to a message has to be made here too. "Invalid
// type" means the wrong kind of JSON value, and "invalid value" the right kind outside its limits:
// 70000 is an integer too big for 16 bits, while 1400.0 is refused as floating point even though
// it is whole.
TEST(SettingsReading, RefusedValues) {
  // Some rules that the table shows: a sub-record may be missing but not null; an enumeration
  // given as an object needs exactly one key, with null as its value; names are case-sensitive. An
  // unknown name is an error for ordinary enumerations, whereas killSwitchExceptions drops unknown
  // entries and fails only when it is not a list.
  struct Case {
    std::string_view json, message;
  } cases[] = {
      {"5", "invalid type: integer `5`, expected struct Settings"},
      {"null", "invalid type: null, expected struct Settings"},
      {R"("x")", R"(invalid type: string "x", expected struct Settings)"},
      {R"({"route":true})", "invalid type: boolean `true`, expected struct RouteOptions"},
      {R"({"dns":null})", "invalid type: null, expected struct DnsSettings"},
      {R"({"ping":1})", "invalid type: integer `1`, expected struct PingSettings"},
      {R"({"subscription":"a"})", R"(invalid type: string "a", expected struct SubscriptionSettings)"},
      {R"({"notifications":null})", "invalid type: null, expected struct NotifySettings"},
      {R"({"locations":null})", "invalid type: null, expected struct LocationView"},
      {R"({"fragment":null})", "invalid type: null, expected struct FragmentSettings"},
      {R"({"language":null})", "invalid type: null, expected a string"},
      {R"({"allowLan":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {R"({"tunMtu":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"tunMtu":1400.0})", "invalid type: floating point `1400.0`, expected u16"},
      {R"({"tunMtu":"1400"})", R"(invalid type: string "1400", expected u16)"},
      {R"({"socksPort":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"socksPort":1e4})", "invalid type: floating point `10000.0`, expected u16"},
      {R"({"subscription":{"intervalHours":4294967296}})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"favorites":["a",null]})", "invalid type: null, expected a string"},
      {R"({"favorites":"a"})", R"(invalid type: string "a", expected a sequence)"},
      {R"({"core":"SING_BOX"})", "unknown variant `SING_BOX`, expected one of `xray`, `sing_box`, `mihomo`"},
      {R"({"route":{"mode":"Panel"}})",
       "unknown variant `Panel`, expected one of `panel`, `global`, `smart`, `blocked_only`, `games`, `games_media`"},
      {R"({"mode":{"tun":null,"system_proxy":null}})", "invalid value: map, expected map with a single key"},
      {R"({"mode":{}})", "invalid value: map, expected map with a single key"},
      {R"({"mode":{"tun":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"mode":null})", "invalid type: null, expected string or map"},
      {R"({"killSwitchExceptions":null})", "invalid type: null, expected a sequence"},
      {R"({"killSwitchExceptions":"radmin"})", R"(invalid type: string "radmin", expected a sequence)"},
      // Keys are read in byte order: "accent" comes before "socksPort".
      {R"({"socksPort":"x","accent":5})", "invalid type: integer `5`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = read_text(c.json);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, c.message);
    EXPECT_EQ(read.error().text(), c.message);  // no position
  }
}

// Compares the argument with a copy taken before the call, so a reader that moved values out of it
// or removed keys would be caught. The sealed key is unknown to this reader, which is why
// subscriptionUrl stays empty.
TEST(SettingsReading, CommandArgumentIsOnlyRead) {
  const json::Value arg = json::parse_value(R"({"theme":"day","subscriptionUrlSealed":"QUJD"})").value();
  const json::Value before = arg;
  auto read = settings::settings_from_command_arg(arg);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->theme, "day");
  EXPECT_FALSE(read->subscriptionUrl.has_value());
  EXPECT_EQ(arg, before);
}

// Writes a record in both forms and reads each one back, the compact text through the parser and
// the tree directly.
TEST(SettingsReading, WrittenFormsReadBack) {
  Settings s;
  s.subscriptionUrl = "https://provider.example/sub";
  // Not in alphabetical order, so a list that came back sorted would fail.
  s.favorites = {"b", "a"};
  s.tunMtu = 9000;
  s.killSwitchExceptions = {settings::LanVpnKind::zerotier};
  s.route.customProxy = {"domain:example.com"};
  std::string compact;
  settings::write_settings_json(s, compact);
  // The result equals the record only if the read succeeded, so no separate check for an error is
  // needed.
  EXPECT_EQ(read_text(compact), s);
  EXPECT_EQ(settings::settings_from_json_value(settings::settings_to_json_value(s)), s);
}

// These readers take a single enumeration value instead of a whole record. They accept the same
// two shapes, a name or a one-key object with null, and report errors in the same words as the
// settings reader.
TEST(ProfilesEnumerations, ReadersOfTheSharedNames) {
  EXPECT_EQ(profiles::routing_mode_from_json("games"), settings::RoutingMode::games);
  EXPECT_EQ(profiles::routing_mode_from_json(json::Value{{"smart", nullptr}}), settings::RoutingMode::smart);
  EXPECT_EQ(profiles::ping_type_from_json("icmp"), settings::PingType::icmp);
  EXPECT_EQ(profiles::ping_mode_from_json("double"), settings::PingMode::double_);
  EXPECT_EQ(profiles::ping_mode_from_json("Double").error().message,
            "unknown variant `Double`, expected one of `default`, `double`, `keepalive`");
  EXPECT_EQ(profiles::ping_type_from_json(3).error().message, "invalid type: integer `3`, expected string or map");
}

// settings and options each have their own version of these enumerations. Casting one index to
// both types and comparing the names shows that they agree in order as well as spelling, so a
// numeric cast between them keeps its meaning.
TEST(SettingsEnumerations, SharedEnumerationsNameAsTheOptionRecordsDo) {
  // The number of settings names sets the length of the loop, so a routing mode added there is
  // compared without a change here.
  for (std::size_t i = 0; i < settings::enum_names<settings::RoutingMode>().size(); ++i) {
    EXPECT_EQ(settings::enum_name(static_cast<settings::RoutingMode>(i)),
              options::name(static_cast<options::RoutingMode>(i)));
  }
  for (std::size_t i = 0; i < settings::enum_names<settings::SplitMode>().size(); ++i) {
    EXPECT_EQ(settings::enum_name(static_cast<settings::SplitMode>(i)),
              options::name(static_cast<options::SplitMode>(i)));
  }
  for (std::size_t i = 0; i < settings::enum_names<settings::IpMode>().size(); ++i) {
    EXPECT_EQ(settings::enum_name(static_cast<settings::IpMode>(i)), options::name(static_cast<options::IpMode>(i)));
  }
}
