/*
 * Runs the shell's handlers and setup step on the fake webview backend, with the host, clocks,
 * launcher and sleep replaced by fakes that tests can steer and inspect. The constructor installs
 * the fakes, start() builds the runtime from them, and tests then drive it through invoke(),
 * tick() and open_window(), which settle before returning on success. Spawned tasks run on real
 * threads, while main-thread work runs when the test's thread calls drain(), so the waiting loops
 * have to keep draining. One mutex guards the task counters, the wake generation and the recorded
 * lists, and the accessors return copies.
 */
#include "app_fixture.h"

#include <cstdlib>
#include <future>

#include "shell/app_config.h"
#include "shell/poller.h"
#include "shell/setup.h"
#include "support/eventually.h"

namespace vpn::shell::testing {

using namespace std::chrono_literals;

namespace {

webview::AppConfig fake_config() {
    webview::AppConfig config;
    config.identifier = std::string(kAppIdentifier);
    config.windows = window_descriptions();
    return config;
}

}  // namespace

Json make_state(std::string_view phase, std::uint64_t revision, Json error) {
    return Json{{"phase", phase},   {"revision", revision},      {"error", std::move(error)},
                {"language", "en"}, {"desiredConnected", false}, {"setupComplete", true}};
}

AppTest::AppTest() {
    services_ = std::make_shared<Services>();
    services_->run_host_operation = [this](const Json& request) -> Result<Json> {
        {
            // The lock covers the recording alone and is released before host_ runs, so a test's
            // answer may call host_requests() or journal() without deadlock.
            std::lock_guard lock(mutex_);
            host_requests_.push_back(request);
        }
        return host_ ? host_(request) : Result<Json>(vpn::codes::unavailable);
    };
    services_->offer_runtime_record = [](Json) { return true; };
    // running_ rises before the thread exists, so settle() cannot miss a task that has just been
    // spawned. The task itself runs without the lock, which lets it spawn, sleep or record in
    // turn.
    services_->spawn = [this](std::function<void()> task) {
        std::lock_guard lock(mutex_);
        ++running_;
        ++started_tasks_;
        threads_.emplace_back([this, task = std::move(task)] {
            task();
            std::lock_guard done(mutex_);
            --running_;
        });
        return true;
    };
    // Windows built on demand are fitted by the tests; the late-show timer is not needed.
    services_->run_after = [](std::chrono::milliseconds, std::function<void()>) {};
    services_->wall_clock = &wall_;
    services_->monotonic_clock = &monotonic_;
    services_->system = &system_;
    services_->launcher = &launcher_;

    process_ = std::make_shared<ProcessServices>();
    process_->record_runtime_event = [this](std::string_view event, std::string_view stage,
                                            std::optional<std::int64_t> value) {
        std::lock_guard lock(mutex_);
        journal_.push_back(Json{
            {"event", event}, {"stage", stage}, {"value", value ? Json(*value) : Json(nullptr)}});
    };
    process_->record_ui_event = [this](std::string_view stage, std::string_view label) {
        std::lock_guard lock(mutex_);
        journal_.push_back(Json{{"ui", stage}, {"label", label}});
    };
    process_->record_ui_error = [this](std::optional<std::string> asset,
                                       std::optional<std::uint32_t> line,
                                       std::optional<std::uint32_t> column) {
        std::lock_guard lock(mutex_);
        journal_.push_back(
            Json{{"jsError",
                  {asset ? Json(*asset) : Json(nullptr), line ? Json(*line) : Json(nullptr),
                   column ? Json(*column) : Json(nullptr)}}});
    };
    process_->flush_runtime_journal = [this] {
        std::lock_guard lock(mutex_);
        journal_.push_back(Json{{"flush", true}});
    };
    process_->support_link = "https://chat.example/support";
    // Records the requested duration but does not wait it out: the call returns when tick() raises
    // wake_generation_ or when stop is requested. The generation is read under the mutex that also
    // guards the raise, so a tick that follows the record at once is not lost.
    process_->sleep = [this](std::chrono::milliseconds duration, std::stop_token stop) {
        std::unique_lock lock(mutex_);
        sleeps_.push_back(duration);
        ++sleeping_;
        const std::uint64_t generation = wake_generation_;
        wake_.wait(lock, stop, [&] { return wake_generation_ != generation; });
        --sleeping_;
    };
}

AppTest::~AppTest() {
    // Tasks blocked in the fake sleep leave it through their stop token, so the stop comes before
    // the wait for running_ to reach 0. If start() failed or was not called, there is no app to
    // ask.
    if (runtime_)
        app().state<RunState>().stop.request_stop();
    const bool ended = vpn::testing::eventually(
        [&] {
            if (runtime_)
                app().drain();
            std::lock_guard lock(mutex_);
            return running_ == 0;
        },
        20s);
    if (!ended) {
        // Joining a task that never ends would hang the suite.
        ADD_FAILURE() << "tasks still running at the end of the test";
        std::abort();
    }
    // The threads are moved out under the lock and joined after its release. Joining is required
    // even for finished tasks, since destroying a joinable std::thread terminates the process.
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
    }
    for (auto& thread : threads)
        thread.join();
}

Result<void> AppTest::start(std::function<void(FakeApp&)> before_setup) {
    webview::Handlers handlers = make_shell_handlers(ShellWiring{services_, process_, args_});
    if (before_setup) {
        // The capture copies the old setup handler before the assignment replaces it, so the
        // wrapper calls the shell's step and not itself.
        handlers.setup = [before_setup, setup = handlers.setup](webview::App& app) {
            before_setup(static_cast<FakeApp&>(app));
            return setup(app);
        };
    }
    auto built = webview::fake::build_fake_runtime(fake_config(), std::move(handlers), options_);
    if (built.is_error())
        return built.error();
    runtime_ = std::move(built).release_value();
    settle();
    return ok();
}

void AppTest::settle() {
    const bool settled = vpn::testing::eventually(
        [&] {
            const size_t ran = app().drain();
            std::lock_guard lock(mutex_);
            // Both halves are needed: drained work may spawn tasks, and a task may post more work.
            // With the poller asleep and one command still running the counts are 2 and 1, so the
            // wait goes on.
            return ran == 0 && running_ == sleeping_;
        },
        20s);
    if (!settled)
        ADD_FAILURE() << "tasks still running";
}

void AppTest::tick() {
    size_t passes;
    {
        std::lock_guard lock(mutex_);
        // The count is taken together with the raise, so with 3 sleeps recorded the loop below
        // waits for the 4th. settle() alone would not do: until the poller's thread really wakes,
        // it still counts as sleeping.
        passes = sleeps_.size();
        ++wake_generation_;
    }
    wake_.notify_all();
    const bool slept = vpn::testing::eventually(
        [&] {
            app().drain();
            std::lock_guard lock(mutex_);
            return sleeps_.size() > passes;
        },
        20s);
    if (!slept) {
        ADD_FAILURE() << "the poller never slept again";
        return;
    }
    settle();
}

Answer AppTest::invoke(std::string_view label, std::string command, Json args) {
    auto answer = app().invoke(label, std::move(command), std::move(args));
    // Settling comes before the blocking wait because this thread also runs the main-thread work
    // an answer may depend on.
    settle();
    if (answer.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "no answer";
        return Answer{false, nullptr, "no answer"};
    }
    return answer.get();
}

void AppTest::open_window(std::string_view label) {
    // The label must name a configured window, as the description is dereferenced directly.
    auto built = app().build_window(*app().window_desc(label), std::nullopt);
    ASSERT_TRUE(built.has_value());
    settle();
}

int AppTest::run_loop() {
    return runtime_->run(on_run_event);
}

std::vector<Json> AppTest::journal() {
    std::lock_guard lock(mutex_);
    return journal_;
}

std::vector<Json> AppTest::host_requests(std::string_view operation) {
    std::lock_guard lock(mutex_);
    std::vector<Json> found;
    for (const auto& request : host_requests_) {
        // An empty operation matches before the key is looked up, so requests that are not objects
        // are returned as well.
        if (operation.empty() || request.value("operation", "") == operation)
            found.push_back(request);
    }
    return found;
}

std::vector<std::chrono::milliseconds> AppTest::sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

int AppTest::count_calls(std::string_view call) {
    int count = 0;
    for (const auto& made : app().calls())
        count += made == call;
    return count;
}

std::vector<Json> AppTest::emitted(std::string_view label, std::string_view event) {
    std::vector<Json> payloads;
    for (auto& [name, payload] : app().page_events(label)) {
        if (name == event)
            payloads.push_back(payload);
    }
    return payloads;
}

}  // namespace vpn::shell::testing
