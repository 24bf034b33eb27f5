/*
 * Works out, from the texts of browser profile files, which active extensions hold the "proxy"
 * permission and whether the preferences set a proxy type. For extension settings the path runs
 * from merge_extension_settings through enabled_extensions to proxy_extension_name, and on to
 * localized_message when the name is only a message key. Firefox add-ons take a shorter path
 * through firefox_addon_names. The caller supplies the file contents, and unreadable JSON yields
 * an absent or empty result. Names end up in browser_entries and finish_entries, which make the
 * lists sorted and free of duplicates.
 */
#include "core/checks/browser_proxy.hpp"

#include <algorithm>

#include "core/base/json/access.hpp"
#include "core/base/json/reader.hpp"
#include "core/base/text.hpp"

namespace browser_proxy {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kMessagePrefix = "__MSG_";
constexpr std::string_view kMessageSuffix = "__";
constexpr std::string_view kProxyTypePrefix = R"(user_pref("network.proxy.type")";

std::string_view without_bom(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return text;
}

// Accepts null, so a member lookup can be passed straight in. Only the exact string "proxy"
// counts; elements of other types are passed over.
bool holds_proxy(const json::Value* permissions) {
  if (!permissions || !permissions->is_array()) return false;
  return std::ranges::any_of(*permissions, [](const json::Value& p) { return p.is_string() && p == "proxy"; });
}

std::optional<std::int64_t> integer_member(const json::Value& v, std::string_view key) {
  const json::Value* m = json::member(v, key);
  if (!m || !m->is_number_integer()) return std::nullopt;
  if (m->is_number_unsigned()) {
    const auto u = m->get<std::uint64_t>();
    // Values above INT64_MAX are clamped, as a plain cast would turn 2^63 into a negative number.
    return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
  }
  return m->get<std::int64_t>();
}

std::vector<std::string> sorted_unique(std::vector<std::string> v) {
  // std::unique removes only neighbouring duplicates, so the sort has to come first.
  std::ranges::sort(v);
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

}  // namespace

// The space is part of the prefix: "Profile 1" matches, "Profiles" does not.
bool is_profile_folder(std::string_view name) { return name == "Default" || name.starts_with("Profile "); }

std::optional<json::Value> parse_text(std::string_view text) {
  const json::Document doc = json::Document::parse(without_bom(text));
  auto value = doc.root().read_value();
  if (!value || !doc.rest()) return std::nullopt;
  return std::move(*value);
}

json::Value merge_extension_settings(std::span<const std::string> preference_texts) {
  json::Value merged = json::Value::object();
  for (const std::string& text : preference_texts) {
    const auto parsed = parse_text(text);
    // A text that does not parse is skipped, and the remaining ones still contribute.
    if (!parsed) continue;
    const json::Value* settings = json::object_member(json::member_or_null(*parsed, "extensions"), "settings");
    if (!settings) continue;
    for (const auto& [id, value] : settings->items()) {
      // Indexing creates a null entry for a new id, which then becomes an object. Members are
      // merged one level deep, and later texts win: if the first gives "path" and the second
      // "state", the entry holds both, but a nested "manifest" is replaced whole.
      json::Value& entry = merged[id];
      if (entry.is_null()) entry = json::Value::object();
      if (entry.is_object() && value.is_object())
        for (const auto& [key, member] : value.items()) entry[key] = member;
    }
  }
  return merged;
}

std::vector<Extension> enabled_extensions(const json::Value& settings) {
  std::vector<Extension> out;
  if (!settings.is_object()) return out;
  for (const auto& [id, entry] : settings.items()) {
    // A missing or non-integer location equals neither number, so such an entry stays in.
    if (const auto location = integer_member(entry, "location"); location == 5 || location == 10) continue;
    // The reasons may be a list or an integer; an empty list, 0 or no member at all leaves the
    // extension enabled.
    if (const json::Value* reasons = json::member(entry, "disable_reasons")) {
      if (reasons->is_array() && !reasons->empty()) continue;
      if (reasons->is_number_integer() && integer_member(entry, "disable_reasons") != 0) continue;
    }
    // Only a state that is present and differs from 1 excludes the entry.
    if (const auto state = integer_member(entry, "state"); state && *state != 1) continue;
    const std::string* path = json::string_member(entry, "path");
    if (!path) continue;
    const json::Value* manifest = json::object_member(entry, "manifest");
    // The path is required, the manifest is not; when it is absent, read_manifest can parse one
    // from its own text.
    out.push_back({.path = *path, .manifest = manifest ? std::optional(*manifest) : std::nullopt});
  }
  return out;
}

std::optional<json::Value> read_manifest(std::string_view text) {
  auto parsed = parse_text(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

std::optional<ProxyName> proxy_extension_name(const json::Value& manifest) {
  if (!holds_proxy(json::member(manifest, "permissions"))) return std::nullopt;
  const std::string* name = json::string_member(manifest, "name");
  // A manifest without a name still yields a result, named "?", because the permission alone
  // decides.
  ProxyName out{.name = std::string(text::trim(name ? std::string_view(*name) : std::string_view("?"))),
                .message_key = std::nullopt,
                .locale = ""};
  // Eight is the length of prefix and suffix together. Without this test "__MSG__", 7 bytes, would
  // match both ends and the subtraction below would wrap. "__MSG_appName__" has 15 bytes, which
  // leaves the 7 of "appName".
  if (text::char_count(out.name) >= 8 && out.name.starts_with(kMessagePrefix) && out.name.ends_with(kMessageSuffix)) {
    out.message_key =
        out.name.substr(kMessagePrefix.size(), out.name.size() - kMessagePrefix.size() - kMessageSuffix.size());
    const std::string* locale = json::string_member(manifest, "default_locale");
    out.locale = locale ? *locale : "en";
  }
  return out;
}

std::optional<std::string> localized_message(std::string_view messages_text, std::string_view key) {
  const json::Document doc = json::Document::parse(without_bom(messages_text));
  std::optional<json::Value> first;
  bool found = false;
  const auto read = doc.root().read_object("a map", [&](const json::Member& m) -> json::Status {
    // The first key that matches without regard to ASCII case wins; every other member is skipped
    // without building its value.
    if (found || !text::iequals_ascii(m.key, key)) return m.value.skip();
    found = true;
    auto value = m.value.read_value();
    if (!value) return std::unexpected(std::move(value).error());
    first = std::move(*value);
    return {};
  });
  if (!read || !doc.rest() || !first) return std::nullopt;
  const std::string* message = json::string_member(*first, "message");
  // A blank message counts as absent, so the caller never gets an empty name.
  if (!message || text::trim(*message).empty()) return std::nullopt;
  return std::string(text::trim(*message));
}

std::string messages_file(std::string_view locale) { return "_locales/" + std::string(locale) + "/messages.json"; }

std::optional<std::string> browser_addon_proxy_name(const json::Value& addon) {
  if (!addon.is_object()) return std::nullopt;
  const std::string* type = json::string_member(addon, "type");
  const std::string* location = json::string_member(addon, "location");
  if (!type || *type != "extension" || json::bool_member(addon, "active") != true || !location ||
      *location != "app-profile")
    return std::nullopt;
  if (!holds_proxy(json::member(json::object_member(addon, "userPermissions"), "permissions"))) return std::nullopt;
  // The name from the default locale is preferred, and the id stands in when there is none.
  const std::string* name = json::string_member(json::member_or_null(addon, "defaultLocale"), "name");
  if (!name) name = json::string_member(addon, "id");
  if (!name) return std::nullopt;
  return std::string(text::trim(*name));
}

std::vector<std::string> firefox_addon_names(std::string_view extensions_json) {
  std::vector<std::string> names;
  const auto parsed = parse_text(extensions_json);
  if (!parsed) return names;
  const json::Value* addons = json::array_member(*parsed, "addons");
  if (!addons) return names;
  for (const json::Value& addon : *addons)
    if (auto name = browser_addon_proxy_name(addon)) names.push_back(std::move(*name));
  return sorted_unique(std::move(names));
}

bool sets_proxy_type(std::string_view prefs_js) {
  std::string_view rest = prefs_js;
  while (!rest.empty()) {
    // A last line without a newline gives npos, which is cut to the remaining length.
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = text::trim(rest.substr(0, end));
    // Steps over the newline as well, so each round shortens the rest and the loop ends.
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (line.size() < kProxyTypePrefix.size() || !line.starts_with(kProxyTypePrefix)) continue;
    // The tail is peeled in order: for a line ending in ", 1);" the comma goes, then the space,
    // then ");", which leaves "1".
    std::string_view value = line.substr(kProxyTypePrefix.size());
    while (value.starts_with(',')) value.remove_prefix(1);
    value = text::trim(value);
    while (value.ends_with(");")) value.remove_suffix(2);
    value = text::trim(value);
    // A line with 5 does not end the search, since a later line may hold another value.
    if (value != "5") return true;
  }
  return false;
}

std::vector<std::string> browser_entries(std::string_view browser, std::vector<std::string> names) {
  std::vector<std::string> out;
  for (const std::string& name : sorted_unique(std::move(names))) out.push_back(std::string(browser) + ": " + name);
  return out;
}

std::vector<std::string> finish_entries(std::vector<std::string> entries) {
  // Sorting before the cut means duplicates take up no places, and the entries kept are the first
  // in byte order whatever order they arrived in.
  entries = sorted_unique(std::move(entries));
  if (entries.size() > kMaxEntries) entries.resize(kMaxEntries);
  return entries;
}

}  // namespace browser_proxy
