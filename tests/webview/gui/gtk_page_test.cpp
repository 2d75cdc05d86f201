// Page-level behaviour that only a real web engine shows: the app scheme's headers and policy,
// shared storage, and who may reach the bridge.
#include <gtest/gtest.h>

#include <mutex>

#include "conformance/harness.h"
#include "webview/gtk/driver/gtk_driver.h"
#include "webview/gtk/gtk_backend.h"

namespace vpn::webview::testing {
namespace {

// Gives each test a fresh runtime whose main page has loaded, and records page loads and the
// commands that reach the app's handler.
class GtkPage : public ::testing::Test {
protected:
    void SetUp() override {
        harness_ = make_harness();
        // The skip returns from SetUp and googletest then leaves out the test body, so no test
        // touches the null `runtime_`.
        if (auto reason = harness_->unavailable())
            GTEST_SKIP() << *reason;
        Handlers handlers;
        handlers.page_load = [this](App&, Window& window) {
            std::lock_guard lock(mutex_);
            loaded_.push_back(window.label());
        };
        // Answers any command with the caller's label, so the page can tell which window the
        // bridge took it for.
        handlers.command = [this](App&, Invocation call) {
            std::lock_guard lock(mutex_);
            commands_.push_back(call.command);
            call.resolver.resolve(call.caller ? call.caller->label() : "");
            return true;
        };
        auto runtime = harness_->build(test_config(), handlers);
        ASSERT_TRUE(runtime.has_value());
        runtime_ = runtime.release_value();
        wait_loaded("main", 1);
    }

    // Counts loads since the runtime was built, not since this call: after SetUp has seen main's
    // first load, a navigation in main is awaited with 2. The lock is taken inside the condition
    // and dropped between checks, so the handlers can record while the loop is pumped.
    void wait_loaded(const std::string& label, size_t times) {
        ASSERT_TRUE(harness_->pump_until(*runtime_, [&] {
            std::lock_guard lock(mutex_);
            return size_t(std::count(loaded_.begin(), loaded_.end(), label)) >= times;
        }));
    }

    // Runs `body` as an async function in the page, so it may use `await` and `return`. `label`
    // must name an existing window.
    Answer js(const std::string& label, const std::string& body,
              const Json& args = Json::object()) {
        auto window = runtime_->app().window(label);
        std::optional<Answer> answer;
        gtk::call_page_function(*window, body, args, [&](Answer a) { answer = std::move(a); });
        harness_->pump_until(*runtime_, [&] { return answer.has_value(); });
        return answer.value_or(Answer{false, nullptr, "timed out"});
    }

    std::unique_ptr<Harness> harness_;
    std::unique_ptr<Runtime> runtime_;
    // Guards `loaded_` and `commands_`. Do not hold it while pumping: the handlers take it too,
    // and it is not recursive.
    std::mutex mutex_;
    std::vector<std::string> loaded_;
    std::vector<std::string> commands_;
};

TEST_F(GtkPage, SchemeServesWithHeadersAndThePolicyBlocksWhatItShould) {
    // The fetch from the other origin and the eval are caught one by one, so a block becomes a
    // value to compare instead of failing the whole call.
    Answer page = js("main", R"(
        const r = await fetch('app.js');
        let other = 'allowed';
        try { await fetch('app://other/app.js'); } catch (e) { other = 'blocked'; }
        let evaluated = 'ran';
        try { eval('1'); } catch (e) { evaluated = e.name; }
        return {
            status: r.status,
            type: r.headers.get('content-type'),
            nosniff: r.headers.get('x-content-type-options'),
            csp: r.headers.get('content-security-policy'),
            secure: window.isSecureContext,
            scriptRan: window.scriptRan === true,
            styled: getComputedStyle(document.body).backgroundColor,
            inlineRan: window.inlineRan === true,
            evaluated, other,
        };
    )");
    ASSERT_TRUE(page.ok) << page.error;
    const Json& v = page.value;
    EXPECT_EQ(v["status"], 200);
    EXPECT_EQ(v["type"], "text/javascript; charset=utf-8");
    EXPECT_EQ(v["nosniff"], "nosniff");
    // The header must carry the configured policy unchanged.
    EXPECT_EQ(v["csp"], test_config().csp);
    EXPECT_EQ(v["secure"], true);
    EXPECT_EQ(v["scriptRan"], true) << "external script must run despite nosniff";
    EXPECT_EQ(v["styled"], "rgb(200, 230, 255)");
    EXPECT_EQ(v["inlineRan"], false);
    // `script-src 'self'` without 'unsafe-eval' makes eval throw this error.
    EXPECT_EQ(v["evaluated"], "EvalError");
    EXPECT_EQ(v["other"], "blocked");
}

TEST_F(GtkPage, LocalStorageIsSharedWithStorageEvents) {
    // Both windows are configured with `create = false`, so the test builds them from their
    // descriptions.
    for (const char* label : {"settings", "welcome"})
        ASSERT_TRUE(runtime_->app()
                        .build_window(*runtime_->app().window_desc(label), std::nullopt)
                        .has_value());
    // Both pages must have loaded before main writes: their script registers the storage listener,
    // and an event fired earlier would be lost.
    wait_loaded("settings", 1);
    wait_loaded("welcome", 1);
    ASSERT_TRUE(js("main", "localStorage.setItem('settings-tab', 'agents'); return null;").ok);
    for (const std::string label : {"settings", "welcome"}) {
        EXPECT_EQ(js(label, "return localStorage.getItem('settings-tab');").value, "agents");
        // The event may arrive after the value is already readable, so it is polled for. Comparing
        // the whole array also catches a duplicate event.
        EXPECT_TRUE(harness_->pump_until(*runtime_, [&] {
            return js(label, "return window.storageEvents;").value ==
                   Json::parse(R"([["settings-tab","agents"]])");
        })) << label;
    }
}

TEST_F(GtkPage, OnlyTheAppsOwnTopPageReachesTheBridge) {
    // The handler lives in a separate script world: the page world cannot post to it directly,
    // so neither can any frame.
    Answer direct = js("main", R"(
        const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;
        return { handler: !!h, label: window.native.label };
    )");
    ASSERT_TRUE(direct.ok) << direct.error;
    EXPECT_EQ(direct.value, (Json{{"handler", false}, {"label", "main"}}));
    EXPECT_EQ(js("main", "return await window.native.invoke('who', {});").value, "main");

    // Leaving the app scheme is refused; another origin of it loads without the bridge.
    ASSERT_TRUE(js("main", "location.href = 'https://example.com/'; return null;").ok);
    // A refused navigation gives no load to wait for, so a condition that is never true pumps for
    // the full 300 ms, giving a wrongly allowed one time to show.
    harness_->pump_until(
        *runtime_, [] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(runtime_->app().window("main")->current_url().value(), "app://localhost/index.html");

    ASSERT_TRUE(js("main", "location.href = 'app://other/index.html'; return null;").ok);
    // The second load is the other origin's page; the first was counted in SetUp.
    wait_loaded("main", 2);
    EXPECT_EQ(runtime_->app().window("main")->current_url().value(), "app://other/index.html");
    Answer foreign = js("main", "return await window.native.invoke('who', {});");
    EXPECT_FALSE(foreign.ok);
    // Taken only after the last pumped call. The single "who" is the one main sent from its own
    // origin, so the foreign page's attempt never reached the handler.
    std::lock_guard lock(mutex_);
    EXPECT_EQ(commands_, std::vector<std::string>{"who"});
}

TEST_F(GtkPage, EmbeddedFramesAreRefusedByThePolicy) {
    ASSERT_TRUE(js("main", "location.href = 'frame.html'; return null;").ok);
    wait_loaded("main", 2);
    // The 200 ms give the frame time to load if it were allowed. `reachable` turns true only when
    // the frame's document can be read and has content; a cross-origin error is caught and leaves
    // it false.
    Answer frame = js("main", R"(
        await new Promise(r => setTimeout(r, 200));
        const f = document.querySelector('iframe');
        let reachable = false;
        try { reachable = !!f.contentWindow.document.body.innerHTML; } catch (e) {}
        return { native: !!window.native, reachable };
    )");
    ASSERT_TRUE(frame.ok) << frame.error;
    // The policy stops the frame, not the page around it, which keeps its bridge.
    EXPECT_EQ(frame.value["native"], true);
    EXPECT_EQ(frame.value["reachable"], false);
}

TEST_F(GtkPage, PageSetsItsTitleThroughTheBootstrap) {
    // The title call is awaited, so a command wrongly passed on to the handler would be recorded
    // before the check.
    ASSERT_TRUE(js("main", "await window.native.setTitle('Renamed'); return null;").ok);
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(commands_.empty()) << "built-in window commands never reach the app's handler";
}

}  // namespace
}  // namespace vpn::webview::testing
