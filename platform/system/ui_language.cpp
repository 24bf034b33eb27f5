#include "platform/system/ui_language.hpp"

#include <cstdlib>

namespace platform {

std::uint16_t language_id_for_locale(std::string_view locale) {
  // The language is what comes before the territory, the codeset or the modifier.
  const std::string_view language = locale.substr(0, locale.find_first_of("_.@"));
  if (language == "ru") return kLangIdRussian;
  if (language == "uk") return kLangIdUkrainian;
  return kLangIdEnglishUs;
}

std::uint16_t user_default_ui_language() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return language_id_for_locale(value);
  }
  return kLangIdEnglishUs;
}

}  // namespace platform
