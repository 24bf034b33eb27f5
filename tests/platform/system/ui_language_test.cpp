/*
 * Checks how a locale name becomes a Windows language id and which environment variable supplies
 * that name.
 */
#include "platform/system/ui_language.hpp"

#include <gtest/gtest.h>

#include "support/env_var.hpp"

namespace {

TEST(UiLanguage, FromTheLocaleName) {
  struct Case {
    std::string_view locale;
    std::uint16_t id;
  };
  // The part before the territory decides: ru_UA@latin gives 0x0419, while rus is no match for ru
  // and falls back to 0x0409.
  const Case cases[] = {
      {"ru_RU.UTF-8", 0x0419}, {"ru", 0x0419},        {"ru_UA@latin", 0x0419}, {"uk_UA.UTF-8", 0x0422},
      {"en_US.UTF-8", 0x0409}, {"C", 0x0409},         {"", 0x0409},            {"rus", 0x0409},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    EXPECT_EQ(platform::language_id_for_locale(c.locale), c.id);
  }
}

TEST(UiLanguage, TheFirstLocaleVariableSetDecides) {
  // An empty LC_ALL counts as not set, so LC_MESSAGES is used, and it wins over LANG.
  test_support::EnvVar all("LC_ALL", "");
  test_support::EnvVar messages("LC_MESSAGES", "ru_RU.UTF-8");
  test_support::EnvVar lang("LANG", "en_US.UTF-8");
  EXPECT_EQ(platform::user_default_ui_language(), platform::kLangIdRussian);
}

}  // namespace
