// The ten page commands through the framework, as the page calls them.
#include <gtest/gtest.h>

#include <algorithm>

#include "app_fixture.h"
#include "shell/bridge.h"
#include "shell/windows.h"

namespace vpn::shell::testing {
namespace {

using webview::ArgKind;
using webview::argument_error_text;

// Adds fakes for the agent installer and the diagnostics export to the application fixture. They
// write what they were asked into one list of strings, so a test can check both the routing and
// that nothing got through.
class Bridge : public AppTest {
protected:
    void SetUp() override {
        // Status answers false and a successful command answers true, so the returned value shows
        // which of the two callbacks the bridge chose.
        process_->report_agent_integration_status = [this]() -> Result<Json> {
            agent_calls_.push_back("status");
            return Json{{"cliInstalled", false}};
        };
        process_->run_agent_integration_command =
            [this](std::string_view target, std::string_view operation) -> Result<Json> {
            agent_calls_.push_back(std::string(target) + " " + std::string(operation));
            // One target fails, to show that an error from the installer reaches the page as the
            // rejection.
            if (target == "claude")
                return ErrorCode{"skill_conflict"};
            return Json{{"cliInstalled", true}};
        };
        process_->export_diagnostics = [this](webview::App&,
                                              std::shared_ptr<webview::Window> caller,
                                              std::string language) -> Result<Json> {
            agent_calls_.push_back("export " + caller->label() + " " + language);
            return Json{{"status", "saved"}};
        };
        // The callbacks are assigned first because start() builds the handlers from process_ and
        // runs setup. A fatal failure here makes the test framework skip the test body.
        ASSERT_TRUE(start().has_value());
    }

    // Everything after the given number of recorded framework calls.
    std::vector<std::string> calls_since(size_t from) {
        // The copy keeps both iterators in one container, and the clamp turns a count beyond the
        // end into an empty result.
        auto calls = app().calls();
        return {calls.begin() + std::min(from, calls.size()), calls.end()};
    }

    std::vector<std::string> agent_calls_;
};

Answer rejected(std::string error) {
    return Answer{false, nullptr, std::move(error)};
}

// Compares the half of the answer that carries meaning: the value on success, the error on
// refusal. The actual error is added to the first message so that an unexpected refusal explains
// itself.
void expect_answer(const Answer& got, const Answer& want, const std::string& context) {
    EXPECT_EQ(got.ok, want.ok) << context << ": " << got.error;
    if (want.ok)
        EXPECT_EQ(got.value, want.value) << context;
    else
        EXPECT_EQ(got.error, want.error) << context;
}

// The page is moved away first, so a caller check that ran early would answer "forbidden" in each
// case. Getting the argument error instead proves the order.
TEST_F(Bridge, ArgumentsAreReadBeforeTheCallerCheck) {
    // Even an untrusted page learns which argument was wrong.
    app().navigate("main", "https://example.com/");
    settle();
    struct Case {
        std::string command;
        Json args;
        std::string key;
        ArgKind kind;
        // Tells an absent value from one of the wrong kind. A null draft counts as absent, while
        // the number 3 as a label is present but wrong.
        bool missing;
    };
    // The integer cases lie just outside an unsigned 32-bit value: -1 is below it, 4294967296 is
    // one above the largest, and 1.5 is no integer.
    const std::vector<Case> cases = {
        {"open_surface", Json::object(), "label", ArgKind::String, true},
        {"open_surface", {{"label", 3}}, "label", ArgKind::String, false},
        {"fit_window", {{"height", "tall"}}, "height", ArgKind::Number, false},
        {"host_request", Json::object(), "action", ArgKind::Any, true},
        {"open_support", {{"draft", nullptr}}, "draft", ArgKind::String, true},
        {"save_diagnostics", Json::object(), "language", ArgKind::String, true},
        {"agent_integration", {{"target", "cli"}}, "operation", ArgKind::String, true},
        {"diagnostic_ui_event",
         {{"event", "jsError"}, {"line", -1}},
         "line",
         ArgKind::Integer,
         false},
        {"diagnostic_ui_event",
         {{"event", "jsError"}, {"column", 4294967296ULL}},
         "column",
         ArgKind::Integer,
         false},
        {"diagnostic_ui_event",
         {{"event", "jsError"}, {"line", 1.5}},
         "line",
         ArgKind::Integer,
         false},
        {"diagnostic_ui_event",
         {{"event", "jsError"}, {"asset", 7}},
         "asset",
         ArgKind::String,
         false},
    };
    // The expected text comes from the framework's own formatter, so the test pins the command,
    // key, kind and absence but not the wording.
    for (const auto& c : cases) {
        expect_answer(invoke("main", c.command, c.args),
                      rejected(argument_error_text(c.command, c.key, c.kind, c.missing)),
                      c.command + " " + c.args.dump());
    }
    // Only the poller's own status requests reached the host.
    EXPECT_EQ(host_requests("").size(), host_requests("status").size());
}

// Each command is sent with well-formed arguments, so "forbidden" can come from the caller check
// alone and not from argument reading. A remote page and a data URL are both tried.
TEST_F(Bridge, APageAwayFromTheEmbeddedAssetsIsRefusedEverywhere) {
    for (const std::string url : {"https://example.com/", "data:text/html,x"}) {
        app().navigate("main", url);
        settle();
        // Taken after the navigation has settled, so that the calls it causes are not blamed on
        // the commands.
        const size_t before = app().calls().size();
        const std::vector<std::pair<std::string, Json>> commands = {
            {"quit_app", Json::object()},
            {"fit_window", {{"height", 300}}},
            {"host_request", {{"action", {{"operation", "signOut"}}}}},
            {"open_surface", {{"label", "settings"}}},
            {"open_support", {{"draft", "hello"}}},
            {"agent_integration", {{"target", "cli"}, {"operation", "remove"}}},
            {"dismiss_onboarding", Json::object()},
            {"diagnostic_ui_event", {{"event", "uiReady"}}},
        };
        for (const auto& [command, args] : commands)
            expect_answer(invoke("main", command, args), rejected("forbidden"),
                          command + " " + url);
        // Looks for the effects the refused commands would have had, such as "request_exit:0" or
        // "build_window:settings". Other framework calls are tolerated.
        for (const auto& call : calls_since(before)) {
            EXPECT_FALSE(call.starts_with("request_exit") || call.starts_with("build_window") ||
                         call.ends_with(".hide") || call.starts_with("main.set_size"))
                << call;
        }
    }
    EXPECT_TRUE(launcher_.calls().empty()) << "the support link opened for an untrusted page";
    EXPECT_TRUE(host_requests("signOut").empty());
    EXPECT_TRUE(agent_calls_.empty());
    // The journal may hold runtime events from start-up, so it is searched for page records and
    // not expected to be empty.
    for (const auto& record : journal())
        EXPECT_FALSE(record.contains("ui") || record.contains("jsError")) << record;
}

TEST_F(Bridge, UnknownCommandsAreLeftToTheFramework) {
    expect_answer(invoke("main", "open_devtools"), rejected("unknown command: open_devtools"),
                  "unknown");
}

TEST_F(Bridge, HostRequestForwardsTheActionPublishesAndAnswersWithTheState) {
    const Json state = make_state("disconnected", 4);
    // One request, a bare string, is answered with an error and the rest with the same state, so a
    // single host serves both halves of the test. Replacing host_ here is possible because SetUp()
    // left the application settled.
    host_ = [&](const Json& request) -> Result<Json> {
        if (request == Json("status?"))
            return ErrorCode{"invalid_request"};
        return state;
    };
    open_window("settings");
    // The nested "extra" value and the comparison with the recorded request show that the action
    // is forwarded whole, including keys the bridge has no use for.
    const Json action = {{"operation", "settings"}, {"autoConnect", true}, {"extra", {1, 2}}};
    expect_answer(invoke("settings", "host_request", {{"action", action}}), Answer{true, state, ""},
                  "state");
    EXPECT_EQ(host_requests("settings"), std::vector<Json>{action});
    // The state goes to both windows although settings asked for it, and once to each, besides
    // being the answer to the call.
    EXPECT_EQ(emitted("main"), std::vector<Json>{state});
    EXPECT_EQ(emitted("settings"), std::vector<Json>{state});

    // A host error is the rejection; nothing is published for it. A non-object goes as it is.
    expect_answer(invoke("main", "host_request", {{"action", "status?"}}),
                  rejected("invalid_request"), "host error");
    // Still the one event from the first request, so the failed one published nothing.
    EXPECT_EQ(emitted("main").size(), 1u);
}

TEST_F(Bridge, HostRequestNeverReachesTheDiagnosticsOperations) {
    // The host would accept both operations, so the refusal has to come from the bridge. The empty
    // request lists below confirm that it comes before the host is called.
    host_ = [](const Json&) -> Result<Json> { return make_state("disconnected", 1); };
    for (const std::string operation : {"diagnostics", "reportDiagnostics"}) {
        expect_answer(invoke("main", "host_request", {{"action", {{"operation", operation}}}}),
                      rejected("forbidden"), operation);
    }
    EXPECT_TRUE(host_requests("diagnostics").empty());
    EXPECT_TRUE(host_requests("reportDiagnostics").empty());
}

// Needs no application, since the function depends on the link and the draft alone. A blank draft
// leaves the link as it is, while spaces around real text are kept and encoded as "+".
TEST(SupportChatUrl, AddsTheDraftAsTheTextPairOnlyWhenItIsNotBlank) {
    // Letters of two bytes each tell a limit in characters from one in bytes: 1500 of them are
    // accepted and 1501 refused, just as with plain "a".
    const std::string cyrillic_1500 = [] {
        std::string text;
        for (int i = 0; i < 1500; ++i)
            text += "ж";
        return text;
    }();
    struct Case {
        std::string link;
        std::string draft;
        std::string want;  // "!" + code for a refusal
    };
    // The link decides the separator: "?" when it has no query, "&" after an existing one, and
    // none when it already ends in a bare "?". A fragment stays last, so "s?x#top" with "a"
    // becomes "s?x&text=a#top".
    const std::vector<Case> cases = {
        {"https://chat.example/s", "", "https://chat.example/s"},
        {"https://chat.example/s", " \t\u00a0\u3000\n", "https://chat.example/s"},
        {"https://chat.example/s", " Hi & bye ", "https://chat.example/s?text=+Hi+%26+bye+"},
        {"https://chat.example/s?start=1", "a", "https://chat.example/s?start=1&text=a"},
        {"https://chat.example/s?", "a", "https://chat.example/s?text=a"},
        {"https://chat.example/s#top", "a", "https://chat.example/s?text=a#top"},
        {"https://chat.example/s?x#top", "a", "https://chat.example/s?x&text=a#top"},
        {"https://chat.example/s", "ж", "https://chat.example/s?text=%D0%B6"},
        {"https://chat.example/s", std::string(1500, 'a'),
         "https://chat.example/s?text=" + std::string(1500, 'a')},
        {"https://chat.example/s", std::string(1501, 'a'), "!message_too_long"},
        {"https://chat.example/s", cyrillic_1500 + "ж", "!message_too_long"},
        // Too long even when blank.
        {"https://chat.example/s", std::string(1501, ' '), "!message_too_long"},
    };
    for (const auto& c : cases) {
        auto url = support_chat_url(c.link, c.draft);
        if (c.want.starts_with("!")) {
            ASSERT_TRUE(url.is_error()) << c.draft.size();
            EXPECT_EQ(url.error().text(), c.want.substr(1));
        } else {
            ASSERT_TRUE(url.has_value()) << c.draft.size();
            EXPECT_EQ(url.value(), c.want);
        }
    }
    // Acceptance is enough here. The table already pins the encoding of one letter as six
    // characters, so the full text would be 9,000 characters long.
    auto long_cyrillic = support_chat_url("https://chat.example/s", cyrillic_1500);
    ASSERT_TRUE(long_cyrillic.has_value()) << "1,500 letters are 3,000 bytes and still fit";
}

TEST_F(Bridge, OpenSupportOpensTheLinkWithTheDesktopHandler) {
    expect_answer(invoke("main", "open_support", {{"draft", "need help"}}),
                  Answer{true, nullptr, ""}, "open");
    // The link set by the fixture ends in "/support", and the draft "need help" is appended as
    // "?text=need+help". The draft travels inside the URL, so no parameters are passed to the
    // launcher.
    auto opened = launcher_.calls();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].verb, "open");
    EXPECT_EQ(opened[0].file, "https://chat.example/support?text=need+help");
    EXPECT_EQ(opened[0].parameters, std::nullopt);
    EXPECT_EQ(opened[0].show, show_normal);

    expect_answer(invoke("main", "open_support", {{"draft", std::string(1501, 'x')}}),
                  rejected("message_too_long"), "too long");
    // 32 and below: nothing was started.
    launcher_.answer(32);
    // The value 32 is the upper edge of the failing range. The blank draft is valid and leaves the
    // plain link, so the launch result is the sole reason for the rejection.
    expect_answer(invoke("main", "open_support", {{"draft", ""}}), rejected("open_failed"),
                  "handler failed");
}

TEST_F(Bridge, OpenSurfaceFromThePopoverHidesItFirst) {
    size_t before = app().calls().size();
    expect_answer(invoke("main", "open_surface", {{"label", "main"}}), Answer{true, nullptr, ""},
                  "main");
    auto calls = calls_since(before);
    // Each search finds the first occurrence, and comparing the iterators compares positions in
    // the call order. The hide must be known to exist before its position means anything.
    auto hide = std::find(calls.begin(), calls.end(), "main.hide");
    auto show = std::find(calls.begin(), calls.end(), "main.show");
    ASSERT_NE(hide, calls.end());
    EXPECT_LT(hide, show) << "hidden, then shown again beside the tray";

    // Sampled again before each step, so that the "main.hide" of an earlier step cannot satisfy or
    // spoil a later check.
    before = app().calls().size();
    expect_answer(invoke("main", "open_surface", {{"label", "settings"}}),
                  Answer{true, nullptr, ""}, "settings");
    calls = calls_since(before);
    EXPECT_NE(std::find(calls.begin(), calls.end(), "main.hide"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "build_window:settings"), calls.end());

    // From settings the popover is left alone; an unknown label is refused.
    before = app().calls().size();
    // The settings window calling here is the one built by the previous step, so these steps
    // depend on their order.
    expect_answer(invoke("settings", "open_surface", {{"label", "welcome"}}),
                  Answer{true, nullptr, ""}, "welcome");
    calls = calls_since(before);
    EXPECT_EQ(std::find(calls.begin(), calls.end(), "main.hide"), calls.end());
    // Labels are matched with their case: "main" was accepted above, "Main" is not.
    expect_answer(invoke("settings", "open_surface", {{"label", "Main"}}), rejected("forbidden"),
                  "unknown label");
}

TEST_F(Bridge, DismissPopoverHidesOnlyThePopoverAndOnlyFromIt) {
    open_window("settings");
    size_t before = app().calls().size();
    // A caller other than the popover gets a success, not a refusal, and the empty call list shows
    // that nothing was done for it.
    expect_answer(invoke("settings", "dismiss_popover"), Answer{true, nullptr, ""}, "settings");
    EXPECT_TRUE(calls_since(before).empty());

    // No caller check: a page elsewhere may still hide its own popover.
    app().navigate("main", "https://example.com/");
    settle();
    before = app().calls().size();
    expect_answer(invoke("main", "dismiss_popover"), Answer{true, nullptr, ""}, "main");
    // Comparing the whole list also rules out side effects: one hide and no other framework call.
    EXPECT_EQ(calls_since(before), std::vector<std::string>{"main.hide"});
}

// Status is answered whatever the target, which is why "nonsense" succeeds. Other operations need
// both a known target and a known operation, and a bad pair is refused before the installer is
// called.
TEST_F(Bridge, AgentIntegrationRoutesStatusAndKnownCommands) {
    struct Case {
        std::string target;
        std::string operation;
        Answer want;
        std::string call;  // what reached the installer, "" for nothing
    };
    const std::vector<Case> cases = {
        {"nonsense", "status", {true, Json{{"cliInstalled", false}}, ""}, "status"},
        {"codex", "install", {true, Json{{"cliInstalled", true}}, ""}, "codex install"},
        {"cli", "remove", {true, Json{{"cliInstalled", true}}, ""}, "cli remove"},
        {"claude", "remove", rejected("skill_conflict"), "claude remove"},
        {"cli", "upgrade", rejected("invalid_arguments"), ""},
        {"gemini", "install", rejected("invalid_arguments"), ""},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so the comparison below sees the calls of that case alone and an
        // empty list really means none.
        agent_calls_.clear();
        expect_answer(
            invoke("main", "agent_integration", {{"target", c.target}, {"operation", c.operation}}),
            c.want, c.target + " " + c.operation);
        EXPECT_EQ(agent_calls_,
                  c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
    }
}

// The call comes from settings and not from main, so the recorded label proves that the export
// receives the calling window.
TEST_F(Bridge, SaveDiagnosticsHandsTheCallerAndLanguageToTheExport) {
    open_window("settings");
    expect_answer(invoke("settings", "save_diagnostics", {{"language", "ru"}}),
                  Answer{true, Json{{"status", "saved"}}, ""}, "export");
    EXPECT_EQ(agent_calls_, std::vector<std::string>{"export settings ru"});
}

TEST_F(Bridge, DismissOnboardingOnlyFromTheWelcomeWindow) {
    open_window("welcome");
    open_window("settings");
    // The refusal is tried first, while onboarding is still open. Once dismissed, the stage could
    // no longer show whether the refused call had changed it.
    expect_answer(invoke("settings", "dismiss_onboarding"), rejected("forbidden"), "settings");
    EXPECT_NE(app().state<Ui>().onboarding.get().stage, OnboardingStage::Dismissed);

    expect_answer(invoke("welcome", "dismiss_onboarding"), Answer{true, nullptr, ""}, "welcome");
    EXPECT_EQ(app().state<Ui>().onboarding.get().stage, OnboardingStage::Dismissed);
    // A successful dismissal has four visible effects: the stored stage, one event to the popover,
    // the hidden window and one cancel request to the host.
    EXPECT_EQ(emitted("main", "onboarding-dismissed").size(), 1u);
    EXPECT_FALSE(app().window("welcome")->is_visible().value());
    EXPECT_EQ(host_requests("cancelOnboarding").size(), 1u);
}

// Pins the order inside the command: the stage is stored first, then the event is emitted, and
// hiding the window and cancelling at the host follow. A failure in the middle keeps the first
// step and skips the last two.
TEST_F(Bridge, DismissOnboardingStopsAtAFailedEmitButStaysDismissed) {
    open_window("welcome");
    (void)app().window("welcome")->show();
    // The window was shown just above so that its visibility at the end proves the hide was
    // skipped. The injected text must come back to the page unchanged.
    app().fail("emit_all", ErrorCode{"event loop not running"});
    expect_answer(invoke("welcome", "dismiss_onboarding"), rejected("event loop not running"),
                  "emit failed");
    EXPECT_EQ(app().state<Ui>().onboarding.get().stage, OnboardingStage::Dismissed);
    EXPECT_TRUE(app().window("welcome")->is_visible().value());
    EXPECT_TRUE(host_requests("cancelOnboarding").empty());
}

// Script errors are stored with three fixed slots, and other known events with their name and the
// caller's label.
TEST_F(Bridge, DiagnosticUiEventsReachTheJournal) {
    open_window("settings");
    struct Case {
        std::string label;
        Json args;
        Answer want;
        Json record;  // null for none
    };
    // An absent or null position becomes null in the record, and 4294967295, the largest unsigned
    // 32-bit value, is still accepted. A heartbeat drops the line it was sent with, and an unknown
    // event is refused without a record.
    const std::vector<Case> cases = {
        {"main",
         {{"event", "jsError"}},
         {true, nullptr, ""},
         {{"jsError", {nullptr, nullptr, nullptr}}}},
        {"main",
         {{"event", "jsError"}, {"asset", "app.js"}, {"line", 4294967295ULL}, {"column", nullptr}},
         {true, nullptr, ""},
         {{"jsError", {"app.js", 4294967295ULL, nullptr}}}},
        {"settings",
         {{"event", "heartbeat"}, {"line", 3}},
         {true, nullptr, ""},
         {{"ui", "heartbeat"}, {"label", "settings"}}},
        {"main",
         {{"event", "uiReady"}},
         {true, nullptr, ""},
         {{"ui", "uiReady"}, {"label", "main"}}},
        {"main",
         {{"event", "unhandledRejection"}},
         {true, nullptr, ""},
         {{"ui", "unhandledRejection"}, {"label", "main"}}},
        {"main", {{"event", "foo"}}, rejected("invalid_request"), nullptr},
    };
    for (const auto& c : cases) {
        // Counted per case because the journal keeps growing. An accepted event must add exactly
        // one record, which is then the last.
        const size_t before = journal().size();
        expect_answer(invoke(c.label, "diagnostic_ui_event", c.args), c.want, c.args.dump());
        auto records = journal();
        if (c.record.is_null()) {
            EXPECT_EQ(records.size(), before) << c.args.dump();
        } else {
            ASSERT_EQ(records.size(), before + 1) << c.args.dump();
            EXPECT_EQ(records.back(), c.record);
        }
    }
}

TEST_F(Bridge, QuitAppHidesTheCallerAndAsksTheLoopToExit) {
    open_window("settings");
    (void)app().window("settings")->show();
    // The window was shown beforehand, so finding it hidden afterwards is the work of this
    // command. The exit is requested once, with code 0, and the test checks the request without
    // running the event loop.
    expect_answer(invoke("settings", "quit_app"), Answer{true, nullptr, ""}, "quit");
    EXPECT_FALSE(app().window("settings")->is_visible().value());
    EXPECT_EQ(count_calls("request_exit:0"), 1);
}

}  // namespace
}  // namespace vpn::shell::testing
