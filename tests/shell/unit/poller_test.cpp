// The status poller, the quit protocol and the run events.
#include <gtest/gtest.h>

#include <future>

#include "app_fixture.h"
#include "shell/poller.h"
#include "shell/publish.h"
#include "shell/quit_state.h"

namespace vpn::shell::testing {
namespace {

using namespace std::chrono_literals;
using webview::RunEvent;

// Answers "status" from a list, one answer per pass; the last one repeats.
class Poller : public AppTest {
protected:
    // The list must not be empty: size() - 1 would wrap around and the index would run past the
    // end.
    void answer_status(std::vector<Result<Json>> answers) {
        host_ = [this, answers = std::move(answers)](const Json& request) -> Result<Json> {
            if (request.value("operation", "") != "status")
                return vpn::codes::invalid_request;
            // The count goes up on each pass, but the index stops at the last element. With five
            // answers, passes 0 to 4 take one each and later passes repeat the fifth.
            const size_t pass = std::min(status_passes_++, answers.size() - 1);
            return answers[pass];
        };
    }
    std::atomic<size_t> status_passes_{0};
};

// The error and both "loading" states leave the window hidden. "disconnected" shows it, and the
// "connected" that follows must not show it a second time.
TEST_F(Poller, ShowsThePrimarySurfaceOnceAtTheFirstStateThatIsNotLoading) {
    answer_status({vpn::codes::unavailable, make_state("loading", 1), make_state("loading", 2),
                   make_state("disconnected", 3), make_state("connected", 4)});
    ASSERT_TRUE(start().has_value());
    // Index 0 is the pass that start() already ran; each tick adds one more, so four ticks use up
    // the five answers.
    const std::vector<int> shown_after_pass = {0, 0, 0, 1, 1};
    EXPECT_EQ(count_calls("main.show"), shown_after_pass[0]);
    for (size_t pass = 1; pass < shown_after_pass.size(); ++pass) {
        tick();
        EXPECT_EQ(count_calls("main.show"), shown_after_pass[pass]) << "after pass " << pass;
    }
    std::vector<std::uint64_t> revisions;
    for (const Json& sent : emitted("main"))
        revisions.push_back(sent["revision"]);
    // Every state is published, errors are not; the hidden popover skips the second "loading",
    // which its page would not render.
    EXPECT_EQ(revisions, (std::vector<std::uint64_t>{1, 3, 4}));
    for (auto slept : sleeps())
        EXPECT_EQ(slept, 2000ms);
    // Five passes, five waits: the failed first pass waits as long as the others and is not
    // retried sooner.
    EXPECT_EQ(sleeps().size(), 5u) << "each pass waits after its answer";
}

TEST_F(Poller, InTheBackgroundOnlyAMissingTrayHostOpensAWindow) {
    // With a tray host the background start keeps its window hidden. Without one the user would
    // have no way in, so the first usable state opens the window. The second pass then repeats
    // revision 1, which a shown window hears again and a hidden one does not: two events against
    // one.
    for (bool tray_host : {true, false}) {
        ExtraApp run;
        run.args_ = {"vpn-desktop", "--background"};
        run.options_.tray_available = tray_host;
        run.host_ = [](const Json&) -> Result<Json> { return make_state("disconnected", 1); };
        ASSERT_TRUE(run.start().has_value());
        run.tick();
        EXPECT_EQ(run.count_calls("main.show"), tray_host ? 0 : 1) << tray_host;
        // Still published: the same state again reaches the popover only while it is shown.
        EXPECT_EQ(run.emitted("main").size(), tray_host ? 1u : 2u);
        EXPECT_EQ(run.app().state<TrayState>().last_revision.get(), 1u);
    }
}

// Drives the run-event callback as the event loop would, with the quit answer under test control.
class Quit : public AppTest {
protected:
    void SetUp() override {
        // Other operations fail, so the poller publishes nothing and any state the windows hear in
        // these tests comes from the quit or from the test itself. The quit is counted before it
        // waits, and its answer is read only after the gate opens.
        host_ = [this](const Json& request) -> Result<Json> {
            if (request.value("operation", "") != "quit")
                return vpn::codes::unavailable;
            ++quits_;
            gate_.wait();
            return quit_answer_;
        };
        ASSERT_TRUE(start().has_value());
    }

    // One exit request on the main thread; true when it was held back.
    bool request_exit(std::optional<int> code = 0) {
        RunEvent event{RunEvent::Kind::ExitRequested, code};
        on_run_event(app(), event);
        return event.prevented;
    }
    QuitPhase phase() { return app().state<QuitState>().phase.load(); }
    // At most once per test, because a promise throws when its value is set twice.
    void open_gate() { release_.set_value(); }

    Result<Json> quit_answer_ = make_state("disconnected", 9);
    // Atomic, since the host call waits at the gate while the test goes on with the main thread's
    // work.
    std::atomic<int> quits_{0};
    std::promise<void> release_;
    // Must stay below release_, which it is built from. A shared future stays ready once opened,
    // so later host calls pass straight through.
    std::shared_future<void> gate_ = release_.get_future().share();
};

// The second request arrives while the first quit still waits at the gate, so it must be held back
// without asking the host again. Success moves the phase to Exiting and asks for the exit itself;
// only that later request is let through.
TEST_F(Quit, TwoRequestsStartOneQuitAndSuccessLetsTheNextThrough) {
    EXPECT_TRUE(request_exit());
    EXPECT_EQ(phase(), QuitPhase::Quitting);
    EXPECT_TRUE(request_exit()) << "held back while quitting";
    open_gate();
    settle();
    EXPECT_EQ(quits_.load(), 1);
    EXPECT_EQ(phase(), QuitPhase::Exiting);
    EXPECT_EQ(count_calls("request_exit:0"), 1);
    EXPECT_EQ(emitted("main").size(), 1u);
    EXPECT_FALSE(request_exit()) << "the exit goes through";
}

// Both kinds of refusal return the phase to Running, show the window and ask for no exit. They
// differ in what is published: an error carries no state, while a state with an error is sent to
// the page.
TEST_F(Quit, ARefusalBringsTheUserBackToTheWindow) {
    struct Case {
        const char* name;
        Result<Json> answer;
        size_t published;
    };
    const std::vector<Case> cases = {
        {"host error", vpn::codes::unavailable, 0},
        {"state with an error", make_state("connected", 9, "serviceUnavailable"), 1},
    };
    for (const auto& c : cases) {
        ExtraApp run;
        run.host_ = [&](const Json& request) -> Result<Json> {
            return request.value("operation", "") == "quit" ? c.answer : vpn::codes::unavailable;
        };
        ASSERT_TRUE(run.start().has_value());
        RunEvent event{RunEvent::Kind::ExitRequested, 0};
        on_run_event(run.app(), event);
        run.settle();
        EXPECT_TRUE(event.prevented) << c.name;
        EXPECT_EQ(run.app().state<QuitState>().phase.load(), QuitPhase::Running) << c.name;
        EXPECT_EQ(run.count_calls("main.show"), 1) << c.name;
        EXPECT_EQ(run.emitted("main").size(), c.published) << c.name;
        EXPECT_EQ(run.count_calls("request_exit:0"), 0) << c.name;
    }
}

// A restart request is let through both times, yet the host is asked to quit just once, because
// the first request already moved the phase to Quitting.
TEST_F(Quit, TheRestartCodeIsNotHeldBackButStillStartsTheQuit) {
    EXPECT_FALSE(request_exit(restart_exit_code));
    EXPECT_EQ(phase(), QuitPhase::Quitting);
    EXPECT_FALSE(request_exit(restart_exit_code));
    open_gate();
    settle();
    EXPECT_EQ(quits_.load(), 1);
}

TEST_F(Quit, AFailingQuitNeverUndoesAnExitSetByAPublishedRestart) {
    quit_answer_ = vpn::codes::unavailable;
    EXPECT_TRUE(request_exit());
    // The update restarts the client while the quit is still with the host.
    std::thread([&] { publish_state(app(), make_state("restarting", 10)); }).join();
    EXPECT_EQ(phase(), QuitPhase::Exiting);
    open_gate();
    settle();
    // The late refusal would normally put the phase back to Running and show the window; here it
    // must find Exiting and leave it alone.
    EXPECT_EQ(phase(), QuitPhase::Exiting);
    EXPECT_EQ(count_calls("main.show"), 0);
    EXPECT_FALSE(request_exit()) << "the publication's exit request goes through";
}

TEST_F(Quit, TheFinalExitRecordsACleanStopFlushesAndStopsThePoller) {
    RunEvent exit{RunEvent::Kind::Exit, 0};
    on_run_event(app(), exit);
    // The stop record has to come before the flush, or it could be lost when the process ends.
    // That is why the last two records are checked by position.
    auto records = journal();
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[records.size() - 2],
              (Json{{"event", "processStopped"}, {"stage", "cleanExit"}, {"value", nullptr}}));
    EXPECT_EQ(records.back(), (Json{{"flush", true}}));
    EXPECT_TRUE(app().state<RunState>().stop.stop_requested());
    // Lets go of any host call still waiting before the fixture is torn down.
    open_gate();
}

TEST_F(Quit, TheTrayQuitEndsTheLoopWithCodeZero) {
    // Opened beforehand, because run_loop() keeps this thread busy until the loop ends and nobody
    // could open the gate later.
    open_gate();
    app().click_menu("quit");
    EXPECT_EQ(run_loop(), 0);
    EXPECT_EQ(quits_.load(), 1);
    auto records = journal();
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[records.size() - 2].value("event", ""), "processStopped");
}

}  // namespace
}  // namespace vpn::shell::testing
