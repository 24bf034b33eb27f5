/*
 * Builds case-insensitive regular expressions that match a process by the last part of its path.
 * app_path_regex gives one pattern for each distinct program named, while game_process_regex folds
 * the compiled-in list and the extra names into a single alternation. Both escape the names first,
 * so a dot in them matches literally.
 */
#include "core/singbox.hpp"

#include <algorithm>
#include <array>

#include "core/rules.hpp"
#include "core/text.hpp"

namespace singbox {
namespace {

constexpr char kGamesList[] =
#include "core/games_list.inc"
    ;

// Kept apart from the list: launchers whose voice traffic belongs with the games.
constexpr std::array<std::string_view, 3> kExtraGameNames = {"discord.exe", "discordptb.exe", "discordcanary.exe"};

}  // namespace

// The array ends in the NUL of the string literal, which is not part of the text.
std::string_view games_list_text() { return {kGamesList, sizeof(kGamesList) - 1}; }

std::vector<std::string> app_path_regex(const std::vector<std::string>& apps) {
  std::vector<std::string> out;
  for (const std::string& app : apps) {
    std::string_view entry = text::trim(app);
    const std::size_t sep = entry.find_last_of("\\/");
    std::string_view name = text::trim(sep == std::string_view::npos ? entry : entry.substr(sep + 1));
    if (name.size() >= 4 && text::iequals_ascii(name.substr(name.size() - 4), ".exe")) {
      // A bare ".exe" names no program.
      if (name.size() == 4) continue;
      name.remove_suffix(4);
    } else if (name.empty()) {
      continue;
    }
    // C:\Games\Foo.EXE gives (?i)(^|[\\/])Foo(\.exe)?$, which matches with or without the
    // extension.
    std::string pattern = "(?i)(^|[\\\\/])" + rules::escape_regex(name) + "(\\.exe)?$";
    if (std::find(out.begin(), out.end(), pattern) == out.end()) out.push_back(std::move(pattern));
  }
  return out;
}

std::string game_process_regex() {
  const std::string_view list = games_list_text();
  std::string joined;
  joined.reserve(40 * 1024);
  auto add = [&](std::string_view name) {
    // A leading '|' would add an empty alternative.
    if (!joined.empty()) joined.push_back('|');
    joined += rules::escape_regex(name);
  };
  std::size_t pos = 0;
  while (pos < list.size()) {
    std::size_t end = list.find('\n', pos);
    if (end == std::string_view::npos) end = list.size();
    std::string_view line = list.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    if (line.empty() || line.front() == '#') continue;
    add(line);
  }
  for (std::string_view name : kExtraGameNames) add(name);
  return "(?i)(^|\\\\)(?:" + joined + ")$";
}

}  // namespace singbox
