/*
 * Finds the user's folders from environment variables and the text of user-dirs.dirs, and gives
 * fixed paths for the Windows ones. Downloads and Documents share one route: the configuration
 * folder is located, its file read whole and parsed, and a default under HOME used when that
 * yields nothing. No folder is checked for existence.
 */
#include "platform/base/known_folders.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

namespace platform {
namespace {

std::optional<std::filesystem::path> variable(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to nothing counts as unset, so the callers' fallbacks apply.
  if (!value || std::string_view(value).empty()) return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> user_folder(std::string_view key, const char* fallback) {
  const auto home = variable("HOME");
  if (!home) return std::nullopt;
  const auto config = variable("XDG_CONFIG_HOME").value_or(*home / ".config");
  std::ifstream in(config / "user-dirs.dirs");
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    if (auto named = xdg_user_dir(text.str(), key, *home)) return named;
  }
  return *home / fallback;
}

}  // namespace

std::optional<std::filesystem::path> xdg_user_dir(std::string_view text, std::string_view key,
                                                  const std::filesystem::path& home) {
  std::optional<std::string> value;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a final newline end is npos, and end + 1 would wrap to 0: nothing would be removed
    // and the loop would never finish.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // The '=' must follow the key at once, so a longer name that begins with the key does not
    // match.
    if (!line.starts_with(key) || line.substr(key.size()).find('=') != 0) continue;
    line.remove_prefix(key.size() + 1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (line.size() < 2 || line.front() != '"' || line.back() != '"') {
      // A malformed later line also cancels an earlier good value.
      value.reset();
      continue;
    }
    value = std::string(line.substr(1, line.size() - 2));
  }
  if (!value) return std::nullopt;
  constexpr std::string_view kHome = "$HOME";
  if (*value == kHome || *value == "$HOME/") return std::nullopt;
  // With home /home/u, $HOME/a/b gives /home/u/a/b. The slash is dropped too, since joining an
  // absolute path would replace home.
  if (std::string_view(*value).starts_with("$HOME/")) return home / value->substr(kHome.size() + 1);
  if (value->starts_with('/')) return std::filesystem::path(*value);
  return std::nullopt;
}

std::optional<std::filesystem::path> downloads_folder() { return user_folder("XDG_DOWNLOAD_DIR", "Downloads"); }

std::optional<std::filesystem::path> documents_folder() { return user_folder("XDG_DOCUMENTS_DIR", "Documents"); }

std::optional<std::filesystem::path> roaming_app_data() {
  if (auto appdata = variable("APPDATA")) return appdata;
  if (auto config = variable("XDG_CONFIG_HOME")) return config;
  if (auto home = variable("HOME")) return *home / ".config";
  return std::nullopt;
}

std::string windows_folder() { return "C:\\Windows"; }

std::optional<std::string> program_data_folder() { return "C:\\ProgramData"; }

}  // namespace platform
