// Behaviour every backend must show; each test executable supplies its own harness.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "conformance/harness.h"

namespace vpn::webview::testing {
namespace {

// Records page loads and window events under one lock, then lets tests wait for them by pumping
// the backend. runtime_ is null until build() has succeeded, so app() and pump_until() may be used
// only after that.
class Conformance : public ::testing::Test {
protected:
    void SetUp() override {
        harness_ = make_harness();
        if (auto reason = harness_->unavailable())
            GTEST_SKIP() << *reason;
    }

    // Builds the test app; windows start hidden so that tests show what they need.
    void build(Handlers handlers = {}, AppConfig config = test_config()) {
        // The test's own handler is kept and called after the load is recorded, outside the lock.
        // Under the lock, a handler that asked loaded() would deadlock, because the mutex is not
        // recursive. The window event handler below follows the same pattern.
        auto user_page_load = handlers.page_load;
        handlers.page_load = [this, user_page_load](App& app, Window& window) {
            {
                std::lock_guard lock(mutex_);
                loaded_.push_back(window.label());
            }
            if (user_page_load)
                user_page_load(app, window);
        };
        auto user_window_event = handlers.window_event;
        handlers.window_event = [this, user_window_event](App& app, Window& window,
                                                          WindowEvent& event) {
            {
                std::lock_guard lock(mutex_);
                events_.emplace_back(window.label(), event);
            }
            if (user_window_event)
                user_window_event(app, window, event);
        };
        auto runtime = harness_->build(std::move(config), std::move(handlers));
        ASSERT_TRUE(runtime.has_value()) << runtime.error().text();
        runtime_ = runtime.release_value();
    }

    App& app() { return runtime_->app(); }

    bool pump_until(const std::function<bool()>& done) {
        return harness_->pump_until(*runtime_, done);
    }

    bool loaded(const std::string& label) {
        std::lock_guard lock(mutex_);
        // Loads are kept as a growing list, not a flag, so a reload adds a second entry for its
        // label and can be counted.
        return std::count(loaded_.begin(), loaded_.end(), label) > 0;
    }

    void wait_loaded(const std::string& label) {
        ASSERT_TRUE(pump_until([&] { return loaded(label); })) << label << " never loaded";
    }

    // Searches all events since the build, so a focus change that has since been reversed still
    // counts.
    bool saw_focus(const std::string& label, bool focused) {
        std::lock_guard lock(mutex_);
        for (const auto& [l, e] : events_) {
            if (l == label && e.kind == WindowEvent::Kind::FocusChanged && e.focused == focused)
                return true;
        }
        return false;
    }

    std::shared_ptr<Window> build_named(const std::string& label) {
        // The label must be in the test configuration: window_desc gives null for an unknown one,
        // and the result is dereferenced here.
        auto built = app().build_window(*app().window_desc(label), std::nullopt);
        EXPECT_TRUE(built.has_value());
        return built.has_value() ? built.value() : nullptr;
    }

    // Declared before runtime_ so that it is destroyed after it.
    std::unique_ptr<Harness> harness_;
    std::unique_ptr<Runtime> runtime_;
    // Guards loaded_ and events_.
    std::mutex mutex_;
    std::vector<std::string> loaded_;
    std::vector<std::pair<std::string, WindowEvent>> events_;
};

TEST_F(Conformance, WindowsMarkedForCreationExistAndOthersAreBuiltOnDemand) {
    std::vector<std::string> at_setup;
    Handlers handlers;
    // Setup runs inside build(), before runtime_ is assigned, so it has to use the App it is given
    // and not app().
    handlers.setup = [&](App& app) -> Result<void> {
        EXPECT_TRUE(app.on_main_thread());
        for (auto& window : app.windows())
            at_setup.push_back(window->label());
        return ok();
    };
    build(handlers);
    EXPECT_EQ(at_setup, std::vector<std::string>{"main"});
    // "settings" has a description in the configuration but no window until one is built from it.
    EXPECT_EQ(app().window("settings"), nullptr);
    ASSERT_NE(app().window_desc("welcome"), nullptr);
    EXPECT_EQ(app().window_desc("welcome")->width, 480);
    EXPECT_EQ(app().window_desc("nope"), nullptr);

    auto settings = build_named("settings");
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(app().window("settings"), settings);
    EXPECT_EQ(app().windows().size(), 2u);
    // Building under a label in use is an error; it does not hand back the existing window.
    auto again = app().build_window(*app().window_desc("settings"), std::nullopt);
    EXPECT_TRUE(again.is_error());
    EXPECT_FALSE(settings->is_visible().value());
}

TEST_F(Conformance, SetupFailureFailsTheBuild) {
    Handlers handlers;
    handlers.setup = [](App&) -> Result<void> { return ErrorCode("setup broke"); };
    // Goes to the harness directly, because the fixture's build() asserts success. The text of the
    // setup error must come back unchanged.
    auto runtime = harness_->build(test_config(), handlers);
    ASSERT_TRUE(runtime.is_error());
    EXPECT_EQ(runtime.error().text(), "setup broke");
}

TEST_F(Conformance, SizePositionAndDecorationsRoundTrip) {
    build();
    auto main = app().window("main");
    ASSERT_TRUE(main->show().has_value());
    double scale = main->scale_factor().value();
    EXPECT_GT(scale, 0);

    // The size is given in logical units, while inner_rect reports physical pixels: at scale 1.5,
    // 400x300 reads back as 600x450. The position is compared unscaled.
    ASSERT_TRUE(main->set_size_logical(400, 300).has_value());
    ASSERT_TRUE(main->set_position(100, 120).has_value());
    // Pumped because the window system may apply the changes later; size and position must all
    // match in the same pass.
    ASSERT_TRUE(pump_until([&] {
        auto inner = main->inner_rect();
        auto outer = main->outer_rect();
        return inner.has_value() && outer.has_value() && inner->width == uint32_t(400 * scale) &&
               inner->height == uint32_t(300 * scale) && outer->x == 100 && outer->y == 120;
    })) << "size "
        << main->inner_rect()->width << "x" << main->inner_rect()->height << " at "
        << main->outer_rect()->x << "," << main->outer_rect()->y;

    EXPECT_FALSE(main->is_decorated().value());
    // Read back without pumping, so a backend has to report the new state as soon as the setter
    // returns.
    ASSERT_TRUE(main->set_decorations(true).has_value());
    EXPECT_TRUE(main->is_decorated().value());
    ASSERT_TRUE(main->set_decorations(false).has_value());
    EXPECT_FALSE(main->is_decorated().value());
    EXPECT_TRUE(main->set_shadow(false).has_value());
    // One zero dimension is enough to refuse the size.
    EXPECT_TRUE(main->set_size_logical(0, 10).is_error());
}

TEST_F(Conformance, ShowHideAndVisibility) {
    build();
    auto main = app().window("main");
    EXPECT_FALSE(main->is_visible().value());
    ASSERT_TRUE(main->show().has_value());
    // Nothing is pumped between the call and the reading, so visibility has to change by the time
    // show() or hide() returns.
    EXPECT_TRUE(main->is_visible().value());
    ASSERT_TRUE(main->hide().has_value());
    EXPECT_FALSE(main->is_visible().value());
    // The window is hidden at this point, and both calls must still succeed.
    ASSERT_TRUE(main->unminimize().has_value());
    ASSERT_TRUE(main->center().has_value());
}

TEST_F(Conformance, PresentingAnotherWindowTakesTheFocus) {
    build();
    auto main = app().window("main");
    auto settings = build_named("settings");
    ASSERT_TRUE(main->show().has_value());
    ASSERT_TRUE(main->focus().has_value());
    harness_->present(*runtime_, "main");
    // Waiting for main to gain the focus first makes sure it has one to lose when settings is
    // presented.
    ASSERT_TRUE(pump_until([&] { return saw_focus("main", true); }));
    harness_->present(*runtime_, "settings");
    ASSERT_TRUE(pump_until([&] { return saw_focus("main", false); }));
    // The old window's loss and the new one's gain may arrive separately, so this is waited for
    // too. A failed reading counts as not focused yet.
    EXPECT_TRUE(pump_until([&] { return settings->is_focused().value_or(false); }));
    EXPECT_FALSE(main->is_focused().value());
}

TEST_F(Conformance, CloseRequestCanBePrevented) {
    Handlers handlers;
    handlers.window_event = [](App&, Window& window, WindowEvent& event) {
        if (event.kind == WindowEvent::Kind::CloseRequested && window.label() == "main") {
            // Preventing the close keeps the window and its label alive; hiding it only takes it
            // off the screen. Other windows do not match the condition and close normally.
            event.prevent_close();
            (void)window.hide();
        }
    };
    build(handlers);
    auto main = app().window("main");
    auto settings = build_named("settings");
    ASSERT_TRUE(main->show().has_value());
    ASSERT_TRUE(settings->show().has_value());

    harness_->request_close(*runtime_, "main");
    // A failed reading counts as still visible, so only a successful "hidden" ends the wait.
    ASSERT_TRUE(pump_until([&] { return !main->is_visible().value_or(true); }));
    // The same object as before, not a window rebuilt under the label.
    EXPECT_EQ(app().window("main"), main);
    ASSERT_TRUE(main->show().has_value());
    EXPECT_TRUE(main->is_visible().value());

    harness_->request_close(*runtime_, "settings");
    // The app must forget the window even though the test still holds a shared pointer to it.
    ASSERT_TRUE(pump_until([&] { return app().window("settings") == nullptr; }));

    // A closed window's label is free again, and the window built under it is listed once, last.
    ASSERT_NE(build_named("welcome"), nullptr);
    ASSERT_NE(build_named("settings"), nullptr);
    std::vector<std::string> labels;
    for (const auto& window : app().windows())
        labels.push_back(window->label());
    EXPECT_EQ(labels, (std::vector<std::string>{"main", "welcome", "settings"}));
}

TEST_F(Conformance, MonitorsHaveWorkAreasAndAPrimaryFallback) {
    build();
    auto monitors = app().monitors();
    ASSERT_FALSE(monitors.empty());
    for (const auto& monitor : monitors) {
        EXPECT_GT(monitor.scale, 0);
        EXPECT_GE(monitor.work.x, monitor.full.x);
        EXPECT_GE(monitor.work.y, monitor.full.y);
        // Widened to 64 bits before the sum, so edges left of the origin stay negative: x -1920
        // with width 1280 ends at -640.
        EXPECT_LE(monitor.work.x + int64_t(monitor.work.width),
                  monitor.full.x + int64_t(monitor.full.width));
        EXPECT_LE(monitor.work.y + int64_t(monitor.work.height),
                  monitor.full.y + int64_t(monitor.full.height));
    }
    auto primary = app().primary_monitor();
    ASSERT_TRUE(primary.has_value());
    // A point on no monitor falls back to the primary one, while the point just inside the
    // primary's corner below has to find it by position.
    EXPECT_EQ(app().monitor_from_point(-100000, -100000), primary);
    EXPECT_EQ(app().monitor_from_point(primary->full.x + 1, primary->full.y + 1), primary);
    EXPECT_EQ(app().primary_monitor_scale(), primary->scale);

    auto main = app().window("main");
    auto current = main->current_monitor();
    // Two layers are checked: the outer value says that the query worked, the inner one that it
    // found a monitor, here for a window never shown.
    ASSERT_TRUE(current.has_value());
    EXPECT_TRUE(current->has_value());
}

TEST_F(Conformance, InvokeResolvesRejectsAndAnswersOnce) {
    std::atomic<int> second_answers_accepted{0};
    Handlers handlers;
    handlers.command = [&](App&, Invocation call) {
        if (call.command == "echo") {
            Json reply = {{"window", call.caller ? call.caller->label() : ""}, {"args", call.args}};
            call.resolver.resolve(reply);
            // resolve() and reject() return whether the answer was taken. The first one settled
            // the call, so both must return false and the counter stays 0.
            second_answers_accepted += call.resolver.resolve("again") ? 1 : 0;
            second_answers_accepted += call.resolver.reject("again") ? 1 : 0;
            return true;
        }
        if (call.command == "fail") {
            call.resolver.reject("boom: failed on purpose");
            return true;
        }
        // The thread takes its own copy of the resolver, which keeps the call open after the
        // handler's Invocation is gone.
        if (call.command == "later") {
            // Answered from another thread after the handler returned.
            std::thread([resolver = call.resolver] {
                resolver.resolve(Json{{"late", true}});
            }).detach();
            return true;
        }
        if (call.command == "drop")
            return true;  // the last copy of the resolver goes away unanswered
        if (call.command == "height") {
            // For a missing or mistyped argument take_arg rejects the call itself, with the
            // messages checked below, so the handler answers only when it has a value.
            auto height = take_arg(call, "height", ArgKind::Number);
            if (height)
                call.resolver.resolve(*height);
            return true;
        }
        // False means that the command is not known here, and the page gets the "unknown command"
        // error. True claims the command even if its answer comes later or never.
        return false;
    };
    build(handlers);
    wait_loaded("main");

    Answer echo = harness_->page_invoke(*runtime_, "main", "echo", Json{{"name", "a b"}});
    ASSERT_TRUE(echo.ok) << echo.error;
    EXPECT_EQ(echo.value, (Json{{"window", "main"}, {"args", {{"name", "a b"}}}}));
    EXPECT_EQ(second_answers_accepted.load(), 0);

    Answer fail = harness_->page_invoke(*runtime_, "main", "fail", Json::object());
    EXPECT_FALSE(fail.ok);
    EXPECT_EQ(fail.error, "boom: failed on purpose");

    Answer unknown = harness_->page_invoke(*runtime_, "main", "nosuch", Json::object());
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.error, "unknown command: nosuch");

    Answer later = harness_->page_invoke(*runtime_, "main", "later", Json::object());
    ASSERT_TRUE(later.ok) << later.error;
    EXPECT_EQ(later.value, (Json{{"late", true}}));

    // A call nobody answers must still fail with a fixed text, or the page would wait for it
    // forever.
    Answer dropped = harness_->page_invoke(*runtime_, "main", "drop", Json::object());
    EXPECT_FALSE(dropped.ok);
    EXPECT_EQ(dropped.error, Resolver::dropped_text);

    Answer missing = harness_->page_invoke(*runtime_, "main", "height", Json::object());
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.error,
              "invalid args `height` for command `height`: missing required key height");
    Answer wrong = harness_->page_invoke(*runtime_, "main", "height", Json{{"height", "tall"}});
    EXPECT_EQ(wrong.error, "invalid args `height` for command `height`: expected a number");
    Answer good = harness_->page_invoke(*runtime_, "main", "height", Json{{"height", 312.5}});
    EXPECT_EQ(good.value, 312.5);
}

TEST_F(Conformance, EmitReachesEveryWindowIncludingHiddenOnes) {
    build();
    build_named("settings");
    wait_loaded("main");
    wait_loaded("settings");
    // Only settings is shown, so the loop below covers one visible and one hidden window.
    ASSERT_TRUE(app().window("settings")->show().has_value());
    ASSERT_FALSE(app().window("main")->is_visible().value());

    // Quotes and script-like text must arrive as data.
    Json payload = {{"text", "'); alert(1); //\"</script>"}, {"n", 7}};
    ASSERT_TRUE(app().emit_all("ping", payload).has_value());
    // An event under another name that must leave no entry: the check below wants exactly one
    // event per page, the ping.
    ASSERT_TRUE(app().emit_all("other", nullptr).has_value());
    for (const std::string label : {"main", "settings"}) {
        ASSERT_TRUE(pump_until([&] { return !harness_->page_events(*runtime_, label).empty(); }))
            << label;
        auto events = harness_->page_events(*runtime_, label);
        ASSERT_EQ(events.size(), 1u) << label;
        EXPECT_EQ(events[0].first, "ping");
        EXPECT_EQ(events[0].second, payload);
    }
}

TEST_F(Conformance, CurrentUrlIsTheAppPage) {
    build();
    wait_loaded("main");
    auto url = app().window("main")->current_url();
    ASSERT_TRUE(url.has_value());
    // Only the scheme and the path's end are fixed; what stands between them may differ from one
    // backend to another.
    EXPECT_TRUE(url->starts_with("app://")) << *url;
    EXPECT_TRUE(url->ends_with("/index.html")) << *url;
}

TEST_F(Conformance, ContentTerminationIsReportedAndAReloadBringsThePageBack) {
    std::atomic<int> terminated{0};
    Handlers handlers;
    handlers.health = [&](App&, Window& window, const WebviewHealth& health) {
        // Other health reports and other windows are left out of the count.
        if (health.kind == WebviewHealth::Kind::ContentTerminated && window.label() == "main")
            ++terminated;
    };
    build(handlers);
    wait_loaded("main");
    harness_->terminate_content(*runtime_, "main");
    ASSERT_TRUE(pump_until([&] { return terminated.load() == 1; }));

    auto count_loads = [&] {
        std::lock_guard lock(mutex_);
        return std::count(loaded_.begin(), loaded_.end(), "main");
    };
    // The first load is already in the list, so loaded("main") would be true at once. The count
    // taken before the reload tells the new load from the old one.
    const auto loads = count_loads();
    ASSERT_TRUE(app().window("main")->reload().has_value());
    EXPECT_TRUE(pump_until([&] { return count_loads() > loads; }));
    // The page answers its bridge again.
    auto answer = harness_->page_invoke(*runtime_, "main", "no_such_command", Json::object());
    // The test registers no command handler, so this error is the expected answer. Getting it
    // shows that a call from the page is delivered and answered again.
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, std::string(unknown_command_prefix) + "no_such_command");
}

TEST_F(Conformance, ManagedStateIsKeptByType) {
    struct Counter {
        int value = 0;
    };
    build();
    EXPECT_EQ(app().try_state<Counter>(), nullptr);
    app().manage(std::make_shared<Counter>(Counter{41}));
    // state() returns a reference to the stored object, so the increment turns 41 into 42 for the
    // next lookup as well.
    app().state<Counter>().value++;
    EXPECT_EQ(app().state<Counter>().value, 42);
    // state() ends the process for a type that was never managed, where try_state() returns null.
    // The empty pattern accepts whatever the process prints.
    EXPECT_DEATH(app().state<std::string>(), "");
}

TEST_F(Conformance, ExitRequestsCanBePreventedAndTheLoopEndsWithTheCode) {
    build();
    // Copied into the worker and used again after run() has returned, to check what a late caller
    // is told.
    auto handle = runtime_->handle();
    std::vector<std::optional<int>> requests;
    std::vector<int> exits;
    std::atomic<bool> synced_from_worker{false};
    std::thread worker;

    // Posted before run(), so the worker starts once the main thread takes up posted work and can
    // serve its run_main_sync call.
    ASSERT_TRUE(app().post_main([&] {
        worker = std::thread([&, handle] {
            // A worker reaches the main thread and waits for it.
            auto done =
                handle->run_main_sync([&] { synced_from_worker = handle->on_main_thread(); });
            EXPECT_TRUE(done.has_value());
            // True means that the request was accepted, not that the app will exit: the callback
            // prevents this one, and the worker goes on to ask with 5.
            EXPECT_TRUE(handle->request_exit(3));  // prevented below
            EXPECT_TRUE(handle->request_exit(5));
        });
    }));
    // Code 3 is prevented and the loop goes on; code 5 passes, brings the final event and becomes
    // the return value. That leaves requests at 3, 5 and exits at 5 alone, with -1 standing for an
    // event without a code.
    int code = runtime_->run([&](App&, RunEvent& event) {
        if (event.kind == RunEvent::Kind::ExitRequested) {
            requests.push_back(event.code);
            if (event.code == 3)
                event.prevent();
        } else {
            exits.push_back(event.code.value_or(-1));
        }
    });
    // run() may return while the worker is still coming back from its last request, so it is
    // joined before the results are checked.
    worker.join();
    EXPECT_EQ(code, 5);
    EXPECT_TRUE(synced_from_worker.load());
    EXPECT_EQ(requests, (std::vector<std::optional<int>>{3, 5}));
    EXPECT_EQ(exits, std::vector<int>{5});

    // The loop has ended: nothing reaches the main thread any more.
    std::thread late([&] {
        // post_main reports the refusal as false and run_main_sync as an error; waiting for a loop
        // that has ended would block the caller forever.
        EXPECT_FALSE(handle->post_main([] {}));
        EXPECT_TRUE(handle->run_main_sync([] {}).is_error());
    });
    late.join();
}

}  // namespace
}  // namespace vpn::webview::testing
