/*
 * Checks how a published state becomes tray words, menu texts, icon, tooltip, journal records,
 * window events and onboarding. The first tests call the pure helpers with tables of values; the
 * later ones publish states through the shell fixture and read back what the fake app recorded.
 * Revisions tie the steps together: a state older than the last applied one changes nothing on
 * screen, so tests on one app raise the number with each new state. The last tests cover what
 * hidden windows are spared and how they catch up when shown.
 */
#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include "shell/tray_icons.h"
#include "shell_fixture.h"
#include "webview/errors.h"

namespace vpn::shell::testing {
namespace {

using namespace std::chrono_literals;

// Keys in extra replace the defaults, so passing an error overwrites the null one.
Json state(uint64_t revision, std::string phase, Json extra = Json::object()) {
    Json value = {{"revision", revision}, {"phase", std::move(phase)}, {"error", nullptr}};
    value.update(extra);
    return value;
}

std::vector<uint64_t> revisions(const std::vector<Json>& states) {
    std::vector<uint64_t> out;
    for (const Json& sent : states)
        out.push_back(sent["revision"].get<uint64_t>());
    return out;
}

// A required update wins over both "connected" and "disconnected". An error turns only
// "disconnected" into attention: "connected" with "busy" stays on, and "signedOut" with an error
// stays off. "cancelled" and an error that is not text count as no error.
TEST(TrayWords, StateWordFollowsPhaseErrorAndRequiredUpdate) {
    struct Case {
        Json phase;
        Json error;
        bool remote_update;
        std::string_view word;
    };
    const std::vector<Case> cases = {
        {"disconnected", nullptr, false, "off"},
        {"disconnected", "cancelled", false, "off"},
        {"disconnected", "busy", false, "attention"},
        {"disconnected", "serviceUnavailable", false, "attention"},
        {"disconnected", 42, false, "off"},
        {"disconnected", nullptr, true, "attention"},
        {"connected", nullptr, false, "on"},
        {"connected", "busy", false, "on"},
        {"connected", nullptr, true, "attention"},
        {"setup", nullptr, false, "attention"},
        {"access", nullptr, false, "attention"},
        {"update", nullptr, false, "attention"},
        {"signingIn", nullptr, false, "connecting"},
        {"connecting", "cancelled", false, "connecting"},
        {"disconnecting", nullptr, false, "connecting"},
        {"updating", nullptr, false, "connecting"},
        {"restarting", nullptr, false, "connecting"},
        {"signedOut", "serviceUnavailable", false, "off"},
        {"loading", nullptr, false, "off"},
        {"uninstalled", nullptr, false, "off"},
        // A missing or non-text phase reads as disconnected.
        {nullptr, "serviceUnavailable", false, "attention"},
        {7, nullptr, false, "off"},
    };
    for (const auto& c : cases) {
        Json value = {{"error", c.error}, {"remoteUpdateRequired", c.remote_update}};
        // A null phase leaves the key out altogether, while 7 goes in as a number. The missing
        // phase is paired with an error because only "disconnected" turns that into attention; a
        // plain "off" would not tell it from "loading".
        if (!c.phase.is_null())
            value["phase"] = c.phase;
        EXPECT_EQ(tray_state_word(value), c.word) << value.dump();
    }
}

// The key joins the word, the light theme flag and the scale. A whole scale loses its decimals, so
// 1.0 gives "1" and 1.25 stays "1.25".
TEST(TrayWords, IconKeyWritesTheScaleInItsShortestForm) {
    EXPECT_EQ(tray_icon_key("on", false, 1.5), "on-false-1.5");
    EXPECT_EQ(tray_icon_key("off", true, 1.0), "off-true-1");
    EXPECT_EQ(tray_icon_key("attention", true, 1.25), "attention-true-1.25");
}

// Units step by 1024. Bytes are written without decimals, the larger units with one: 1536 / 1024
// gives "1.5 KB/s". GB is the last unit, so 3 * 1024 GB stays "3072.0 GB/s".
TEST(TrayWords, TransferRates) {
    const std::vector<std::pair<double, std::string>> cases = {
        {0, "0 B/s"},
        {1023.4, "1023 B/s"},
        {1024, "1.0 KB/s"},
        {1536, "1.5 KB/s"},
        {1048576, "1.0 MB/s"},
        {12.5 * 1048576, "12.5 MB/s"},
        {5.5 * 1073741824.0, "5.5 GB/s"},
        {3.0 * 1099511627776.0, "3072.0 GB/s"},
    };
    for (const auto& [rate, text] : cases)
        EXPECT_EQ(format_transfer_rate(rate), text) << rate;
}

// The summary is what the journal stores, so free text such as an address must not get into it. A
// word outside the list becomes "unknown", a missing or null error becomes "none", and a wish that
// is not a boolean becomes null. A value that is not an object is read like an empty one.
TEST(TrayWords, SummaryKeepsOnlyAllowListedWords) {
    struct Case {
        Json state;
        Json summary;
    };
    const std::vector<Case> cases = {
        {{{"phase", "uninstalled"}, {"error", 42}, {"desiredConnected", "yes"}},
         {{"phase", "unknown"}, {"code", "unknown"}, {"desiredConnected", nullptr}}},
        {{{"phase", "restarting"}, {"error", nullptr}, {"desiredConnected", true}},
         {{"phase", "restarting"}, {"code", "none"}, {"desiredConnected", true}}},
        {{{"phase", "disconnected"}, {"error", "serviceUnavailable"}, {"desiredConnected", false}},
         {{"phase", "disconnected"}, {"code", "serviceUnavailable"}, {"desiredConnected", false}}},
        {{{"phase", "connected"}, {"error", "someone@example.com"}},
         {{"phase", "connected"}, {"code", "unknown"}, {"desiredConnected", nullptr}}},
        {Json::object(), {{"phase", "unknown"}, {"code", "none"}, {"desiredConnected", nullptr}}},
        {Json::array(), {{"phase", "unknown"}, {"code", "none"}, {"desiredConnected", nullptr}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(summarize_state(c.state), c.summary) << c.state.dump();
}

TrafficSample sample(std::string key, uint64_t revision, uint64_t received, uint64_t sent,
                     std::chrono::nanoseconds at) {
    return TrafficSample{std::move(key), revision, received, sent, at};
}

// The stored sample has 1000 received and 500 sent bytes at 100 s. Two seconds later 3048 and 1524
// give (3048 - 1000) / 2 = 1024 and (1524 - 500) / 2 = 512 bytes per second. Six seconds is still
// accepted and one nanosecond more is not. An unchanged counter gives the rate 0, but one falling
// counter voids both rates.
TEST(TrayWords, RatesNeedOneConnectionAnElapsedTimeUpToSixSecondsAndGrowingCounters) {
    const auto t0 = 100s;
    const TrafficSample stored = sample("k", 1, 1000, 500, t0);
    struct Case {
        TrafficSample observed;
        std::optional<std::pair<double, double>> rates;
    };
    const std::vector<Case> cases = {
        {sample("k", 2, 3048, 1524, t0 + 2s), std::pair(1024.0, 512.0)},
        {sample("k", 2, 7000, 500, t0 + 6s), std::pair(1000.0, 0.0)},
        {sample("k", 2, 7000, 500, t0 + 6s + 1ns), std::nullopt},
        {sample("k", 2, 7000, 500, t0), std::nullopt},
        {sample("k", 2, 7000, 500, t0 - 1s), std::nullopt},
        {sample("other", 2, 3048, 1524, t0 + 2s), std::nullopt},
        {sample("k", 2, 999, 1524, t0 + 2s), std::nullopt},
        {sample("k", 2, 3048, 499, t0 + 2s), std::nullopt},
    };
    for (const auto& c : cases) {
        auto rates = compute_traffic_rates(stored, c.observed);
        // Stops the test on a mismatch, so the expected pair below is read only when it exists.
        ASSERT_EQ(rates.has_value(), c.rates.has_value()) << c.observed.taken_at.count();
        if (rates) {
            EXPECT_DOUBLE_EQ(rates->download, c.rates->first);
            EXPECT_DOUBLE_EQ(rates->upload, c.rates->second);
        }
    }

    // The same limit of six seconds, again with the exact limit included. Unlike the rates,
    // freshness accepts a negative age.
    EXPECT_TRUE(get_fresh_traffic_sample(stored, t0 + 6s));
    EXPECT_FALSE(get_fresh_traffic_sample(stored, t0 + 6s + 1ns));
    EXPECT_TRUE(get_fresh_traffic_sample(stored, t0 - 1s)) << "a clock going back counts as fresh";
    EXPECT_FALSE(get_fresh_traffic_sample(std::nullopt, t0));
}

using PublishTest = ShellTest;

// Only the exact "ru" gives Russian; "RU" or no language gives English. While connecting, the
// toggle already offers to disconnect, and while disconnecting it offers to connect, so it names
// the opposite of where the connection is heading.
TEST_F(PublishTest, MenuTextsFollowPhaseAndLanguage) {
    struct Case {
        Json phase;
        Json language;
        std::vector<std::string> texts;  // status, toggle, open, settings, quit
    };
    const std::vector<std::string> en_rest = {"Open Талво VPN", "Settings…", "Quit Талво VPN"};
    const std::vector<std::string> ru_rest = {"Открыть Талво VPN", "Настройки…",
                                              "Завершить Талво VPN"};
    auto texts = [](std::string status, std::string toggle, const std::vector<std::string>& rest) {
        std::vector<std::string> all = {std::move(status), std::move(toggle)};
        all.insert(all.end(), rest.begin(), rest.end());
        return all;
    };
    const std::vector<Case> cases = {
        {"connected", "en", texts("Connected", "Disconnect", en_rest)},
        {"connected", "ru", texts("Подключено", "Отключить", ru_rest)},
        {"connecting", "ru", texts("Подключение…", "Отключить", ru_rest)},
        {"connecting", "RU", texts("Connecting…", "Disconnect", en_rest)},
        {"disconnected", nullptr, texts("Not connected", "Connect", en_rest)},
        {"disconnecting", "ru", texts("Не подключено", "Подключить", ru_rest)},
        {nullptr, "ru", texts("Не подключено", "Подключить", ru_rest)},
    };
    // Rises with each row, because a row with an older revision would be ignored and the previous
    // texts would stay.
    uint64_t revision = 1;
    for (const auto& c : cases) {
        Json value = {{"revision", revision++}};
        if (!c.phase.is_null())
            value["phase"] = c.phase;
        if (!c.language.is_null())
            value["language"] = c.language;
        publish(value);
        std::vector<std::string> shown;
        // Reads the items in the order of tray_menu_item_ids, which has to match the order of the
        // texts in the table.
        for (std::string_view id : tray_menu_item_ids)
            shown.push_back(app().menu_text(id).value_or("?"));
        EXPECT_EQ(shown, c.texts) << value.dump();
        // The flag is what the toggle acts on, so it must agree with the text the user sees in
        // either language.
        EXPECT_EQ(tray().toggle_disconnects.get(),
                  c.texts[1] == "Disconnect" || c.texts[1] == "Отключить");
    }
}

TEST_F(PublishTest, MenuTextsAreSetOnlyWhenTheyChangeAndRetriedAfterAFailure) {
    // Counts attempts over all five items, failed ones included.
    auto sets = [&] {
        int total = 0;
        for (std::string_view id : tray_menu_item_ids)
            total += count_calls("menu." + std::string(id) + ".text");
        return total;
    };
    publish(state(1, "connected"));
    const int first = sets();
    EXPECT_EQ(first, 5);
    publish(state(2, "connected"));
    EXPECT_EQ(sets(), first) << "the poll repeats a state: nothing to set";

    // Only the two texts that follow the phase change; a failed one is set by the next state.
    app().fail("set_menu_text", webview::errors::tray_failed);
    publish(state(3, "disconnected"));
    EXPECT_EQ(sets(), first + 2);
    EXPECT_EQ(app().menu_text("status"), "Connected");
    EXPECT_EQ(app().menu_text("toggle"), "Connect");
    publish(state(4, "disconnected"));
    EXPECT_EQ(sets(), first + 3);
    EXPECT_EQ(app().menu_text("status"), "Not connected");
}

TEST_F(PublishTest, StaleAndUnusableRevisionsOnlyReachTheJournal) {
    // A shown window hears each applied state, so the number of events equals the number of states
    // that were applied.
    ASSERT_TRUE(app().window("main")->show().has_value());
    publish(state(7, "connected"));
    publish(state(6, "disconnected", {{"error", "busy"}}));
    EXPECT_EQ(app().menu_text("status"), "Connected");
    ASSERT_EQ(emitted().size(), 1u);
    EXPECT_EQ(emitted()[0]["revision"], 7);

    // An equal revision is applied and sent again.
    publish(state(7, "connected"));
    EXPECT_EQ(emitted().size(), 2u);

    // A revision must be a non-negative whole number stored as an integer: even 8.0 is refused,
    // although it is above 7. Each value is published once as it is and once with the key removed,
    // ten unusable states in all.
    for (Json revision : {Json(-1), Json(8.0), Json(8.5), Json("8"), Json(nullptr)}) {
        Json value = state(0, "disconnected", {{"error", "serviceUnavailable"}});
        value["revision"] = revision;
        publish(value);
        value.erase("revision");
        publish(value);
    }
    EXPECT_EQ(emitted().size(), 2u);
    EXPECT_EQ(app().menu_text("status"), "Connected");

    // Every summary change was recorded, the stale one included, and repeats were not.
    auto written = records();
    // Four records: connected, the stale "busy", connected again, and one "serviceUnavailable" for
    // all ten unusable states, since their summaries are the same.
    ASSERT_EQ(written.size(), 4u);
    EXPECT_EQ(written[0], (Json{{"code", "none"},
                                {"desiredConnected", nullptr},
                                {"event", "stateChanged"},
                                {"phase", "connected"},
                                {"schemaVersion", 2},
                                {"timestampMs", wall_.unix_millis()}}));
    EXPECT_EQ(written[1]["code"], "busy");
    EXPECT_EQ(written[2]["code"], "none");
    EXPECT_EQ(written[3]["code"], "serviceUnavailable");
}

TEST_F(PublishTest, TooltipCarriesTheSpeedMeasuredBetweenCounterChanges) {
    // The lambda below holds this by reference, so later changes to base apply to each state built
    // afterwards.
    Json base = {{"statisticsAvailable", true},
                 {"showTrafficSpeed", true},
                 {"deviceID", "d1"},
                 {"connectedSince", 1700000000},
                 {"appliedFilteringEnabled", true}};
    auto connected = [&](uint64_t revision, uint64_t received, uint64_t sent) {
        Json value = state(revision, "connected", base);
        value["receivedBytes"] = received;
        value["sentBytes"] = sent;
        return value;
    };
    auto tooltip = [&] { return app().tray("vpn")->desc.tooltip; };

    publish(connected(1, 10000, 5000));
    EXPECT_EQ(tooltip(), "Талво VPN — Connected · ↓ —  ↑ —") << "one sample measures nothing";

    // 2048 more bytes received in 2 s make 1024 B/s, and 1024 more sent make 512 B/s.
    monotonic_.advance(2s);
    publish(connected(2, 12048, 6024));
    EXPECT_EQ(tooltip(), "Талво VPN — Connected · ↓ 1.0 KB/s  ↑ 512 B/s");

    // Publications between two ticks carry the same counters: the last rates stay.
    monotonic_.advance(500ms);
    publish(connected(3, 12048, 6024));
    monotonic_.advance(500ms);
    publish(connected(4, 12048, 6024));
    EXPECT_EQ(tooltip(), "Талво VPN — Connected · ↓ 1.0 KB/s  ↑ 512 B/s");

    // The same revision seen again 7 s later: the sample is too old to speak for now.
    monotonic_.advance(7s);
    publish(connected(4, 12048, 6024));
    EXPECT_EQ(tooltip(), "Талво VPN — Connected · ↓ —  ↑ —");

    // Counters that stood still for the whole window mean an idle connection.
    publish(connected(5, 12048, 6024));
    EXPECT_EQ(tooltip(), "Талво VPN — Connected · ↓ 0 B/s  ↑ 0 B/s");

    // Counters that went down (the service restarted) measure nothing.
    monotonic_.advance(2s);
    // The lower counters are stored as the new starting point. Two seconds later (2148 - 100) / 2
    // = 1024 and (1124 - 100) / 2 = 512 can be measured again.
    publish(connected(6, 100, 100));
    EXPECT_EQ(tooltip(), "Талво VPN — Connected · ↓ —  ↑ —");
    monotonic_.advance(2s);
    publish(connected(7, 2148, 1124));
    EXPECT_EQ(tooltip(), "Талво VPN — Connected · ↓ 1.0 KB/s  ↑ 512 B/s");

    // Another filtering choice is another connection.
    base["appliedFilteringEnabled"] = false;
    monotonic_.advance(2s);
    // Taken as one connection, these counters would give 1.0 KB/s and 512 B/s. The new key
    // prevents that, and this sample becomes the base for the next measurement.
    publish(connected(8, 4196, 2148));
    EXPECT_EQ(tooltip(), "Талво VPN — Connected · ↓ —  ↑ —");

    // A counter that is not a whole number hides the line but keeps the sample.
    Json broken = connected(9, 0, 0);
    broken["receivedBytes"] = 6244.0;
    monotonic_.advance(2s);
    publish(broken);
    EXPECT_EQ(tooltip(), "Талво VPN — Connected");
    // Three seconds after revision 8, whose sample outlived the broken state: (6244 - 4196) / 3 =
    // 682.7 and (3172 - 2148) / 3 = 341.3, rounded to 683 and 341. Had the broken state replaced
    // or dropped the sample, these rates could not come out.
    monotonic_.advance(1s);
    publish(connected(10, 6244, 3172));
    EXPECT_EQ(tooltip(), "Талво VPN — Connected · ↓ 683 B/s  ↑ 341 B/s");

    // Without the preference no line; outside "connected" the sample goes.
    base["showTrafficSpeed"] = false;
    monotonic_.advance(2s);
    publish(connected(11, 8292, 4196));
    EXPECT_EQ(tooltip(), "Талво VPN — Connected");
    publish(state(12, "disconnected", {{"language", "ru"}}));
    EXPECT_EQ(tooltip(), "Талво VPN — Не подключено");
    // Dropping the sample keeps a later connection from being measured against this one.
    EXPECT_FALSE(tray().traffic.get().sample);
}

TEST_F(PublishTest, IconFollowsWordThemeAndScaleAndRetriesAfterAFailure) {
    auto shown = [&] { return app().tray("vpn")->desc.icon.pixels; };
    publish(state(1, "connected"));
    EXPECT_EQ(shown(), load_tray_icon("on", false, 1.0).value().pixels);
    EXPECT_EQ(tray().applied.get().icon_key, "on-false-1");
    int sets = count_calls("tray.vpn.icon");
    publish(state(2, "connected"));
    EXPECT_EQ(count_calls("tray.vpn.icon"), sets) << "an unchanged key sets nothing";

    // Theme and scale change together while the word stays "on", so the new picture comes from
    // these two alone.
    light_theme_ = true;
    app().set_monitors({Monitor{{0, 0, 2880, 1620}, {0, 0, 2880, 1560}, 1.5}}, 0);
    publish(state(3, "connected"));
    EXPECT_EQ(shown(), load_tray_icon("on", true, 1.5).value().pixels);
    EXPECT_EQ(tray().applied.get().icon_key, "on-true-1.5");

    // A failed picture keeps the old key, so the next state tries again.
    app().fail("set_tray_icon", webview::errors::tray_failed);
    publish(state(4, "disconnected", {{"error", "serviceUnavailable"}}));
    EXPECT_EQ(tray().applied.get().icon_key, "on-true-1.5");
    publish(state(5, "disconnected", {{"error", "serviceUnavailable"}}));
    EXPECT_EQ(tray().applied.get().icon_key, "attention-true-1.5");
    EXPECT_EQ(shown(), load_tray_icon("attention", true, 1.5).value().pixels);

    // A failed tooltip is stored anyway and not set again for the same text.
    app().fail("set_tray_tooltip", webview::errors::tray_failed);
    publish(state(6, "connected"));
    EXPECT_EQ(tray().applied.get().applied_tooltip, "Талво VPN — Connected");
    int tooltips = count_calls("tray.vpn.tooltip");
    publish(state(7, "connected"));
    EXPECT_EQ(count_calls("tray.vpn.tooltip"), tooltips);
}

// Walks one app through a row of phases, so each step depends on the stage the earlier ones left.
// "signedOut" opens the window once and the later phases keep the stage active without opening it
// again. An error-carrying restart resets the stage, a finished setup leaves it at None, and an
// unfinished setup under "access" opens it again.
TEST_F(PublishTest, OnboardingOpensForSignedOutAndSetupAndStaysClosedOnceDismissed) {
    struct Step {
        Json state;
        bool opens;
        OnboardingStage stage;
    };
    auto setup = [](bool complete) { return Json{{"setupComplete", complete}}; };
    const std::vector<Step> steps = {
        {state(1, "loading"), false, OnboardingStage::None},
        {state(2, "signedOut"), true, OnboardingStage::Active},
        {state(3, "signingIn"), false, OnboardingStage::Active},
        {state(4, "signedOut"), false, OnboardingStage::Active},
        {state(5, "setup", setup(false)), false, OnboardingStage::Active},
        {state(6, "restarting", {{"error", "busy"}}), false, OnboardingStage::None},
        {state(7, "setup", setup(true)), false, OnboardingStage::None},
        {state(8, "access", setup(false)), true, OnboardingStage::Active},
        {state(9, "connected"), false, OnboardingStage::Active},
    };
    int opened = 0;
    for (const auto& step : steps) {
        publish(step.state);
        settle();
        // Two steps open the window, but it is built once and used again the second time, which is
        // why the expected count stops at 1.
        opened += step.opens;
        EXPECT_EQ(count_calls("build_window:welcome"), std::min(opened, 1)) << step.state.dump();
        EXPECT_EQ(ui().onboarding.get().stage, step.stage) << step.state.dump();
    }
    EXPECT_TRUE(ui().onboarding.get().onboarding_complete);

    // Dismissed: signed-out states leave it closed until a fresh sign-out.
    mark_onboarding_dismissed(app());
    int shows = count_calls("welcome.show");
    publish(state(10, "signedOut"));  // a fresh sign-out after "connected"
    settle();
    EXPECT_EQ(ui().onboarding.get().stage, OnboardingStage::Active);
    // The phase is already "signedOut" when the user dismisses, so revision 11 is a repeat and not
    // a fresh sign-out. The dismissal also holds through "signingIn" and an unfinished setup,
    // while last_phase goes on following the states; it is needed to recognise the next real
    // sign-out.
    mark_onboarding_dismissed(app());
    publish(state(11, "signedOut"));
    publish(state(12, "signingIn"));
    publish(state(13, "setup", setup(false)));
    settle();
    EXPECT_EQ(ui().onboarding.get().stage, OnboardingStage::Dismissed);
    EXPECT_EQ(ui().onboarding.get().last_phase, "setup");
    // The welcome window was built but never fitted, so no show reached it yet.
    EXPECT_EQ(count_calls("welcome.show"), shows);
}

TEST_F(PublishTest, RestartingWithoutAnErrorEndsTheProcessAfterTheEvent) {
    // With an error the restart has not gone through, so the client keeps running.
    publish(state(1, "restarting", {{"error", "busy"}}));
    EXPECT_EQ(count_calls("request_exit:0"), 0);
    EXPECT_EQ(app().state<QuitState>().phase.load(), QuitPhase::Running);

    // "uninstalled" ends the process in the same way as a restart without an error.
    Json uninstalled = {{"revision", 2}, {"phase", "uninstalled"}};
    publish(uninstalled);
    EXPECT_EQ(app().state<QuitState>().phase.load(), QuitPhase::Exiting);
    auto calls = app().calls();
    auto emit = std::find(calls.begin(), calls.end(), "emit_chosen:vpn-state");
    auto exit = std::find(calls.begin(), calls.end(), "request_exit:0");
    ASSERT_NE(exit, calls.end());
    // The search begins behind the first event, which belongs to revision 1, so the one found is
    // that of the final state. It has to precede the exit request, or the pages might never show
    // the last phase.
    EXPECT_LT(std::find(emit + 1, calls.end(), "emit_chosen:vpn-state"), exit)
        << "the windows hear of it before the exit";
    EXPECT_EQ(emitted().back()["phase"], "uninstalled");
    EXPECT_EQ(records().back()["phase"], "unknown") << "not an allow-listed word";
}

TEST_F(PublishTest, WithoutTheTrayIconOnlyTheWindowsHearOfIt) {
    webview::Handlers handlers;
    // Registers the shell's states but creates no tray icon, which is the situation under test.
    handlers.setup = [&](webview::App& other) -> Result<void> {
        manage_shell_states(other, std::make_shared<Services>(services()));
        return ok();
    };
    auto fresh = webview::fake::build_fake_runtime(app().config(), handlers);
    ASSERT_TRUE(fresh.has_value());
    auto& other = fresh.value()->fake();
    std::thread([&] { publish_state(other, state(1, "connected")); }).join();
    EXPECT_EQ(other.page_events("main").size(), 1u);
    for (const auto& call : other.calls())
        EXPECT_NE(call.rfind("tray.", 0), 0u) << call;
}

// Four threads publish 200 shuffled states while the main thread handles clicks, so older states
// often arrive after newer ones. The outcome must still be that of revision 200, whichever thread
// came last.
TEST_F(PublishTest, ConcurrentPublicationsEndWithTheHighestRevisionsTexts) {
    std::vector<Json> states;
    for (uint64_t revision = 1; revision <= 200; ++revision) {
        const char* phase = revision % 3 == 0   ? "connected"
                            : revision % 3 == 1 ? "connecting"
                                                : "disconnected";
        states.push_back(state(revision, phase, {{"language", revision % 2 ? "ru" : "en"}}));
    }
    // The final revision gets a known phase and language before the shuffle. By its number it
    // would be English, so the Russian texts checked at the end show that they come from this
    // state.
    states.back()["phase"] = "disconnected";
    states.back()["language"] = "ru";
    // A fixed seed gives the same order on each run, which leaves the thread timing as the only
    // thing that varies.
    std::shuffle(states.begin(), states.end(), std::mt19937(17));

    ASSERT_TRUE(app().window("main")->show().has_value());
    ASSERT_TRUE(app().build_window(*app().window_desc("settings"), std::nullopt).has_value());
    // Clicks on the toggle get an error back and so bring no extra state into the test.
    host_ = [](const Json&) -> Result<Json> { return codes::busy; };
    std::atomic<int> running{4};
    std::vector<std::thread> publishers;
    for (int t = 0; t < 4; ++t) {
        // t is copied because the loop changes it. Publisher t takes the states t, t + 4, t + 8
        // and so on, so each state is published exactly once.
        publishers.emplace_back([&, t] {
            for (size_t i = t; i < states.size(); i += 4)
                publish_state(app(), states[i]);
            --running;
        });
    }
    // Meanwhile the user keeps choosing the toggle, which the main thread (this one) handles.
    for (int clicks = 0; running > 0;) {
        if (clicks++ < 200)
            app().click_menu("toggle");
        app().drain();
    }
    for (auto& publisher : publishers)
        publisher.join();
    // Work queued after the last drain is finished here, before anything is compared.
    settle();

    EXPECT_EQ(app().menu_text("status"), "Не подключено");
    EXPECT_EQ(app().menu_text("toggle"), "Подключить");
    EXPECT_EQ(tray().last_revision.get(), 200u);
    EXPECT_FALSE(tray().toggle_disconnects.get());
    // No window hears a state older than one it heard, shown or hidden. The shown window's last is
    // the highest; the hidden one may have been spared the highest when it repeats, beyond the
    // counters, the last one it heard.
    const Json& highest = *std::find_if(states.begin(), states.end(),
                                        [](const Json& s) { return s["revision"] == 200; });
    for (std::string_view label : {"main", "settings"}) {
        const auto heard = revisions(emitted(label));
        ASSERT_FALSE(heard.empty()) << label;
        EXPECT_TRUE(std::is_sorted(heard.begin(), heard.end())) << label;
        if (label == "main")
            EXPECT_EQ(heard.back(), 200u) << label;
        else
            EXPECT_FALSE(differs_beyond_counters(emitted(label).back(), highest)) << label;
    }
}

// This comparison decides whether a hidden page needs to hear a state. Too loose, and pages miss a
// change; too strict, and each poll wakes them. Even a counter that disappears is quiet, while a
// change deep inside "devices" or a key added or removed is not.
TEST(StateChanges, OnlyTheRevisionAndTheCountersMayChangeQuietly) {
    const Json before = {{"revision", 4},
                         {"phase", "connected"},
                         {"error", nullptr},
                         {"receivedBytes", 100},
                         {"sentBytes", 50},
                         {"username", "demo"},
                         {"devices", Json::array({{{"id", "d1"}, {"status", "active"}}})}};
    struct Case {
        std::string what;
        std::function<void(Json&)> change;
        bool differs;
    };
    const std::vector<Case> cases = {
        {"nothing", [](Json&) {}, false},
        {"revision and counters",
         [](Json& s) {
             s["revision"] = 5;
             s["receivedBytes"] = 4096;
             s["sentBytes"] = 2048;
         },
         false},
        {"counters gone", [](Json& s) { s.erase("receivedBytes"); }, false},
        {"phase", [](Json& s) { s["phase"] = "disconnecting"; }, true},
        {"error", [](Json& s) { s["error"] = "dnsUnavailable"; }, true},
        {"account", [](Json& s) { s["username"] = "other"; }, true},
        {"nested value", [](Json& s) { s["devices"][0]["status"] = "revoked"; }, true},
        {"key added",
         [](Json& s) {
             s["availableUpdate"] = {{"version", "2.0.0"}};
         },
         true},
        {"key removed", [](Json& s) { s.erase("username"); }, true},
        {"not an object", [](Json& s) { s = Json::array(); }, true},
    };
    for (const auto& c : cases) {
        Json after = before;
        c.change(after);
        EXPECT_EQ(differs_beyond_counters(before, after), c.differs) << c.what;
        // The answer must not depend on which state is older, so an added key and a removed one
        // are treated alike.
        EXPECT_EQ(differs_beyond_counters(after, before), c.differs) << c.what << ", reversed";
    }
}

// A connected state as the poll repeats it: only the revision and the counters move.
Json connected_tick(uint64_t revision, Json extra = Json::object()) {
    // Both counters grow with the revision, so no two ticks are equal as a whole.
    Json value = state(revision, "connected",
                       {{"receivedBytes", 1000 * revision}, {"sentBytes", 500 * revision}});
    value.update(extra);
    return value;
}

// "main" is shown and hears each state; "settings" is built but hidden and hears only real
// changes. The comparison is with the last state that window heard: revision 5 repeats the error
// of 4 and is withheld, and 6 clears it and is sent.
TEST_F(PublishTest, HiddenWindowsHearOnlyStatesTheirPagesWouldRender) {
    ASSERT_TRUE(app().window("main")->show().has_value());
    ASSERT_TRUE(app().build_window(*app().window_desc("settings"), std::nullopt).has_value());
    struct Step {
        Json state;
        bool hidden_hears;
    };
    const std::vector<Step> steps = {
        {connected_tick(1), true},  // news to any page
        {connected_tick(2), false},
        {connected_tick(3), false},
        {connected_tick(4, {{"error", "dnsUnavailable"}}), true},
        {connected_tick(5, {{"error", "dnsUnavailable"}}), false},
        {connected_tick(6), true},
        {state(7, "disconnecting"), true},
        {state(8, "disconnected"), true},
        {state(8, "disconnected"), false},  // the same state again
        {state(9, "disconnected"), false},
    };
    std::vector<uint64_t> all, hidden;
    for (const auto& step : steps) {
        publish(step.state);
        all.push_back(step.state["revision"]);
        if (step.hidden_hears)
            hidden.push_back(step.state["revision"]);
        EXPECT_EQ(revisions(emitted("main")), all) << step.state.dump();
        EXPECT_EQ(revisions(emitted("settings")), hidden) << step.state.dump();
    }
}

// Both windows are hidden. After the first state the four repeats must send nothing, and the tray
// icon's presence is not asked for again either.
TEST_F(PublishTest, WithEveryWindowHiddenTheRepeatsOfThePollCostNoTripToTheMainThread) {
    ASSERT_TRUE(app().build_window(*app().window_desc("settings"), std::nullopt).has_value());
    publish(connected_tick(1));
    const int trips = count_calls("emit_chosen:vpn-state");
    const int tray_questions = count_calls("has_tray:vpn");
    for (uint64_t revision = 2; revision <= 5; ++revision)
        publish(connected_tick(revision));
    EXPECT_EQ(count_calls("emit_chosen:vpn-state"), trips);
    EXPECT_EQ(count_calls("has_tray:vpn"), tray_questions) << "the icon, once there, stays";

    // News for a hidden page still goes out, and a shown window hears every state again.
    publish(connected_tick(6, {{"error", "dnsUnavailable"}}));
    // One trip serves both windows, so the count rises by one and not by two.
    EXPECT_EQ(count_calls("emit_chosen:vpn-state"), trips + 1);
    EXPECT_EQ(revisions(emitted("settings")), (std::vector<uint64_t>{1, 6}));
    ASSERT_TRUE(app().window("main")->show().has_value());
    publish(connected_tick(7, {{"error", "dnsUnavailable"}}));
    // Showing "main" adds no event of its own, because it had already heard revision 6, the newest
    // at that time.
    EXPECT_EQ(revisions(emitted("main")), (std::vector<uint64_t>{1, 6, 7}));
    EXPECT_EQ(revisions(emitted("settings")), (std::vector<uint64_t>{1, 6}));
}

TEST_F(PublishTest, AWindowCatchesUpWithTheNewestStateAsItIsShown) {
    ASSERT_TRUE(app().build_window(*app().window_desc("settings"), std::nullopt).has_value());
    auto settings = app().window("settings");
    publish(connected_tick(1));
    publish(connected_tick(2));
    publish(connected_tick(3));
    EXPECT_EQ(revisions(emitted("settings")), (std::vector<uint64_t>{1}));

    // The newest state arrives as part of showing, before the show is done.
    show_surface(app(), "settings");
    EXPECT_TRUE(settings->is_visible().value());
    EXPECT_EQ(revisions(emitted("settings")), (std::vector<uint64_t>{1, 3}));
    publish(connected_tick(4));
    show_surface(app(), "settings");  // already shown: nothing to catch up
    EXPECT_EQ(revisions(emitted("settings")), (std::vector<uint64_t>{1, 3, 4}));

    // Hidden again: the ticks wait, and only the newest is sent at the next showing.
    ASSERT_TRUE(settings->hide().has_value());
    publish(connected_tick(5));
    publish(connected_tick(6));
    // Called on the window itself this time, so catching up belongs to being shown and not just to
    // show_surface.
    ASSERT_TRUE(settings->show().has_value());
    EXPECT_EQ(revisions(emitted("settings")), (std::vector<uint64_t>{1, 3, 4, 6}));
    ASSERT_TRUE(settings->hide().has_value());
    ASSERT_TRUE(settings->show().has_value());
    EXPECT_EQ(revisions(emitted("settings")), (std::vector<uint64_t>{1, 3, 4, 6}))
        << "nothing newer was published meanwhile";

    // The popover, shown beside the tray, catches up the same way.
    show_popover(app());
    // It heard revision 1 while hidden and missed the ticks 2 to 6, so it gets the last of them
    // now.
    EXPECT_EQ(revisions(emitted("main")), (std::vector<uint64_t>{1, 6}));

    // A window built on demand hears the phase while it waits for its first fit, and the newest
    // state when that fit shows it.
    show_surface(app(), "welcome");
    settle();
    auto welcome = app().window("welcome");
    ASSERT_TRUE(welcome);
    // The new window starts with nothing heard, so 7 is news to it although the phase has long
    // been the same. Revision 8 is a repeat and waits. Revision 6 is missing from its list because
    // it was published before the window existed.
    publish(connected_tick(7));
    publish(connected_tick(8));
    EXPECT_EQ(revisions(emitted("welcome")), (std::vector<uint64_t>{7}));
    // The first fit makes the window visible, and that brings revision 8 along.
    ASSERT_TRUE(fit_window(app(), *welcome, 400).has_value());
    EXPECT_TRUE(welcome->is_visible().value());
    EXPECT_EQ(revisions(emitted("welcome")), (std::vector<uint64_t>{7, 8}));
}

}  // namespace
}  // namespace vpn::shell::testing
