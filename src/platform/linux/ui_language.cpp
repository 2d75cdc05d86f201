/*
 * Turns the locale environment variables into Windows-style language names and a numeric language
 * id. The preferred list takes the LANGUAGE entries first and the message locale last, while the
 * default id looks at the message locale alone. Both pass through windows_shape, which drops
 * encodings and modifiers. Nothing is cached, so each call reads the environment again.
 */
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/unicode.h"
#include "platform/ui_language.h"

namespace vpn {
namespace {

// Unset and empty variables look the same to callers. The view points into the environment itself,
// so changing that variable can leave it dangling.
std::string_view env(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string_view() : std::string_view(value);
}

// The locale that decides the language of messages, as setlocale would pick it.
std::string_view message_locale() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (auto value = env(name); !value.empty()) {
            return value;
        }
    }
    return {};
}

// "ru_RU.UTF-8@euro" -> "ru-RU"; none for "C", "POSIX" and empty names.
std::string windows_shape(std::string_view name) {
    name = name.substr(0, name.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX") {
        return {};
    }
    std::string shaped(name);
    for (char& c : shaped) {
        if (c == '_') {
            c = '-';
        }
    }
    return shaped;
}

std::vector<std::string> preferred_names() {
    std::vector<std::string> names;
    std::string_view list = env("LANGUAGE");
    while (!list.empty()) {
        auto end = list.find(':');
        if (auto shaped = windows_shape(list.substr(0, end)); !shaped.empty()) {
            names.push_back(shaped);
        }
        // The last item has no colon; npos + 1 would wrap to 0 and repeat the same list forever.
        list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    }
    // Duplicates are kept: LANGUAGE "ru:en" with LANG "ru_RU.UTF-8" gives "ru", "en", "ru-RU".
    if (auto shaped = windows_shape(message_locale()); !shaped.empty()) {
        names.push_back(shaped);
    }
    return names;
}

void append_utf16(std::u16string& out, std::string_view text) {
    auto decoded = decode_utf8(text);
    if (decoded.is_error()) {
        // A name that is not valid UTF-8 becomes one replacement character, so its place in the
        // list is kept.
        out.push_back(u'\uFFFD');
        return;
    }
    for (char32_t c : decoded.value()) {
        if (c >= 0x10000) {
            // Above the 16-bit range a surrogate pair is needed: U+1F600 leaves 0xF600, giving
            // 0xD83D and 0xDE00.
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
}

std::uint16_t primary_language_id(std::string_view language) {
    struct Entry {
        std::string_view code;
        std::uint16_t id;
    };
    static constexpr Entry table[] = {
        {"en", primary_language_english}, {"ru", primary_language_russian},
        {"de", 0x07}, {"fr", 0x0C}, {"es", 0x0A}, {"it", 0x10}, {"uk", 0x22},
        {"be", 0x23}, {"kk", 0x3F}, {"pl", 0x15}, {"zh", 0x04}, {"ja", 0x11},
    };
    for (const auto& entry : table) {
        if (entry.code == language) {
            return entry.id;
        }
    }
    return 0;  // neutral
}

class LinuxUiLanguages final : public UiLanguages {
  public:
    Result<std::u16string> preferred_ui_languages() override {
        std::u16string list;
        for (const auto& name : preferred_names()) {
            append_utf16(list, name);
            list.push_back(u'\0');
        }
        // An extra NUL ends the list, as in "ru-RU\0en\0\0"; with no names the result is a single
        // NUL.
        list.push_back(u'\0');
        return list;
    }

    std::uint16_t default_ui_language() override {
        auto shaped = windows_shape(message_locale());
        if (shaped.empty()) {
            // The C locale speaks English.
            return 0x0409;
        }
        auto language = shaped.substr(0, shaped.find('-'));
        // The table holds lowercase codes and compares exactly, so "RU" must become "ru" first.
        for (char& c : language) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        constexpr std::uint16_t sublanguage_default = 1 << 10;
        // The sublanguage sits above the low ten bits: "de" gives 0x0400 | 0x07 = 0x0407, and an
        // unlisted language gives 0x0400.
        return static_cast<std::uint16_t>(sublanguage_default | primary_language_id(language));
    }
};

}  // namespace

UiLanguages& system_ui_languages() {
    static LinuxUiLanguages languages;
    return languages;
}

}  // namespace vpn
