#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace vpn {

// Primary language ids (the low 10 bits of a LANGID).
inline constexpr std::uint16_t primary_language_english = 0x09;
inline constexpr std::uint16_t primary_language_russian = 0x19;

// The user's interface languages, in the shapes the system gives them.
class UiLanguages {
  public:
    virtual ~UiLanguages() = default;
    // Preferred language names such as "en-US", most preferred first, each ended by a NUL and the
    // list ended by one more NUL, as UTF-16 units. Fails when the list cannot be read.
    virtual Result<std::u16string> preferred_ui_languages() = 0;
    // The LANGID of the default UI language: primary language in the low 10 bits.
    virtual std::uint16_t default_ui_language() = 0;
};

// From LANGUAGE (a colon-separated priority list), then the message locale (LC_ALL, LC_MESSAGES,
// LANG, the first one set). "ru_RU.UTF-8@euro" becomes "ru-RU"; "C" and "POSIX" name no language.
UiLanguages& system_ui_languages();

}  // namespace vpn
