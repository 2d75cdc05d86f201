// The whole shell (every handler and the setup step) on the real framework: a page's command
// crosses the real bridge and passes the caller check, and the support link reaches the desktop's
// default handler for https.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "conformance/harness.h"
#include "shell/process_services.h"
#include "shell/setup.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/tray/fake_tray_watcher.h"
#include "task_threads.h"
#include "webview/gtk/driver/gtk_driver.h"
#include "webview/gtk/gtk_backend.h"

namespace vpn::shell {
namespace {

using namespace std::chrono_literals;
using testing::TaskThreads;
using webview::Answer;
using webview::gtk::pump_until;
namespace fs = std::filesystem;

// A default handler for https in this process's own XDG folders that writes the address it is
// given to `out`, as a browser would receive it.
void register_recording_browser(const fs::path& out) {
    // A path cannot be built from a null pointer, so both variables have to be set before this
    // runs.
    const fs::path data = std::getenv("XDG_DATA_HOME");
    const fs::path config = std::getenv("XDG_CONFIG_HOME");
    fs::create_directories(data / "applications");
    fs::create_directories(config);
    const fs::path script = data / "record-url.sh";
    // The script writes to a ".part" file and then renames it, so a test that waits only for `out`
    // to exist cannot read half an address. The path stands in single quotes and must not contain
    // one itself.
    vpn::testing::write_file(script, "#!/bin/sh\nprintf '%s' \"$1\" > '" + out.string() +
                                         ".part' && mv '" + out.string() + ".part' '" +
                                         out.string() + "'\n");
    // The desktop entry's Exec line names the script itself, so it has to be executable.
    fs::permissions(script, fs::perms::owner_all);
    vpn::testing::write_file(
        data / "applications/record-url.desktop",
        "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + script.string() +
            " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n");
    // The desktop entry only says that it can handle https; this list makes it the default.
    vpn::testing::write_file(config / "mimeapps.list",
                             "[Default Applications]\nx-scheme-handler/https=record-url.desktop\n");
}

class ShellBridgeOnGtk : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to come before the runtime is built, or GTK could connect to the desktop's own
        // session bus first.
        ASSERT_TRUE(vpn::testing::use_private_session_bus());
        opened_ = fs::path(std::getenv("XDG_DATA_HOME")) / "opened-url";
        register_recording_browser(opened_);

        auto services = std::make_shared<Services>();
        // This may run on a task's thread while the test reads `requests_` on its own, hence the
        // lock.
        services->run_host_operation = [this](const Json& request) -> Result<Json> {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            return Json{{"phase", "signedOut"},
                        {"revision", ++revision_},
                        {"error", nullptr},
                        {"language", "en"},
                        {"setupComplete", false}};
        };
        // Tasks end before the runtime does: the poller is stopped and every thread joined.
        services->spawn = tasks_.spawner();
        auto process = std::make_shared<ProcessServices>();
        process->record_runtime_event = [](std::string_view, std::string_view,
                                           std::optional<std::int64_t>) {};
        process->record_ui_event = [](std::string_view, std::string_view) {};
        process->record_ui_error = [](std::optional<std::string>, std::optional<std::uint32_t>,
                                      std::optional<std::uint32_t>) {};
        process->flush_runtime_journal = [] {};
        // The link already has a query and a fragment, so a draft has to be joined with "&" and
        // put before "#top".
        process->support_link = "https://support.example/chat?ref=app#top";
        auto built = webview::gtk::build_gtk_runtime(
            webview::testing::test_config(),
            make_shell_handlers(ShellWiring{services, process, {"vpn-desktop", "--background"}}));
        ASSERT_TRUE(built.has_value()) << built.error();
        runtime_ = std::move(built).release_value();
    }

    void TearDown() override {
        // TearDown runs even when an assertion in SetUp failed, and then there may be no runtime
        // to stop.
        if (!runtime_)
            return;
        // The stop comes before the join: a task that loops until it is asked to stop would
        // otherwise hold up `join` without end.
        runtime_->app().state<RunState>().stop.request_stop();
        tasks_.join();
    }

    // Runs `body` as a function in the page and pumps the main loop until its answer arrives. If
    // none comes in time, the result is a failed answer with the error "timed out". `label` has to
    // name a window that exists.
    Answer call(std::string_view label, const std::string& body, const Json& args) {
        std::optional<Answer> answer;
        webview::gtk::call_page_function(*runtime_->app().window(label), body, args,
                                         [&](Answer a) { answer = std::move(a); });
        pump_until([&] { return answer.has_value(); });
        return answer.value_or(Answer{false, nullptr, "timed out"});
    }
    // The popover's page has loaded and reached its bridge.
    bool bridge_ready() {
        // Between looks the main loop works for 50 ms, which is the pause.
        return vpn::testing::eventually(
            [&] {
                // The `!!` turns the bridge object into a plain boolean, which can come back as
                // JSON.
                auto answer = call("main", "return !!window.native;", Json::object());
                if (answer.ok && answer.value == true)
                    return true;
                pump_until([] { return false; }, 50ms);
                return false;
            },
            20s, 0ms);
    }
    Answer invoke(std::string_view label, const std::string& command, const Json& args) {
        // The command and its arguments travel as data rather than as part of the script text, so
        // quotes or Cyrillic letters in them need no escaping.
        return call(label, "return await window.native.invoke(args.cmd, args.args);",
                    Json{{"cmd", command}, {"args", args}});
    }

    fs::path opened_;
    std::unique_ptr<webview::Runtime> runtime_;
    std::mutex mutex_;
    std::vector<Json> requests_;
    std::atomic<std::uint64_t> revision_{0};
    // Declared last and so destroyed first: its destructor joins the threads while the runtime,
    // the mutex and the request list they use still exist.
    TaskThreads tasks_;
};

TEST_F(ShellBridgeOnGtk, APageRequestReachesTheHostAndItsStateIsPublishedBeforeTheAnswer) {
    ASSERT_TRUE(bridge_ready());
    // Shown, so that it hears every state.
    ASSERT_TRUE(runtime_->app().window("main")->show().has_value());
    auto listening = call("main",
                          "window.states = []; window.native.listen('vpn-state', s => "
                          "window.states.push(s)); return true;",
                          Json::object());
    ASSERT_TRUE(listening.ok) << listening.error;
    const Json action{{"operation", "settings"}, {"showTrafficSpeed", true}};
    auto answer = invoke("main", "host_request", Json{{"action", action}});
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.value.value("phase", ""), "signedOut");
    {
        std::lock_guard lock(mutex_);
        // Searched for rather than taken by index, because background tasks may have sent requests
        // of their own.
        EXPECT_NE(std::find(requests_.begin(), requests_.end(), action), requests_.end());
    }
    // The publication reached the page no later than the answer did.
    auto states = call("main", "return window.states;", Json::object());
    ASSERT_TRUE(states.ok);
    // The revision is compared with the answer's own and not with a fixed number, since the
    // counter rises with each host operation, whoever asked for it.
    bool seen = false;
    for (const auto& state : states.value)
        seen = seen || state.value("revision", 0u) == answer.value.value("revision", 0u);
    EXPECT_TRUE(seen) << states.value.dump();

    // What the page may never ask for, even from the app's own page.
    auto refused = invoke("main", "host_request", Json{{"action", {{"operation", "diagnostics"}}}});
    // The same command from the same window went through above with "settings", so it is the
    // operation that is refused.
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "forbidden");
}

TEST_F(ShellBridgeOnGtk, TheSupportLinkOpensInTheDefaultBrowserWithTheDraft) {
    ASSERT_TRUE(bridge_ready());
    // The draft's "&" has to arrive as %26, or it would start another parameter. Spaces become
    // "+", and each Cyrillic letter becomes its two UTF-8 bytes, so the first one gives %D0%BD.
    auto answer = invoke("main", "open_support", Json{{"draft", "нужна помощь & more"}});
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_TRUE(answer.value.is_null());
    // The handler runs as a process of its own, so the file may appear only after the command has
    // been answered.
    ASSERT_TRUE(pump_until([&] { return fs::exists(opened_); }, 20s)) << "the handler never ran";
    EXPECT_EQ(vpn::testing::read_file(opened_),
              "https://support.example/chat?ref=app&text=%D0%BD%D1%83%D0%B6%D0%BD%D0%B0+%D0%BF%D0%"
              "BE%D0%BC%D0%BE%D1%89%D1%8C+%26+more#top");
}

}  // namespace
}  // namespace vpn::shell
