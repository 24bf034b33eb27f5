#include "platform/base/known_folders.hpp"

#include <cstdlib>
#include <string_view>

namespace platform {
namespace {

std::optional<std::filesystem::path> variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || std::string_view(value).empty()) return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

std::optional<std::filesystem::path> roaming_app_data() {
  if (auto appdata = variable("APPDATA")) return appdata;
  if (auto config = variable("XDG_CONFIG_HOME")) return config;
  if (auto home = variable("HOME")) return *home / ".config";
  return std::nullopt;
}

std::string windows_folder() { return "C:\\Windows"; }

std::optional<std::string> program_data_folder() { return "C:\\ProgramData"; }

}  // namespace platform
