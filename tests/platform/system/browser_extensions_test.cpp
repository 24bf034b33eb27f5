/*
 * Builds browser profile trees on a temporary Windows drive and checks which lines
 * browser_proxy_entries reports for them. The fixture's extension helper writes a manifest and
 * adds the matching settings to the profile's Preferences, and entries() then scans the drive
 * using the fixture's environment. Each line is the browser's name followed by an extension's name
 * or, for Firefox, also a proxy preference. The expected lists rest on the result being sorted by
 * bytes and free of repeats.
 */
#include "platform/system/browser_extensions.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/base/windows_paths.hpp"
#include "support/temp_dir.hpp"

namespace {

constexpr std::string_view kLocal = R"(C:\Users\me\AppData\Local)";
constexpr std::string_view kRoaming = R"(C:\Users\me\AppData\Roaming)";

// Profile trees on a test drive, with LOCALAPPDATA and APPDATA pointing at them.
class BrowserExtensions : public ::testing::Test {
 protected:
  // The optional is dereferenced unchecked, so tests must pass Windows paths that can be mapped.
  std::filesystem::path native(std::string_view windows) const { return *platform::native_path(dir.path(), windows); }
  void write(const std::filesystem::path& file, std::string_view text) const {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  std::filesystem::path profile(std::string_view user_data, std::string_view name = "Default") const {
    return native(std::string(kLocal) + "\\" + std::string(user_data) + "\\" + std::string(name));
  }
  std::filesystem::path chrome(std::string_view name = "Default") const {
    return profile(R"(Google\Chrome\User Data)", name);
  }
  // An extension with the proxy permission in the profile's Extensions folder.
  void extension(const std::filesystem::path& prof, std::string_view id, const nlohmann::json& manifest,
                 const nlohmann::json& settings = nlohmann::json::object()) const {
    // Starting from the caller's settings keeps members such as state, location or manifest beside
    // the path set next.
    nlohmann::json entry = settings;
    // The path is relative to the profile's Extensions folder and written with a backslash, as a
    // Windows browser stores it.
    entry["path"] = std::string(id) + "\\1.0_0";
    write(prof / "Extensions" / id / "1.0_0" / "manifest.json", manifest.dump());
    nlohmann::json prefs;
    std::ifstream in(prof / "Preferences");
    // Existing preferences are read and extended, so several calls for one profile add up. With
    // exceptions off, broken text gives a discarded value, which the next line replaces with an
    // empty object, as it does for a missing file.
    if (in) prefs = nlohmann::json::parse(in, nullptr, false);
    if (!prefs.is_object()) prefs = nlohmann::json::object();
    prefs["extensions"]["settings"][std::string(id)] = entry;
    write(prof / "Preferences", prefs.dump());
  }
  static nlohmann::json proxy_manifest(std::string_view name) {
    return {{"name", name}, {"permissions", {"proxy", "storage"}}};
  }
  // The environment is passed on every call, so a test may change it and scan again.
  std::vector<std::string> entries() const { return platform::browser_proxy_entries(dir.path(), environment); }

  test_support::TempDir dir;
  // Windows ignores case in variable names, so LocalAppData in mixed case has to be found as well.
  platform::EnvironmentBlock environment = {{"LocalAppData", std::string(kLocal)}, {"APPDATA", std::string(kRoaming)}};
};

TEST_F(BrowserExtensions, ChromiumExtensionsWithTheProxyPermission) {
  extension(chrome(), "aaa", proxy_manifest(" Proxy One "));
  extension(chrome(), "bbb", {{"name", "No proxy"}, {"permissions", {"tabs"}}});
  extension(chrome(), "ccc", {{"permissions", {"proxy"}}});
  extension(chrome(), "ddd", proxy_manifest("   "));
  extension(chrome(), "eee", proxy_manifest("Off"), {{"state", 0}});
  extension(chrome(), "fff", proxy_manifest("Component"), {{"location", 5}});
  // Names are trimmed: " Proxy One " loses its blanks and "   " becomes empty, while a missing
  // name turns into "?". The extension without the permission, the one with state 0 and the one
  // with location 5 are left out. In byte order the empty name comes first, then "?", then "P".
  EXPECT_EQ(entries(), (std::vector<std::string>{"Chrome: ", "Chrome: ?", "Chrome: Proxy One"}));
}

TEST_F(BrowserExtensions, SecurePreferencesOverrideMemberByMember) {
  extension(chrome(), "aaa", proxy_manifest("A"), {{"state", 1}});
  // Only state is given here. It replaces the 1 from Preferences with 0, which switches the
  // extension off.
  write(chrome() / "Secure Preferences", R"({"extensions":{"settings":{"aaa":{"state":0}}}})");
  EXPECT_TRUE(entries().empty());
}

TEST_F(BrowserExtensions, ManifestsFromTheSettingsTheFolderOrAnAbsolutePath) {
  // The settings' own manifest wins over the folder's.
  extension(chrome(), "aaa", proxy_manifest("From folder"), {{"manifest", proxy_manifest("From settings")}});
  // A byte-order mark before the folder's manifest.
  write(chrome() / "Extensions/bbb/1.0_0/manifest.json", "\xEF\xBB\xBF" + proxy_manifest("With mark").dump());
  // Preferences already holds aaa from the helper, so the file is read back and extended rather
  // than written afresh.
  nlohmann::json prefs = nlohmann::json::parse(std::ifstream(chrome() / "Preferences"));
  prefs["extensions"]["settings"]["bbb"] = {{"path", "bbb\\1.0_0"}};
  // An unpacked extension elsewhere on the drive.
  prefs["extensions"]["settings"]["ccc"] = {{"path", R"(C:\Dev\unpacked)"}};
  // The settings name this folder by its Windows path, so the manifest goes to the native place
  // that path maps to.
  write(native(R"(C:\Dev\unpacked\manifest.json)"), proxy_manifest("Unpacked").dump());
  write(chrome() / "Preferences", prefs.dump());
  EXPECT_EQ(entries(), (std::vector<std::string>{"Chrome: From settings", "Chrome: Unpacked", "Chrome: With mark"}));
}

TEST_F(BrowserExtensions, MessageKeyNames) {
  const nlohmann::json manifest = {{"name", "__MSG_appName__"}, {"default_locale", "ru"}, {"permissions", {"proxy"}}};
  extension(chrome(), "aaa", manifest);
  extension(chrome("Profile 1"), "bbb", manifest);
  // The manifest asks for appName and the file spells it appname, so the key is matched without
  // regard to case. The folder ru comes from default_locale.
  write(chrome() / "Extensions/aaa/1.0_0/_locales/ru/messages.json", R"({"appname":{"message":"Прокси"}})");
  // The second profile's copy has no messages file: the raw name.
  EXPECT_EQ(entries(), (std::vector<std::string>{"Chrome: __MSG_appName__", "Chrome: Прокси"}));
}

TEST_F(BrowserExtensions, ProfilesAndBrowsers) {
  extension(chrome(), "aaa", proxy_manifest("Same"));
  extension(chrome("Profile 3"), "aaa", proxy_manifest("Same"));
  extension(chrome("System Profile"), "zzz", proxy_manifest("Not a profile"));
  extension(profile(R"(Microsoft\Edge\User Data)"), "aaa", proxy_manifest("Same"));
  // Opera's folder under APPDATA is its one profile.
  extension(native(std::string(kRoaming) + R"(\Opera Software\Opera Stable)"), "ooo", proxy_manifest("Op"));
  // The two Chrome profiles give the same line, which is kept once. Edge's differs by the
  // browser's name and stays. System Profile isn't read as a profile, although its contents are
  // valid.
  EXPECT_EQ(entries(), (std::vector<std::string>{"Chrome: Same", "Edge: Same", "Opera: Op"}));

  // Without LocalAppData the Chrome and Edge trees can't be located, while Opera is still found
  // through APPDATA.
  environment = {{"APPDATA", std::string(kRoaming)}};
  EXPECT_EQ(entries(), (std::vector<std::string>{"Opera: Op"}));
}

TEST_F(BrowserExtensions, AProfileWhosePreferencesAreUnusableAddsNothing) {
  // This text is well-formed JSON for an extension that would otherwise be found; only its 130
  // nested arrays make it unusable.
  std::string deep = R"({"extensions":{"settings":{"aaa":{"path":"aaa\\1.0_0","x":)";
  for (int i = 0; i < 130; ++i) deep += "[";
  for (int i = 0; i < 130; ++i) deep += "]";
  deep += "}}}}";
  for (const std::string& text : {std::string("not json"), deep}) {
    SCOPED_TRACE(text.substr(0, 10));
    extension(chrome(), "aaa", proxy_manifest("A"));
    // Overwrites what the helper has just written, so the manifest is in place and the preferences
    // alone are at fault. In the second round the helper rebuilds them from the broken text.
    write(chrome() / "Preferences", text);
    // A second, sound profile shows that a broken one doesn't end the scan.
    extension(chrome("Profile 1"), "bbb", proxy_manifest("B"));
    EXPECT_EQ(entries(), (std::vector<std::string>{"Chrome: B"}));
  }
}

TEST_F(BrowserExtensions, AUserDataFolderThatIsALinkIsSkipped) {
  // The link's target holds a complete profile, so an empty result can only be due to the link.
  extension(native(R"(C:\Elsewhere\Default)"), "aaa", proxy_manifest("A"));
  // Creates the folders only down to Chrome, since User Data itself has to be free for the link.
  std::filesystem::create_directories(native(std::string(kLocal) + R"(\Google\Chrome)"));
  std::filesystem::create_directory_symlink(native(R"(C:\Elsewhere)"),
                                            native(std::string(kLocal) + R"(\Google\Chrome\User Data)"));
  EXPECT_TRUE(entries().empty());
}

TEST_F(BrowserExtensions, Firefox) {
  const auto profiles = native(std::string(kRoaming) + R"(\Mozilla\Firefox\Profiles)");
  const nlohmann::json perms = {{"permissions", {"proxy"}}};
  // Four add-ons that all hold the proxy permission and differ in one respect each: a localised
  // name, only an id, not active, and a location of app-system-defaults.
  const nlohmann::json addons = {{"addons",
                                  {{{"type", "extension"},
                                    {"active", true},
                                    {"location", "app-profile"},
                                    {"defaultLocale", {{"name", " Fox "}}},
                                    {"userPermissions", perms}},
                                   {{"type", "extension"},
                                    {"active", true},
                                    {"location", "app-profile"},
                                    {"id", "byid@x"},
                                    {"userPermissions", perms}},
                                   {{"type", "extension"},
                                    {"active", false},
                                    {"location", "app-profile"},
                                    {"id", "off@x"},
                                    {"userPermissions", perms}},
                                   {{"type", "extension"},
                                    {"active", true},
                                    {"location", "app-system-defaults"},
                                    {"id", "sys@x"},
                                    {"userPermissions", perms}}}}};
  write(profiles / "a.default" / "extensions.json", addons.dump());
  write(profiles / "a.default" / "prefs.js",
        "user_pref(\"network.proxy.type\", 1);\nuser_pref(\"network.proxy.type\", 0);\n");
  write(profiles / "b.other" / "prefs.js", "user_pref(\"network.proxy.type\", 5);\n");
  // " Fox " is trimmed, and the add-on without a name falls back to its id. The inactive one and
  // the one from app-system-defaults are missing. Capitals sort before small letters in byte
  // order, so Fox leads.
  EXPECT_EQ(entries(), (std::vector<std::string>{"Firefox: Fox", "Firefox: byid@x", "Firefox: network.proxy.type"}));
}

TEST_F(BrowserExtensions, ThirtyEntriesKeepTheFirstTwentyInByteOrder) {
  for (int i = 0; i < 30; ++i) {
    // Counting from 100 keeps every number at three digits, so byte order equals number order;
    // with 0 to 29, "10" would sort before "2".
    const std::string id = "ext" + std::to_string(100 + i);
    extension(chrome(), id, proxy_manifest("Name " + std::to_string(100 + i)));
  }
  const auto kept = entries();
  ASSERT_EQ(kept.size(), 20u);
  EXPECT_EQ(kept.front(), "Chrome: Name 100");
  // Twenty entries starting at 100 end at 119; 120 to 129 are cut off.
  EXPECT_EQ(kept.back(), "Chrome: Name 119");
}

}  // namespace
