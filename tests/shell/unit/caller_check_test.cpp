/*
 * Runs is_trusted_caller against windows of a started test app and compares its verdict with the
 * expected one. SetUp starts the app and opens the settings window first, because the table
 * dereferences both windows by label. One test varies the URL, the other the label and a URL read
 * that fails.
 */
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "shell/caller_check.h"

namespace vpn::shell::testing {
namespace {

class CallerCheck : public AppTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(start().has_value());
        open_window("settings");
    }
};

TEST_F(CallerCheck, TrustsOnlyTheOwnWindowsShowingTheEmbeddedPage) {
    struct Case {
        std::string label;
        std::string url;
        bool trusted;
    };
    const std::vector<Case> cases = {
        {"main", "app://localhost/index.html", true},
        {"settings", "APP://localhost/", true},
        // The scheme's local host name, whatever the port, path, query or http flavour.
        {"main", "http://app.localhost:8080/a?b", true},
        {"settings", "https://app.localhost/", true},
        {"main", "https://example.com/", false},
        {"main", "https://app.localhost.example.com/", false},
        {"main", "data:text/html,x", false},
        {"main", "not a url", false},
        {"main", "", false},
    };
    for (const auto& c : cases) {
        // Only the URL changes here; the label stays accepted, so a refusal comes from the URL.
        app().navigate(c.label, c.url);
        EXPECT_EQ(is_trusted_caller(app(), *app().window(c.label)), c.trusted)
            << c.label << " " << c.url;
    }
}

TEST_F(CallerCheck, RefusesOtherLabelsAndUnreadableUrls) {
    // A copy of the settings description with a new label; "Main" shows that letter case counts.
    webview::WindowDesc other = *app().window_desc("settings");
    for (const std::string label : {"Main", "other"}) {
        other.label = label;
        auto window = app().build_window(other, std::nullopt);
        ASSERT_TRUE(window.has_value());
        EXPECT_FALSE(is_trusted_caller(app(), *window.value())) << label;
    }
    // The planted failure is used up by one read, so the second call succeeds again.
    app().fail("main.current_url", ErrorCode{"event loop not running"});
    EXPECT_FALSE(is_trusted_caller(app(), *app().window("main")));
    EXPECT_TRUE(is_trusted_caller(app(), *app().window("main"))) << "read anew on every call";
}

}  // namespace
}  // namespace vpn::shell::testing
