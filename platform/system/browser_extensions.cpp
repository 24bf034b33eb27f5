/*
 * Lists browser extensions that deal with the proxy, and Firefox proxy settings, by reading the
 * browsers' profile files below a drive root. browser_proxy_entries finds the profiles through two
 * environment variables and native_below; it passes each Chromium profile to profile_names, which
 * combines preference files with extension manifests, and reads two files per Firefox profile
 * itself. Parsing and deciding what counts are left to browser_proxy. A file that cannot be read
 * is passed over without an error, so the result may be partial.
 */
#include "platform/system/browser_extensions.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "core/base/text.hpp"
#include "core/checks/browser_proxy.hpp"
#include "platform/base/windows_paths.hpp"

namespace platform {
namespace {

// An unpacked extension's "path" is a Windows path of its own: "C:\..." or "\\server\...".
bool is_absolute_windows_path(std::string_view path) {
  if (path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/') &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
    return true;
  return path.starts_with("\\\\");
}

std::filesystem::path relative_path(std::string_view windows) {
  std::string out(windows);
  // A backslash does not separate folders in a POSIX path, so "abc\1.0" has to become "abc/1.0".
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

// The preference files that can be read are merged first, so enabled_extensions works on one
// combined view of the profile. An extension whose folder or manifest cannot be had is left out.
std::vector<std::string> profile_names(const std::filesystem::path& profile, const std::filesystem::path& drive_root) {
  std::vector<std::string> texts;
  for (const auto file : browser_proxy::kPreferenceFiles)
    if (auto text = read_whole_file(profile / std::string(file))) texts.push_back(std::move(*text));
  std::vector<std::string> names;
  for (const browser_proxy::Extension& extension :
       browser_proxy::enabled_extensions(browser_proxy::merge_extension_settings(texts))) {
    std::optional<std::filesystem::path> folder;
    if (is_absolute_windows_path(extension.path))
      folder = native_path(drive_root, extension.path);
    else
      folder = profile / "Extensions" / relative_path(extension.path);
    if (!folder) continue;
    // A manifest held in the settings is preferred; the one on disk is read only when there is
    // none.
    std::optional<json::Value> manifest = extension.manifest;
    if (!manifest) {
      const auto text = read_whole_file(*folder / "manifest.json");
      if (!text) continue;
      manifest = browser_proxy::read_manifest(*text);
      if (!manifest) continue;
    }
    auto proxy = browser_proxy::proxy_extension_name(*manifest);
    if (!proxy) continue;
    // The name is then looked up by key in a messages file chosen by locale. If the file or the
    // message is missing, proxy->name stays as it was.
    if (proxy->message_key) {
      const auto messages = read_whole_file(*folder / browser_proxy::messages_file(proxy->locale));
      if (messages)
        if (auto message = browser_proxy::localized_message(*messages, *proxy->message_key)) proxy->name = *message;
    }
    names.push_back(std::move(proxy->name));
  }
  return names;
}

}  // namespace

std::optional<std::string> read_whole_file(const std::filesystem::path& file) {
  std::error_code error;
  // Follows links, and turns away folders and pipes before the open, which could block on a pipe.
  if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return std::nullopt;
  return text;
}

// symlink_status does not follow a link at the end of the path, so a link to a folder gives false,
// as does a path that cannot be examined.
bool is_real_directory(const std::filesystem::path& folder) {
  std::error_code error;
  return std::filesystem::is_directory(std::filesystem::symlink_status(folder, error));
}

std::vector<std::string> folder_entry_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error) return names;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (text::is_valid_utf8(name)) names.push_back(std::move(name));
  }
  return names;
}

std::optional<std::filesystem::path> native_below(const std::filesystem::path& drive_root, std::string_view base,
                                                  std::string_view rest) {
  std::string joined(base);
  // Adds a separator only where one is missing: "C:\a" and "C:\a\" with "b" both give "C:\a\b". An
  // empty base gets none.
  if (!joined.empty() && joined.back() != '\\' && joined.back() != '/') joined += '\\';
  joined += rest;
  return native_path(drive_root, joined);
}

std::vector<std::string> browser_proxy_entries(const std::filesystem::path& drive_root,
                                               const EnvironmentBlock& environment) {
  const auto local = find_variable(environment, "LOCALAPPDATA");
  const auto roaming = find_variable(environment, "APPDATA");
  std::vector<std::string> entries;
  for (const browser_proxy::ChromiumBrowser& browser : browser_proxy::kChromiumBrowsers) {
    // A browser with a single roaming profile is looked for under APPDATA, the others under
    // LOCALAPPDATA; an unset variable skips just the browsers that need it.
    const auto& base = browser.roaming_single_profile ? roaming : local;
    if (!base) continue;
    const auto user_data = native_below(drive_root, *base, browser.user_data);
    if (!user_data || !is_real_directory(*user_data)) continue;
    std::vector<std::filesystem::path> profiles;
    if (browser.roaming_single_profile) {
      profiles.push_back(*user_data);
    } else {
      for (const std::string& name : folder_entry_names(*user_data))
        if (browser_proxy::is_profile_folder(name)) profiles.push_back(*user_data / name);
    }
    for (const auto& profile : profiles)
      for (std::string& entry : browser_proxy::browser_entries(browser.name, profile_names(profile, drive_root)))
        entries.push_back(std::move(entry));
  }
  if (roaming) {
    if (const auto firefox = native_below(drive_root, *roaming, browser_proxy::kFirefoxProfiles)) {
      // Each entry is tried as a profile; one without these two files adds nothing.
      for (const std::string& name : folder_entry_names(*firefox)) {
        const auto profile = *firefox / name;
        if (const auto addons = read_whole_file(profile / "extensions.json"))
          for (std::string& entry :
               browser_proxy::browser_entries("Firefox", browser_proxy::firefox_addon_names(*addons)))
            entries.push_back(std::move(entry));
        if (const auto prefs = read_whole_file(profile / "prefs.js"); prefs && browser_proxy::sets_proxy_type(*prefs))
          entries.emplace_back("Firefox: network.proxy.type");
      }
    }
  }
  return browser_proxy::finish_entries(std::move(entries));
}

}  // namespace platform
