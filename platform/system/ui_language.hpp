#pragma once
// The user's interface language as Windows names it (a LANGID, as GetUserDefaultUILanguage gives
// it). Linux has no such id: the locale of the environment stands for it.
#include <cstdint>
#include <string_view>

namespace platform {

inline constexpr std::uint16_t kLangIdEnglishUs = 0x0409;
inline constexpr std::uint16_t kLangIdRussian = 0x0419;
inline constexpr std::uint16_t kLangIdUkrainian = 0x0422;
// The primary language of a LANGID is its low 10 bits.
inline constexpr std::uint16_t kPrimaryLanguageMask = 0x3FF;
inline constexpr std::uint16_t kLangRussian = 0x19;

// The LANGID of a locale name ("ru_RU.UTF-8" gives Russian); English for any language without an
// id here, and for "C", "POSIX" and an empty name.
std::uint16_t language_id_for_locale(std::string_view locale);

// GetUserDefaultUILanguage: the first of LC_ALL, LC_MESSAGES and LANG that is set and not empty.
std::uint16_t user_default_ui_language();

}  // namespace platform
