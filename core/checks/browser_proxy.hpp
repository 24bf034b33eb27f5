#pragma once
// The readers of the browser step of the system check: which enabled extensions of a
// Chromium-family profile or of Firefox hold the proxy permission, under which name, and whether a
// Firefox profile sets its own proxy type. Texts in (preference files, manifests, message files,
// extensions.json, prefs.js), names out; the scan gathers the files.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/json.hpp"

namespace browser_proxy {

inline constexpr std::size_t kMaxEntries = 20;

struct ChromiumBrowser {
  std::string_view name;
  std::string_view user_data;  // below the base folder, '\' between parts
  bool roaming_single_profile = false;  // under APPDATA, the folder itself is the one profile
};
inline constexpr ChromiumBrowser kChromiumBrowsers[] = {
    {"Chrome", R"(Google\Chrome\User Data)", false},
    {"Edge", R"(Microsoft\Edge\User Data)", false},
    {"Yandex", R"(Yandex\YandexBrowser\User Data)", false},
    {"Brave", R"(BraveSoftware\Brave-Browser\User Data)", false},
    {"Vivaldi", R"(Vivaldi\User Data)", false},
    {"Chromium", R"(Chromium\User Data)", false},
    {"Opera", R"(Opera Software\Opera Stable)", true},
    {"Opera GX", R"(Opera Software\Opera GX Stable)", true},
};
inline constexpr std::string_view kPreferenceFiles[] = {"Preferences", "Secure Preferences"};
inline constexpr std::string_view kFirefoxProfiles = R"(Mozilla\Firefox\Profiles)";

// A profile folder of a Chromium-family browser: "Default" or "Profile " and more.
bool is_profile_folder(std::string_view name);

// A JSON text (a leading U+FEFF dropped); none when it does not parse, has anything after its
// value, or nests deeper than 127.
std::optional<json::Value> parse_text(std::string_view text);

// The "/extensions/settings" objects of the profile's preference texts merged member by member,
// later texts winning; texts that do not parse are left out. An object of id → settings.
json::Value merge_extension_settings(std::span<const std::string> preference_texts);

// An extension the settings keep enabled: its "path" and, when the settings carry one, its manifest.
struct Extension {
  std::string path;
  std::optional<json::Value> manifest;
  bool operator==(const Extension&) const = default;
};
// Enabled extensions of the merged settings: neither a component ("location" 5 or 10), nor
// disabled ("disable_reasons" a non-empty array or a non-zero integer), nor in a state other than
// 1, and with a text "path".
std::vector<Extension> enabled_extensions(const json::Value& settings);

// A manifest file's object; none when it is not a JSON object.
std::optional<json::Value> read_manifest(std::string_view text);

// The name an extension with the proxy permission shows; a message key to look up first when
// the name is "__MSG_<key>__", in the manifest's default locale ("en" without one).
struct ProxyName {
  std::string name;  // trimmed; "?" without a text name
  std::optional<std::string> message_key;
  std::string locale;
  bool operator==(const ProxyName&) const = default;
};
// None unless "permissions" holds "proxy".
std::optional<ProxyName> proxy_extension_name(const json::Value& manifest);
// The messages file's text for the key (the first member equal to it ignoring ASCII case whose
// "message" is a text not blank), trimmed; none otherwise.
std::optional<std::string> localized_message(std::string_view messages_text, std::string_view key);
// The locale file below an extension folder, '/' between parts.
std::string messages_file(std::string_view locale);

// One add-on of Firefox's extensions.json: its name when it is an active extension of the
// profile with the proxy permission ("defaultLocale" → "name", else "id", trimmed); none otherwise.
std::optional<std::string> browser_addon_proxy_name(const json::Value& addon);
// extensions.json's add-ons with the proxy permission, in byte order, each once.
std::vector<std::string> firefox_addon_names(std::string_view extensions_json);
// prefs.js sets network.proxy.type to anything but 5 (the system's settings).
bool sets_proxy_type(std::string_view prefs_js);

// "<browser>: <name>" for each name, in byte order of the names, each once.
std::vector<std::string> browser_entries(std::string_view browser, std::vector<std::string> names);
// All entries in byte order, each once, at most 20.
std::vector<std::string> finish_entries(std::vector<std::string> entries);

}  // namespace browser_proxy
