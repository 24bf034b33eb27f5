#pragma once
// sing-box documents of the TUN front, and the process patterns its route rules (and those of the
// sing-box proxy document) match programs with.
#include <string>
#include <string_view>
#include <vector>

namespace singbox {

// One case-insensitive `process_path_regex` pattern per distinct application, in order of first
// appearance; entries that name no program give nothing.
std::vector<std::string> app_path_regex(const std::vector<std::string>& apps);

// One pattern that matches every executable of the built-in games list and the extra names.
std::string game_process_regex();

// The built-in games list as compiled in: three comment lines, then one name per line, CR LF.
std::string_view games_list_text();

}  // namespace singbox
