/*
 * Implements the shared test harness on top of the in-memory backend. Queued work runs when a test
 * pumps: pump_until drains the queue on the calling thread and then checks the condition, and
 * page_invoke relies on it to get a command answered. The remaining methods pass straight to the
 * fake app behind the runtime. Tests get the harness through make_harness and see just the Harness
 * interface.
 */
#include "conformance/harness.h"
#include "support/eventually.h"
#include "webview/fake/fake_backend.h"

namespace vpn::webview::testing {
namespace {

// The cast is unchecked, so it is valid only for runtimes that come from FakeHarness::build.
fake::FakeApp& fake_of(Runtime& runtime) {
    return static_cast<fake::FakeRuntime&>(runtime).fake();
}

class FakeHarness : public Harness {
public:
    std::string name() const override { return "fake"; }
    Result<std::unique_ptr<Runtime>> build(AppConfig config, Handlers handlers) override {
        // TRY returns the error to the caller at once. On success, ownership moves into a pointer
        // to the base type.
        auto runtime = TRY(fake::build_fake_runtime(std::move(config), std::move(handlers)));
        return std::unique_ptr<Runtime>(std::move(runtime));
    }
    bool pump_until(Runtime& runtime, const std::function<bool()>& done,
                    std::chrono::milliseconds timeout) override {
        return vpn::testing::eventually(
            [&] {
                // Draining comes before the check, so work that is already queued counts on the
                // first attempt.
                fake_of(runtime).drain();
                return done();
            },
            timeout);
    }
    Answer page_invoke(Runtime& runtime, const std::string& label, const std::string& command,
                       const Json& args) override {
        auto future = fake_of(runtime).invoke(label, command, args);
        if (!pump_until(
                runtime,
                [&] {
                    // A zero wait just polls. Blocking on the future here would stop the thread
                    // that drains the queue, and a command that needs draining would get no
                    // answer.
                    return future.wait_for(std::chrono::milliseconds(0)) ==
                           std::future_status::ready;
                },
                std::chrono::seconds(20)))
            return Answer{false, Json(), "no answer in time"};
        // The future is ready at this point, so get does not block.
        return future.get();
    }
    std::vector<std::pair<std::string, Json>> page_events(Runtime& runtime,
                                                          const std::string& label) override {
        // The test page listens only for "ping".
        auto events = fake_of(runtime).page_events(label);
        std::erase_if(events, [](const auto& event) { return event.first != "ping"; });
        return events;
    }
    void request_close(Runtime& runtime, const std::string& label) override {
        fake_of(runtime).request_close(label);
    }
    void present(Runtime& runtime, const std::string& label) override {
        fake_of(runtime).present(label);
    }
    void terminate_content(Runtime& runtime, const std::string& label) override {
        fake_of(runtime).terminate_content(label, 1);
    }
};

}  // namespace

std::unique_ptr<Harness> make_harness() {
    return std::make_unique<FakeHarness>();
}

}  // namespace vpn::webview::testing
