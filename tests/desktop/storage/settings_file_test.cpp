/*
 * Checks loading and saving settings.json, where the subscription link and the LAN password are
 * sealed one by one while the other settings stay readable. Loading returns the settings, a
 * rewrite flag and possibly a sealed link that could not be opened; it leaves the saving to the
 * caller, who passes that link back to the save. Two stores over the same files, with different
 * user numbers, produce secrets that one of them cannot open.
 */
#include "desktop/storage/settings_file.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "core/base/json/reader.hpp"
#include "fakes/faulty_files.hpp"
#include "support/temp_dir.hpp"

using test_support::TempDir;

namespace {

const std::string kLanLine =
    "[tarvel] settings.json: пароль доступа из локальной сети не расшифровать — доступ из сети выключен, включите "
    "его и задайте пароль заново\n";
const std::string kLinkLine = "[tarvel] settings.json: ссылку подписки не расшифровать — импортируйте её заново\n";

// Member order matters: the sealers need dir, and both stores take files, a sealer and errors, so
// those have to be declared first.
struct SettingsFile : ::testing::Test {
  TempDir dir;
  fakes::FaultyFiles files;
  platform::UserSealer sealer{dir / "platform", 1000};
  platform::UserSealer other{dir / "platform", 1001};
  std::ostringstream errors;
  storage::Store store{files, sealer, errors};
  storage::Store theirs{files, other, errors};
  std::filesystem::path path = dir / "settings.json";

  // A failed ASSERT returns from put alone and the calling test runs on. The macro also requires a
  // function that returns void.
  void put(std::string_view text) { ASSERT_TRUE(store.write_text_atomic(path, text).has_value()); }
  std::string disk() { return files.read_file(path).value_or("<missing>"); }
  // Reads the disk again on each call, so checks made after another save see the new contents.
  json::Value doc() { return json::parse_value(disk()).value(); }
};

}  // namespace

TEST_F(SettingsFile, QuietDefaults) {
  for (const char* text : {"<none>", "null", "{}"}) {
    SCOPED_TRACE(text);
    std::filesystem::remove(path);
    if (std::string_view(text) != "<none>") put(text);
    auto load = storage::load_settings_file(store, path);
    EXPECT_EQ(load.settings.theme, settings::default_settings().theme);
    EXPECT_FALSE(load.rewrite);
    EXPECT_FALSE(load.pending_sealed_url);
    EXPECT_EQ(errors.str(), "");
    EXPECT_EQ(std::filesystem::exists(path), std::string_view(text) != "<none>");
  }
}

TEST_F(SettingsFile, RefusedFilesAreSetAside) {
  struct Case {
    // Text that is not JSON is reported with the full path, while JSON that the settings reader
    // refuses is reported with the bare file name.
    std::string name, text, prefix;
  } cases[] = {
      {"reader refuses", R"({"theme":5})", "[tarvel] settings.json: "},
      {"not json", "{", "[tarvel] " + (dir / "settings.json").string() + ": "},
      {"empty", "", "[tarvel] " + (dir / "settings.json").string() + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir / "settings.broken.json");
    errors.str("");
    put(c.text);
    auto load = storage::load_settings_file(store, path);
    EXPECT_EQ(load.settings.theme, "night");
    EXPECT_EQ(errors.str().rfind(c.prefix, 0), 0u) << errors.str();
    EXPECT_NE(errors.str().find("; используются значения по умолчанию\n"), std::string::npos);
    EXPECT_EQ(files.read_file(dir / "settings.broken.json").value_or(""), c.text);
    // The refused file is moved and no default file is written in its place.
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST_F(SettingsFile, LegacyNotificationKeysMigrate) {
  put(R"({"notifyDisconnect": false, "subscription": {"notify": true}})");
  auto load = storage::load_settings_file(store, path);
  EXPECT_EQ(errors.str(), "");
  // The old keys are read into the current settings, so the result is checked under the new names:
  // notifyDisconnect becomes notifications.dropped, and subscription.notify becomes
  // notifications.subscription.
  json::Value tree = settings::settings_to_json_value(load.settings);
  EXPECT_EQ(tree["notifications"]["dropped"], false);
  EXPECT_EQ(tree["notifications"]["subscription"], true);
}

TEST_F(SettingsFile, PlainLinkIsRewrittenSealed) {
  put(R"({"subscriptionUrl": "https://example.com/sub/secret"})");
  auto load = storage::load_settings_file(store, path);
  // Loading only asks for the rewrite. The save below does it, after which the plain key is null,
  // the sealed key holds text, and another load no longer asks.
  ASSERT_TRUE(load.rewrite);
  EXPECT_EQ(load.settings.subscriptionUrl, "https://example.com/sub/secret");
  ASSERT_TRUE(storage::save_settings_file(store, path, load.settings, load.pending_sealed_url).has_value());
  EXPECT_EQ(disk().find("secret"), std::string::npos);
  EXPECT_TRUE(doc()["subscriptionUrl"].is_null());
  EXPECT_TRUE(doc()["subscriptionUrlSealed"].is_string());
  auto again = storage::load_settings_file(store, path);
  EXPECT_EQ(again.settings.subscriptionUrl, "https://example.com/sub/secret");
  EXPECT_FALSE(again.rewrite);
}

// The plain link is still usable, but no rewrite is requested, since a save that has a link to
// seal fails while sealing does.
TEST_F(SettingsFile, NoRewriteWhenTheProbeSealFails) {
  put(R"({"subscriptionUrl": "https://example.com/sub/secret"})");
  sealer.set_seal_fails(true);
  auto load = storage::load_settings_file(store, path);
  EXPECT_EQ(load.settings.subscriptionUrl, "https://example.com/sub/secret");
  EXPECT_FALSE(load.rewrite);
}

// LAN access must not stay on once its password is lost, so a stored allowLan of true loads as
// false. The user is told, and the file is not marked for rewriting.
TEST_F(SettingsFile, UndecryptableLanPasswordTurnsLanOff) {
  put(json::write_pretty(json::Value{{"allowLan", true}, {"lanPasswordSealed", *theirs.seal_secret("pw")}}));
  auto load = storage::load_settings_file(store, path);
  EXPECT_FALSE(load.settings.allowLan);
  EXPECT_EQ(errors.str(), kLanLine);
  EXPECT_FALSE(load.rewrite);
}

// A link that cannot be opened here is kept in its sealed form instead of being lost at the next
// save. It is written back unchanged while the settings have no link, and a new link takes
// precedence over it.
TEST_F(SettingsFile, UndecryptableLinkIsWrittenBackUntilReplaced) {
  const std::string sealed = *theirs.seal_secret("https://example.com/sub/x");
  put(json::write_pretty(json::Value{{"subscriptionUrl", nullptr}, {"subscriptionUrlSealed", sealed}}));
  auto load = storage::load_settings_file(store, path);
  EXPECT_EQ(errors.str(), kLinkLine);
  EXPECT_FALSE(load.settings.subscriptionUrl);
  ASSERT_EQ(load.pending_sealed_url, sealed);
  ASSERT_TRUE(storage::save_settings_file(store, path, load.settings, load.pending_sealed_url).has_value());
  EXPECT_EQ(doc()["subscriptionUrlSealed"], sealed);
  settings::Settings with_link = load.settings;
  with_link.subscriptionUrl = "https://example.com/sub/new";
  // The old sealed text is passed in again on purpose: the link in the settings has to win over
  // it.
  ASSERT_TRUE(storage::save_settings_file(store, path, with_link, load.pending_sealed_url).has_value());
  EXPECT_NE(doc()["subscriptionUrlSealed"], sealed);
}

TEST_F(SettingsFile, WriterSealsTheLanPassword) {
  settings::Settings s = settings::default_settings();
  s.lanPassword = "hunter2";
  ASSERT_TRUE(storage::save_settings_file(store, path, s, std::nullopt).has_value());
  EXPECT_TRUE(doc()["lanPassword"].is_null());
  EXPECT_TRUE(doc()["lanPasswordSealed"].is_string());
  EXPECT_TRUE(doc()["subscriptionUrl"].is_null());
  // With neither a link nor a pending sealed one, the sealed key is left out altogether rather
  // than written as null.
  EXPECT_FALSE(doc().contains("subscriptionUrlSealed"));
  EXPECT_EQ(storage::load_settings_file(store, path).settings.lanPassword, "hunter2");
}

TEST_F(SettingsFile, FailedSealWritesNoSecret) {
  ASSERT_TRUE(storage::save_settings_file(store, path, settings::default_settings(), std::nullopt).has_value());
  const std::string before = disk();
  sealer.set_seal_fails(true);
  // Pass 0 sets only the link and pass 1 only the LAN password, so the failure of each secret is
  // seen to stop the save by itself.
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which);
    settings::Settings s = settings::default_settings();
    (which == 0 ? s.subscriptionUrl : s.lanPassword) = "topsecret";
    auto saved = storage::save_settings_file(store, path, s, std::nullopt);
    ASSERT_FALSE(saved.has_value());
    EXPECT_NE(saved.error().message.find(path.string()), std::string::npos);
    EXPECT_EQ(disk(), before);
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.tmp"));
  }
  // With no secret to seal, the settings are still written.
  EXPECT_TRUE(storage::save_settings_file(store, path, settings::default_settings(), std::nullopt).has_value());
}
