/*
 * Follows the preferences record from its defaults through its JSON text to the saved file. The
 * default language is picked from the system's list of UI languages, and make_default_preferences
 * builds the record that the other tests start from and that the reader takes as its second
 * argument. The reader skips unknown keys and still understands an older one, while the writer
 * emits the current names in a fixed order. Saving goes through a storage context whose file
 * system can be told to fail.
 */
#include "domain/preferences.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_reader.h"
#include "support/storage_fixture.h"

namespace vpn {
namespace {

using testing::FakeUiLanguages;
using testing::FaultyFileSystem;
using testing::StorageFixture;

// Copies by length into an ordinary string, so the text can be compared and searched.
std::string text_of(const SecureString& text) { return std::string(text.data(), text.size()); }

TEST(DefaultLanguage, FirstRussianOrEnglishNameWins) {
    struct Case {
        std::u16string list;
        const char* expected;
    };
    // The first name whose language part is exactly "ru" or "en" decides, in any letter case and
    // with '-' or '_' after it. So "de-DE" is passed over and "RU-ru" wins before "en-US", while
    // "rus" is a different language. With no match the answer is "en".
    const Case cases[] = {
        {FakeUiLanguages::list({u"de-DE", u"RU-ru", u"en-US"}), "ru"},
        {FakeUiLanguages::list({u"en-GB", u"ru-RU"}), "en"},
        {FakeUiLanguages::list({u"uk-UA"}), "en"},
        {FakeUiLanguages::list({u"ru_RU"}), "ru"},
        {FakeUiLanguages::list({u"rus", u"ru"}), "ru"},
        {FakeUiLanguages::list({u"rus"}), "en"},
        {FakeUiLanguages::list({u"r\u00FC-RU", u"EN"}), "en"},
        {FakeUiLanguages::list({}), "en"},
        {std::u16string(u"ru", 2), "ru"},  // no terminators at all
        {std::u16string(1, u'\0'), "en"},  // below the smallest list buffer
        // A list of exactly 4,096 units is used; one unit more and it is not.
        {u"ru" + std::u16string(4094, u'\0'), "ru"},
        {u"ru" + std::u16string(4095, u'\0'), "en"},
    };
    for (const auto& c : cases) {
        FakeUiLanguages languages;
        languages.preferred = c.list;
        // The list size goes into the message because the last two rows differ in nothing else:
        // 4,096 units against 4,097.
        EXPECT_EQ(default_language(languages), c.expected) << c.list.size();
    }
    FakeUiLanguages failing;
    // The fake can hold an error in place of a list; the caller then still gets a usable language
    // and no error.
    failing.preferred = codes::storage_unavailable;
    EXPECT_EQ(default_language(failing), "en");
}

TEST(Preferences, DefaultFileTextIsExact) {
    FakeUiLanguages languages;
    languages.preferred = FakeUiLanguages::list({u"ru-RU"});
    auto defaults = make_default_preferences(languages);
    // Compared byte for byte, so key order, the absence of blanks and the order of the two rules
    // are all fixed. Unset values are written as null or "" and not left out.
    EXPECT_EQ(text_of(serialize_preferences(defaults)),
              R"({"language":"ru","autoConnect":true,"desiredConnected":null,)"
              R"("launchAtLogin":false,"pendingPromo":"","resumeAfterUpdate":false,)"
              R"("showTrafficSpeed":false,"policy":{"rules":[)"
              R"({"id":"be200000-0000-4000-8000-000000000004","pattern":"*.by","enabled":true},)"
              R"({"id":"be200000-0000-4000-8000-000000000003","pattern":"*.ru","enabled":true}]},)"
              R"("filteringEnabled":true,"policySchema":2,"rulesNotice":null})");
}

Result<Preferences> read_text(std::string_view text, const Preferences& defaults) {
    // Text that is not JSON fails here with the given code, before any field is looked at.
    auto value = read_json(text, codes::storage_unavailable);
    if (value.is_error()) {
        return value.error();
    }
    return read_preferences(value.value(), defaults);
}

TEST(Preferences, ReadsBackWhatItWritesAndDropsWhatItDoesNotKnow) {
    FakeUiLanguages languages;
    auto defaults = make_default_preferences(languages);
    Preferences changed = defaults;
    changed.language = "ru";
    changed.auto_connect = false;
    // The default is null, so this setting has three states, and false must not be read back as
    // unset.
    changed.desired_connected = false;
    // The quote has to be escaped when written and restored when read.
    changed.pending_promo = "SPRING\"24";
    changed.show_traffic_speed = true;
    changed.policy.rules.pop_back();
    changed.filtering_enabled = false;
    changed.rules_notice = "migrated";
    // Both records are read against the same defaults, so a changed field that was lost on the way
    // would fall back and show up as a difference.
    for (const auto& p : {defaults, changed}) {
        auto read = read_text(text_of(serialize_preferences(p)), defaults);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read.value(), p);
    }

    // The older name of the traffic setting, and a key from a newer version, vanish at the next
    // save.
    auto read = read_text(R"({"showSessionTime":true,"policy":{"rules":[]},"policySchema":2,)"
                          R"("futureKey":{"x":[1]}})",
                          defaults);
    // Language, autoConnect and several other keys are absent from this text, and that is not an
    // error.
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read.value().show_traffic_speed);
    auto saved = text_of(serialize_preferences(read.value()));
    EXPECT_NE(saved.find(R"("showTrafficSpeed":true)"), std::string::npos);
    EXPECT_EQ(saved.find("showSessionTime"), std::string::npos);
    EXPECT_EQ(saved.find("futureKey"), std::string::npos);
}

TEST(Preferences, SaveReplacesTheFileOrLeavesItAlone) {
    StorageFixture fx;
    FakeUiLanguages languages;
    auto defaults = make_default_preferences(languages);
    ASSERT_TRUE(save_preferences(defaults, fx.context).has_value());
    auto written = testing::read_file(fx.file("preferences.json"));
    // The file holds the serialized text and nothing more, such as a final line break.
    EXPECT_EQ(written, text_of(serialize_preferences(defaults)));

    auto changed = defaults;
    // This makes the new text differ from the old one, so an unwanted write in the loop below can
    // be detected.
    changed.launch_at_login = true;
    for (auto step : {FaultyFileSystem::Step::Write, FaultyFileSystem::Step::Flush,
                      FaultyFileSystem::Step::Move}) {
        // A separate fixture for each step keeps the fault away from fx, which has to save
        // successfully again afterwards.
        StorageFixture failing;
        failing.put("preferences.json", written);
        failing.files.fail(step);
        EXPECT_EQ(save_preferences(changed, failing.context).error(), codes::storage_unavailable);
        EXPECT_EQ(testing::read_file(failing.file("preferences.json")), written);
    }
    // The writer does not validate: a record the loader would refuse is still written.
    changed.language = "de";
    ASSERT_TRUE(save_preferences(changed, fx.context).has_value());
    EXPECT_NE(testing::read_file(fx.file("preferences.json")).find(R"("language":"de")"),
              std::string::npos);
}

}  // namespace
}  // namespace vpn
