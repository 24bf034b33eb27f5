/*
 * Ties the settings field tables to the code that writes and reads them. The key helpers take
 * names from a table, from the compact text and from the JSON tree; the first test requires all
 * three to agree, in table order for the text and in sorted order for the tree. The second test
 * starts from every_member_set, where each top-level key differs from its default, and sends the
 * keys through the reader one at a time. A newly added setting therefore needs a value in
 * every_member_set as well as a table entry.
 */
#include "desktop/model/settings_fields.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "desktop/model/settings.hpp"

using settings::Settings;

namespace {

// A template because each table has its own record type and length. Keys come out in table order,
// which is the order the compact form is held to.
template <class R, std::size_t N>
std::vector<std::string> keys_of(const fields::Table<R, N>& table) {
  std::vector<std::string> keys;
  for (const auto& f : table.fields) keys.emplace_back(f.key);
  return keys;
}

// The keys of an object in written order.
std::vector<std::string> written_keys(json::Reader object) {
  std::vector<std::string> keys;
  auto done = object.read_object("an object", [&](const json::Member& m) -> json::Status {
    keys.emplace_back(m.key);
    // The value has to be stepped over so that reading can go on to the next member; its status
    // also carries any error out to done.
    return m.value.skip();
  });
  // EXPECT instead of ASSERT, because GoogleTest's ASSERT macros only work in functions that
  // return void.
  EXPECT_TRUE(done.has_value());
  return keys;
}

std::vector<std::string> tree_keys(const json::Value& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Works on its own copy, so the table order held by the caller is kept. std::string compares by
// unsigned byte, which matches the key order of the tree.
std::vector<std::string> sorted(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Every member away from its default.
Settings every_member_set() {
  // Values need only differ from the defaults, not be sensible: a port of 1 will do, and each
  // boolean is the opposite of its default. The check further down compares whole top-level keys,
  // so a nested member left at its default would not be reported there; set each one here by hand.
  Settings s;
  s.subscriptionUrl = "https://provider.example/sub";
  s.selected = "node-1";
  s.favorites = {"node-1", "node-2"};
  s.mode = settings::ConnectionMode::system_proxy;
  s.route = {.mode = settings::RoutingMode::games_media,
             .blockAds = true,
             .customDirect = {"geosite:ru"},
             .customProxy = {"example.com"},
             .callsViaVpn = false};
  s.split = settings::SplitMode::only;
  s.splitApps = {"a.exe"};
  s.socksPort = 1;
  s.httpPort = 2;
  s.allowLan = true;
  s.lanPassword = "secret";
  s.autoConnect = true;
  s.startMinimized = true;
  s.closeToTray = false;
  s.language = "en";
  s.theme = "day";
  s.accent = "blue";
  s.accentColor = "#123456";
  s.sidebarCompact = true;
  s.sidebarWidth = 200;
  s.dns = {.remote = "8.8.8.8", .direct = "1.1.1.1", .autoSwitch = false, .custom = {"9.9.9.9"}};
  s.ping = {.kind = settings::PingType::proxy_head,
            .proxyMode = settings::PingMode::keepalive,
            .url = "http://192.0.2.1/generate_204",
            .timeoutMs = 1};
  s.subscription = {.autoUpdate = false,
                    .intervalHours = 3,
                    .timeoutSecs = 4,
                    .updateOnStart = true,
                    .pingOnStart = false,
                    .tlsVersion = settings::TlsVersion::tls13,
                    .httpVersion = settings::HttpVersion::http2};
  s.core = settings::EngineKind::mihomo;
  s.ipMode = settings::IpMode::dual;
  s.notifications = {.connected = true,
                     .disconnected = true,
                     .dropped = false,
                     .subscription = true,
                     .expiry = false,
                     .update = false};
  s.useService = false;
  s.tunMtu = 1500;
  s.killSwitch = true;
  s.strictKillSwitch = true;
  s.killSwitchExceptions = {settings::LanVpnKind::tailscale};
  s.graphics = settings::GraphicsBackend::vulkan;
  s.locations = {
      .sort = "ping", .groupByCountry = true, .hideUnavailable = true, .hideMultiplied = true, .transports = {"grpc"}};
  s.advanced = true;
  s.fragment = {.fromSubscription = false, .custom = {"example.org"}};
  s.soundEffects = false;
  s.gameMode = false;
  s.hideIp = true;
  return s;
}

}  // namespace

TEST(SettingsFieldTables, EveryKeyOfEveryTableIsInBothForms) {
  std::string compact;
  settings::write_settings_json(Settings{}, compact);
  const json::Document doc = json::Document::parse(compact);
  const json::Value value = settings::settings_to_json_value(Settings{});

  // Whole lists are compared, so a missing, extra or misplaced key fails.
  EXPECT_EQ(written_keys(doc.root()), keys_of(settings::kSettingsFields));
  EXPECT_EQ(tree_keys(value), sorted(keys_of(settings::kSettingsFields)));

  struct Case {
    std::string_view key;
    std::vector<std::string> keys;
  };
  const Case sub_records[] = {
      {"route", keys_of(options::kRouteFields)},
      {"dns", keys_of(settings::kDnsFields)},
      {"ping", keys_of(settings::kPingFields)},
      {"subscription", keys_of(settings::kSubscriptionFields)},
      {"notifications", keys_of(settings::kNotifyFields)},
      {"locations", keys_of(settings::kLocationFields)},
      {"fragment", keys_of(settings::kFragmentFields)},
  };
  // Collects the sub-records actually met, so that the count at the end can show whether one was
  // absent.
  std::vector<std::string> members;
  auto found = doc.root().read_object("an object", [&](const json::Member& m) -> json::Status {
    for (const Case& c : sub_records) {
      if (m.key != c.key) continue;
      SCOPED_TRACE(c.key);
      members.emplace_back(m.key);
      EXPECT_EQ(written_keys(m.value), c.keys);
      EXPECT_EQ(tree_keys(value.at(std::string(c.key))), sorted(c.keys));
    }
    return m.value.skip();
  });
  ASSERT_TRUE(found.has_value());
  // Without this check, a sub-record missing from the output would go unnoticed, as the loop
  // compares just the keys it meets.
  EXPECT_EQ(members.size(), std::size(sub_records));
}

TEST(SettingsFieldTables, ReaderTakesEveryKeyOfTheTable) {
  const json::Value full = settings::settings_to_json_value(every_member_set());
  const json::Value defaults = settings::settings_to_json_value(Settings{});
  for (const std::string& key : keys_of(settings::kSettingsFields)) {
    SCOPED_TRACE(key);
    // If the two values were equal, a reader that ignored the key would still pass the comparison
    // below.
    ASSERT_NE(full.at(key), defaults.at(key)) << "every_member_set leaves this member at its default";
    json::Value arg = json::Value::object();
    arg[key] = full.at(key);
    // The argument holds this one key, so every other member has to come from the defaults.
    auto read = settings::settings_from_command_arg(arg);
    ASSERT_TRUE(read.has_value()) << read.error().text();
    // The key sets its own member and no other.
    json::Value expected = defaults;
    expected[key] = full.at(key);
    EXPECT_EQ(settings::settings_to_json_value(*read), expected);
  }
  // All at once, and through the compact form too.
  std::string compact;
  settings::write_settings_json(every_member_set(), compact);
  // Comparing whole records also covers the nested members. A failed read holds no value and so
  // never equals the record.
  EXPECT_EQ(settings::settings_from_command_arg(full), every_member_set());
  EXPECT_EQ(settings::settings_from_command_arg(json::parse_value(compact).value()), every_member_set());
}
