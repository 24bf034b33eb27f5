/*
 * Checks how browser_proxy finds browser extensions that may control the proxy, working only on
 * the text of browser files. For Chrome-style profiles, preference texts are merged, enabled
 * extensions picked out, and their manifests read for the proxy permission and a name, which may
 * point to a localized message. For Firefox, the add-on list and the preferences text are read
 * instead. The names found are then turned into sorted, limited entries for display.
 */
#include "core/checks/browser_proxy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using browser_proxy::Extension;
using browser_proxy::ProxyName;

namespace {

json::Value parsed(std::string_view text) { return json::Value::parse(text); }

// Drops the manifests, so a test can compare just which extensions were chosen and in what order.
std::vector<std::string> paths(const std::vector<Extension>& extensions) {
  std::vector<std::string> out;
  for (const auto& e : extensions) out.push_back(e.path);
  return out;
}

// The second text gives "a" only a state, and the path from the first must survive. The check on
// the merged value is the one that proves this: replacing the whole entry would also leave just
// b/1 and c/1 enabled.
TEST(BrowserProxy, PreferencesMergeMemberByMemberLaterFilesWinning) {
  const std::vector<std::string> texts = {
      R"({"extensions":{"settings":{"a":{"state":1,"path":"a/1"},"b":{"path":"b/1"}}}})",
      R"({"extensions":{"settings":{"a":{"state":0},"c":{"path":"c/1"}}}})",
  };
  const json::Value merged = browser_proxy::merge_extension_settings(texts);
  EXPECT_EQ(merged, parsed(R"({"a":{"state":0,"path":"a/1"},"b":{"path":"b/1"},"c":{"path":"c/1"}})"));
  // "state" 0 from the later file turns the extension off.
  EXPECT_EQ(paths(browser_proxy::enabled_extensions(merged)), (std::vector<std::string>{"b/1", "c/1"}));
}

TEST(BrowserProxy, TextsThatAreNotUsableJsonAddNothing) {
  // The text is balanced JSON with a usable path, so depth alone can make it fail: four objects
  // around 130 arrays nest 134 deep.
  std::string deep = R"({"extensions":{"settings":{"a":{"path":"p","x":)";
  for (int i = 0; i < 130; ++i) deep += "[";
  for (int i = 0; i < 130; ++i) deep += "]";
  deep += "}}}}";
  struct Case {
    std::string name;
    std::string text;
  };
  // Apart from the first, these texts contain an entry with a path, so a parser that was too
  // lenient would show up as an enabled extension.
  const Case cases[] = {
      {"not JSON", "extensions"},
      {"trailing characters", R"({"extensions":{"settings":{"a":{"path":"p"}}}} x)"},
      {"nested beyond 127", deep},
      {"settings not an object", R"({"extensions":{"settings":[{"path":"p"}]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(browser_proxy::enabled_extensions(browser_proxy::merge_extension_settings({{c.text}})).empty());
  }
}

TEST(BrowserProxy, EnabledExtensions) {
  struct Case {
    std::string name;
    std::string entry;
    bool enabled;
  };
  // An entry counts as enabled unless something says otherwise, but it must have a text path. Only
  // the number 0 as state turns it off; the text "0" does not. Disable reasons may be a list or a
  // number, and an empty list or 0 means there are none.
  const Case cases[] = {
      {"plain", R"({"path":"p"})", true},
      {"state 1", R"({"path":"p","state":1})", true},
      {"state 0", R"({"path":"p","state":0})", false},
      {"state as text", R"({"path":"p","state":"0"})", true},
      {"component 5", R"({"path":"p","location":5})", false},
      {"component 10", R"({"path":"p","location":10})", false},
      {"location 1", R"({"path":"p","location":1})", true},
      {"disable reasons [1]", R"({"path":"p","disable_reasons":[1]})", false},
      {"disable reasons []", R"({"path":"p","disable_reasons":[]})", true},
      {"disable reasons 1", R"({"path":"p","disable_reasons":1})", false},
      {"disable reasons 0", R"({"path":"p","disable_reasons":0})", true},
      {"no path", R"({"state":1})", false},
      {"path not text", R"({"path":7})", false},
      {"not an object", R"("p")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value settings = json::Value::object();
    // The entry is wrapped under an id because enabled_extensions takes the whole settings object,
    // as merge_extension_settings returns it.
    settings["id"] = parsed(c.entry);
    EXPECT_EQ(browser_proxy::enabled_extensions(settings).size(), c.enabled ? 1u : 0u);
  }
  // A manifest stored in the settings is handed on with the extension.
  json::Value with_manifest = parsed(R"({"id":{"path":"p","manifest":{"name":"N"}}})");
  EXPECT_EQ(browser_proxy::enabled_extensions(with_manifest),
            (std::vector<Extension>{{.path = "p", .manifest = parsed(R"({"name":"N"})")}}));
}

TEST(BrowserProxy, ManifestNames) {
  struct Case {
    std::string name;
    std::string manifest;
    std::optional<ProxyName> proxy;
  };
  // The expected fields are the shown name, the message key and the locale to look it up in.
  // "__MSG_appName__" yields the key "appName"; "__MSG__" has 7 characters, fewer than the 8 of
  // prefix and suffix together, so it stays a literal name. A name of spaces is trimmed to nothing
  // and does not become "?", which stands only for a name that is not text.
  const Case cases[] = {
      {"plain", R"({"name":" Proxy Helper ","permissions":["proxy","tabs"]})", ProxyName{"Proxy Helper", {}, ""}},
      {"no proxy permission", R"({"name":"X","permissions":["tabs"]})", std::nullopt},
      {"proxy as an object", R"({"name":"X","permissions":[{"proxy":true}]})", std::nullopt},
      {"Proxy in capitals", R"({"name":"X","permissions":["Proxy"]})", std::nullopt},
      {"no text name", R"({"name":5,"permissions":["proxy"]})", ProxyName{"?", {}, ""}},
      {"a name of spaces", R"({"name":"   ","permissions":["proxy"]})", ProxyName{"", {}, ""}},
      {"message key", R"({"name":"__MSG_appName__","default_locale":"ru","permissions":["proxy"]})",
       ProxyName{"__MSG_appName__", "appName", "ru"}},
      {"message key, default locale", R"({"name":"__MSG_n__","permissions":["proxy"]})",
       ProxyName{"__MSG_n__", "n", "en"}},
      {"too short for a key", R"({"name":"__MSG__","permissions":["proxy"]})", ProxyName{"__MSG__", {}, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(browser_proxy::proxy_extension_name(parsed(c.manifest)), c.proxy);
  }
  // The three leading bytes are the UTF-8 byte-order mark, which must be skipped before parsing.
  // Valid JSON that is not an object, such as a list, gives no manifest.
  EXPECT_EQ(browser_proxy::read_manifest("\xEF\xBB\xBF{\"name\":\"N\"}"), parsed(R"({"name":"N"})"));
  EXPECT_EQ(browser_proxy::read_manifest("[1]"), std::nullopt);
  EXPECT_EQ(browser_proxy::messages_file("ru"), "_locales/ru/messages.json");
}

TEST(BrowserProxy, LocalizedMessages) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> message;
  };
  // The key matches in any case. Once the first match is found its message is final: an empty one
  // gives no result, and the second member is not tried. In the row with "zz", "APPNAME" sorts
  // before "appname" in byte order, so a parser that sorts its members would wrongly answer "B".
  const Case cases[] = {
      {"lower-case member", R"({"appname":{"message":" Прокси "}})", "Прокси"},
      {"with a byte-order mark", "\xEF\xBB\xBF{\"APPNAME\":{\"message\":\"P\"}}", "P"},
      // The first member of that name in the file decides, in written order.
      {"first of two", R"({"appName":{"message":""},"appname":{"message":"second"}})", std::nullopt},
      {"first of two, written later in byte order", R"({"zz":1,"appname":{"message":"A"},"APPNAME":{"message":"B"}})",
       "A"},
      {"blank message", R"({"appName":{"message":"  "}})", std::nullopt},
      {"message not text", R"({"appName":{"message":1}})", std::nullopt},
      {"no member", R"({"other":{"message":"x"}})", std::nullopt},
      {"not JSON", "{", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(browser_proxy::localized_message(c.text, "appName"), c.message);
  }
}

TEST(BrowserProxy, FirefoxAddOns) {
  struct Case {
    std::string name;
    std::string addon;
    std::optional<std::string> shown;
  };
  // Shared tail of most rows, so that those rows can fail only for the reason they are named
  // after.
  const std::string perms = R"("userPermissions":{"permissions":["proxy"]})";
  // An add-on is reported only if it is an active extension in app-profile with the proxy
  // permission. The trimmed default-locale name is preferred, then the id; with neither there is
  // nothing to show.
  const Case cases[] = {
      {"named",
       R"({"type":"extension","active":true,"location":"app-profile","defaultLocale":{"name":" FoxyProxy "},)" + perms +
           "}",
       "FoxyProxy"},
      {"by id", R"({"type":"extension","active":true,"location":"app-profile","id":"x@y",)" + perms + "}", "x@y"},
      {"inactive", R"({"type":"extension","active":false,"location":"app-profile","id":"x",)" + perms + "}",
       std::nullopt},
      {"other location",
       R"({"type":"extension","active":true,"location":"app-system-defaults","id":"x",)" + perms + "}", std::nullopt},
      {"a theme", R"({"type":"theme","active":true,"location":"app-profile","id":"x",)" + perms + "}", std::nullopt},
      {"no proxy permission",
       R"({"type":"extension","active":true,"location":"app-profile","id":"x","userPermissions":{"permissions":[]}})",
       std::nullopt},
      {"no name", R"({"type":"extension","active":true,"location":"app-profile",)" + perms + "}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(browser_proxy::browser_addon_proxy_name(parsed(c.addon)), c.shown);
  }
  // Puts the row found by id first and again third, with the named one between and an inactive one
  // last. The expected list is thus free of duplicates and sorted, not in file order.
  const std::string file = R"({"addons":[)" + std::string(cases[1].addon) + "," + cases[0].addon + "," +
                           cases[1].addon + "," + cases[2].addon + "]}";
  EXPECT_EQ(browser_proxy::firefox_addon_names(file), (std::vector<std::string>{"FoxyProxy", "x@y"}));
  EXPECT_TRUE(browser_proxy::firefox_addon_names(R"({"addons":[]})").empty());
  EXPECT_TRUE(browser_proxy::firefox_addon_names("nope").empty());
}

TEST(BrowserProxy, FirefoxProxyType) {
  struct Case {
    std::string name;
    std::string prefs;
    bool set;
  };
  // Only a type other than 5 counts as set, and that includes 0, which turns the proxy off. A
  // missing preference counts as not set. Surrounding spaces and CRLF line ends are accepted, the
  // preference name must match in full, and a line with 5 does not hide a later one with 1.
  const Case cases[] = {
      {"system settings", "user_pref(\"network.proxy.type\", 5);\n", false},
      {"no proxy", "user_pref(\"network.proxy.type\", 0);\n", true},
      {"manual", "  user_pref(\"network.proxy.type\", 1);  \r\n", true},
      {"other preference", "user_pref(\"network.proxy.http\", \"h\");\n", false},
      {"a longer name", "user_pref(\"network.proxy.type_x\", 1);\n", false},
      {"5 then 1", "user_pref(\"network.proxy.type\", 5);\nuser_pref(\"network.proxy.type\", 1);\n", true},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(browser_proxy::sets_proxy_type(c.prefs), c.set);
  }
}

TEST(BrowserProxy, Entries) {
  // An empty name is kept as a bare "Chrome: " entry; only the repeated "b" is dropped.
  EXPECT_EQ(browser_proxy::browser_entries("Chrome", {"b", "a", "b", ""}),
            (std::vector<std::string>{"Chrome: ", "Chrome: a", "Chrome: b"}));
  std::vector<std::string> thirty;
  // Entries go in backwards, with "00" repeated at the end, to fix the order of steps: sort, drop
  // duplicates, then cut to 20. Cutting first would keep 29 down to 10, and keeping the duplicate
  // would end the list at 18. Two-digit padding makes text order match number order.
  for (int i = 29; i >= 0; --i) thirty.push_back(fmt::format("Chrome: {:02}", i));
  thirty.push_back("Chrome: 00");
  const auto kept = browser_proxy::finish_entries(thirty);
  // Stops here on a wrong size, since front() and back() on an empty vector are undefined.
  ASSERT_EQ(kept.size(), 20u);
  EXPECT_EQ(kept.front(), "Chrome: 00");
  EXPECT_EQ(kept.back(), "Chrome: 19");
  EXPECT_TRUE(browser_proxy::is_profile_folder("Default"));
  EXPECT_TRUE(browser_proxy::is_profile_folder("Profile 2"));
  // The word alone is not enough, and the name must begin with it.
  EXPECT_FALSE(browser_proxy::is_profile_folder("Profile"));
  EXPECT_FALSE(browser_proxy::is_profile_folder("System Profile"));
}

}  // namespace
