/*
 * Sets the four locale variables for each case, then checks the language list and the numeric
 * language id that come out of them.
 */
#include "platform/ui_language.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace vpn {
namespace {

using testing::ScopedEnv;

TEST(LinuxUiLanguages, LocaleEnvironmentInTheSystemsShape) {
    struct Case {
        std::optional<std::string> language, lc_all, lc_messages, lang;
        std::u16string list;
        std::uint16_t langid;
    };
    // In the list each name ends with a null and one more null ends the whole, so "ru-RU" takes 5
    // + 2 = 7 units; the lengths are explicit because a plain literal would stop at its first
    // null. LANGUAGE entries come before the locale's own. LC_ALL wins over LC_MESSAGES, which
    // wins over LANG, and an empty value counts as unset.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, "ru_RU.UTF-8", std::u16string(u"ru-RU\0\0", 7),
         0x0419},
        {"de:en_GB", std::nullopt, "ru_RU.UTF-8@euro", "en_US.UTF-8",
         std::u16string(u"de\0en-GB\0ru-RU\0\0", 16), 0x0419},
        {std::nullopt, "C", "ru_RU", "ru_RU", std::u16string(u"\0", 1), 0x0409},
        {"", "", "", "uk_UA.UTF-8", std::u16string(u"uk-UA\0\0", 7), 0x0422},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::u16string(u"\0", 1), 0x0409},
        {std::nullopt, "xx_YY", std::nullopt, std::nullopt, std::u16string(u"xx-YY\0\0", 7),
         0x0400},
    };
    for (const auto& c : cases) {
        ScopedEnv language("LANGUAGE", c.language);
        ScopedEnv all("LC_ALL", c.lc_all);
        ScopedEnv messages("LC_MESSAGES", c.lc_messages);
        ScopedEnv lang("LANG", c.lang);
        auto list = system_ui_languages().preferred_ui_languages();
        ASSERT_TRUE(list.has_value());
        EXPECT_EQ(list.value(), c.list) << c.lang.value_or("-");
        EXPECT_EQ(system_ui_languages().default_ui_language(), c.langid) << c.lang.value_or("-");
    }
}

}  // namespace
}  // namespace vpn
