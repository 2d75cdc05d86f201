/*
 * Runs the shared behaviour tests against the GTK backend. Operations find their window by label
 * at the time of the call; those that need the page run a JavaScript function in it and pump the
 * main loop until its answer arrives, so asynchronous page calls look synchronous to a test.
 * `unavailable` also initialises GTK, so it comes before `build`.
 */
#include <gtest/gtest.h>

#include <thread>

#include <gtk/gtk.h>

#include "conformance/harness.h"
#include "support/isolated_home.h"
#include "webview/errors.h"
#include "webview/gtk/driver/gtk_driver.h"
#include "webview/gtk/gtk_backend.h"

namespace vpn::webview::testing {
namespace {

// Registered during static initialisation, so it is in place before the tests run. googletest owns
// the object; the variable exists only to make the call happen.
[[maybe_unused]] auto* const isolated_home =
    ::testing::AddGlobalTestEnvironment(new vpn::testing::IsolatedHome);

class GtkHarness : public Harness {
public:
    std::string name() const override { return "gtk"; }
    std::optional<std::string> unavailable() const override {
        // gtk_init_check reports a missing display instead of ending the process. The static keeps
        // its first result for later calls.
        static const bool has_display = gtk_init_check(nullptr, nullptr);
        if (has_display)
            return std::nullopt;
        return std::string(errors::no_display.text());
    }
    Result<std::unique_ptr<Runtime>> build(AppConfig config, Handlers handlers) override {
        return gtk::build_gtk_runtime(std::move(config), std::move(handlers));
    }
    bool pump_until(Runtime&, const std::function<bool()>& done,
                    std::chrono::milliseconds timeout) override {
        return gtk::pump_until(done, timeout);
    }
    Answer call(Runtime& runtime, const std::string& label, const std::string& body,
                const Json& args) {
        auto window = runtime.app().window(label);
        if (!window)
            return Answer{false, nullptr, "no window"};
        // Stays empty until the callback runs, which keeps "no answer yet" apart from an answer
        // that reports failure.
        std::optional<Answer> answer;
        gtk::call_page_function(*window, body, args, [&](Answer a) { answer = std::move(a); });
        pump_until(
            runtime, [&] { return answer.has_value(); }, std::chrono::seconds(20));
        return answer.value_or(Answer{false, nullptr, "timed out"});
    }
    Answer page_invoke(Runtime& runtime, const std::string& label, const std::string& command,
                       const Json& args) override {
        // Command and arguments travel as data, not spliced into the script text, so they need no
        // quoting: "who" with {} arrives as {"cmd": "who", "args": {}}.
        return call(runtime, label, "return await window.native.invoke(args.cmd, args.args);",
                    Json{{"cmd", command}, {"args", args}});
    }
    std::vector<std::pair<std::string, Json>> page_events(Runtime& runtime,
                                                          const std::string& label) override {
        Answer answer = call(runtime, label, "return window.received || [];", Json::object());
        std::vector<std::pair<std::string, Json>> events;
        // A failed call yields an empty list, the same as a page that received nothing.
        if (answer.ok && answer.value.is_array()) {
            for (const auto& item : answer.value)
                events.emplace_back(item.at(0).get<std::string>(), item.at(1));
        }
        return events;
    }
    // As in the two methods below, a label without a window is silently ignored.
    void request_close(Runtime& runtime, const std::string& label) override {
        if (auto window = runtime.app().window(label))
            gtk::close_window(*window);
    }
    void present(Runtime& runtime, const std::string& label) override {
        if (auto window = runtime.app().window(label))
            gtk::present_window(*window);
    }
    void terminate_content(Runtime& runtime, const std::string& label) override {
        if (auto window = runtime.app().window(label))
            gtk::terminate_web_process(*window);
    }
};

}  // namespace

std::unique_ptr<Harness> make_harness() {
    return std::make_unique<GtkHarness>();
}

}  // namespace vpn::webview::testing
