/*
 * Runs the shell on a fake webview runtime with every outside effect replaced by a member the test
 * controls. The constructor wires the shell's event handlers and services, builds the runtime and
 * drains the start-up work. From then on spawned tasks and timers pile up in queues, and settle()
 * and fire_timers() empty them on real threads that are joined before the call returns. The queues
 * and the recorded requests and records are shared with those threads, so mutex_ guards them.
 */
#include "shell_fixture.h"

#include <thread>

#include "shell/tray.h"
#include "startup_tray.h"

namespace vpn::shell::testing {

namespace {

// Only main is left to be created with the application. The other two carry create = false, so a
// test can tell from the recorded calls when the shell builds one.
webview::AppConfig shell_config() {
    webview::AppConfig config;
    config.identifier = "com.example.shell-test";
    webview::WindowDesc main{.label = "main", .url = "index.html", .title = "Main"};
    main.width = 380;
    main.height = 440;
    main.visible = false;
    main.decorations = false;
    webview::WindowDesc settings{.label = "settings", .url = "index.html", .title = "Settings"};
    settings.width = 720;
    settings.height = 420;
    settings.create = false;
    settings.visible = false;
    webview::WindowDesc welcome{.label = "welcome", .url = "index.html", .title = "Welcome"};
    welcome.width = 480;
    welcome.height = 560;
    welcome.create = false;
    welcome.visible = false;
    config.windows = {main, settings, welcome};
    return config;
}

}  // namespace

ShellTest::ShellTest(webview::fake::FakeOptions options) {
    webview::Handlers handlers;
    handlers.window_event = on_window_event;
    handlers.tray_event = on_tray_icon_event;
    handlers.menu_event = on_tray_menu_event;
    handlers.setup = [this](webview::App& app) -> Result<void> {
        auto services = std::make_shared<Services>();
        services->run_host_operation = [this](const Json& request) -> Result<Json> {
            {
                // The request is recorded before the answer is chosen, so a refused or unavailable
                // call still shows up in host_requests(). The inner block drops the lock before
                // host_ runs, because mutex_ is not recursive and host_ may call back into the
                // fixture.
                std::lock_guard lock(mutex_);
                host_requests_.push_back(request);
            }
            return host_ ? host_(request) : Result<Json>(codes::unavailable);
        };
        services->system_uses_light_theme = [this] { return light_theme_; };
        services->is_trusted_caller = [this](webview::App&, webview::Window&) { return trusted_; };
        services->cancel_onboarding_on_close = [this](std::shared_ptr<webview::App>) {
            ++onboarding_cancels_;
        };
        services->offer_runtime_record = [this](Json record) {
            std::lock_guard lock(mutex_);
            records_.push_back(std::move(record));
            return true;
        };
        services->spawn = [this](std::function<void()> task) {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
            return true;
        };
        // The delay is dropped: a held timer is due whenever the test calls fire_timers().
        services->run_after = [this](std::chrono::milliseconds, std::function<void()> task) {
            std::lock_guard lock(mutex_);
            timers_.push_back(std::move(task));
        };
        services->wall_clock = &wall_;
        services->monotonic_clock = &monotonic_;
        services->system = &system_;
        services->launcher = &launcher_;
        manage_shell_states(app, services);
        return app.build_tray(startup_tray());
    };
    auto built = webview::fake::build_fake_runtime(shell_config(), handlers, std::move(options));
    VPN_VERIFY(built.has_value());
    runtime_ = std::move(built).release_value();
    app().drain();
}

ShellTest::~ShellTest() {
    // After end_loop() there is no runtime left, and app() would dereference null.
    if (!runtime_)
        return;
    // Timers go first because one may spawn tasks or post main-thread work, which settle() then
    // finishes.
    fire_timers();
    settle();
}

std::shared_ptr<FakeApp> ShellTest::end_loop() {
    // The handle has to be taken before the reset, since app() reaches the application through
    // runtime_.
    auto handle = std::static_pointer_cast<FakeApp>(app().shared_from_this());
    runtime_.reset();
    return handle;
}

void ShellTest::settle() {
    for (;;) {
        size_t ran = app().drain();
        std::vector<std::function<void()>> batch;
        {
            std::lock_guard lock(mutex_);
            // Taking the whole batch lets the tasks run without the lock, so a task that spawns
            // another can take mutex_. The new one waits for the next round.
            batch.swap(tasks_);
        }
        if (batch.empty() && ran == 0)
            return;
        std::vector<std::thread> threads;
        for (auto& task : batch)
            threads.emplace_back(std::move(task));
        // Joining before the next drain means that work the tasks posted to the main thread is
        // seen in the following round. A task must therefore not wait for main-thread work, as
        // nothing drains it during the join.
        for (auto& thread : threads)
            thread.join();
    }
}

void ShellTest::fire_timers() {
    std::vector<std::function<void()>> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(timers_);
    }
    // Timers run one after another in the order they were armed. One armed by a running timer
    // stays queued for the next call.
    for (auto& timer : batch)
        std::thread(std::move(timer)).join();
}

size_t ShellTest::armed_timers() {
    std::lock_guard lock(mutex_);
    return timers_.size();
}

void ShellTest::publish(const Json& state) {
    std::thread([&] { publish_state(app(), state); }).join();
}

int ShellTest::count_calls(std::string_view call) {
    int count = 0;
    for (const auto& made : app().calls())
        count += made == call;
    return count;
}

std::vector<Json> ShellTest::host_requests() {
    std::lock_guard lock(mutex_);
    return host_requests_;
}

std::vector<Json> ShellTest::records() {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<Json> ShellTest::emitted(std::string_view label) {
    std::vector<Json> states;
    for (auto& [event, payload] : app().page_events(label)) {
        if (event == "vpn-state")
            states.push_back(payload);
    }
    return states;
}

}  // namespace vpn::shell::testing
