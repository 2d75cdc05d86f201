/*
 * Starts the development driver on a socket in a temporary folder, sends it twelve request lines
 * over one connection and compares the twelve answers by position. The client runs on its own
 * thread while the test thread drains the app, because the page callbacks are expected on the main
 * thread. Those callbacks also record the file paths they get, which shows which requests reached
 * them.
 */
#include "shell/driver/dev_driver.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/json_reader.h"
#include "platform/pipe.h"
#include "support/temp_dir.h"
#include "webview/fake/fake_backend.h"

namespace vpn::shell {
namespace {

using webview::Json;

// Sends each line in turn on one connection and collects the answer lines.
std::vector<Json> converse(const std::filesystem::path& socket, std::vector<std::string> lines) {
    // One deadline covers connecting and all the exchanges, so a driver that stops answering ends
    // the conversation after 20 seconds instead of hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto connection = PipeConnection::connect(socket, deadline).release_value();
    std::vector<Json> answers;
    std::string pending;
    // The next line goes out only after the previous answer has arrived, so answer i belongs to
    // request i.
    for (const std::string& line : lines) {
        const std::string sent = line + "\n";
        EXPECT_TRUE(connection.write_all(as_bytes(sent), deadline).has_value());
        while (pending.find('\n') == std::string::npos) {
            std::uint8_t chunk[4096];
            auto got = connection.read_some(chunk, deadline);
            // An error or the end of the stream returns the answers collected so far; the count
            // check in the test then fails before an index is used.
            if (got.is_error() || got.value() == 0) {
                return answers;
            }
            pending.append(reinterpret_cast<const char*>(chunk), got.value());
        }
        // A read may bring part of a line or more than one line. Bytes after the newline stay in
        // pending for the next round.
        const std::size_t end = pending.find('\n');
        answers.push_back(read_json(pending.substr(0, end), codes::invalid_request).value());
        pending.erase(0, end + 1);
    }
    return answers;
}

TEST(DevelopmentDriver, AnswersEachRequestLineOnTheMainThread) {
    webview::AppConfig config;
    config.identifier = "test";
    webview::WindowDesc main;
    main.label = "main";
    main.url = "index.html";
    config.windows.push_back(main);
    auto runtime = webview::fake::build_fake_runtime(config, {}).release_value();
    auto& app = runtime->fake();

    std::vector<std::string> snapshots;
    webview::PageDriver page;
    // Echoes the window label and the arguments, so the answer proves that both came through the
    // driver unchanged. The body "throw" takes the failing path instead.
    page.call = [&app](webview::Window& window, std::string body, const Json& args,
                       std::function<void(webview::Answer)> done) {
        EXPECT_TRUE(app.on_main_thread());
        if (body == "throw") {
            done(webview::Answer{false, nullptr, "Error: thrown"});
            return;
        }
        done(webview::Answer{true, Json{{"window", window.label()}, {"args", args}}, {}});
    };
    page.snapshot = [&snapshots](webview::Window&, std::filesystem::path file,
                                 std::function<void(bool)> done) {
        // The path is recorded before the result is chosen, so a snapshot that fails still appears
        // in the list.
        snapshots.push_back(file.string());
        done(file.string() != "/unwritable.png");
    };
    std::vector<std::string> saves;
    page.answer_save = [&saves](std::filesystem::path file, std::function<void(bool)> done) {
        saves.push_back(file.string());
        done(true);
    };
    testing::TempDir folder;
    const auto socket = folder / "driver.sock";
    auto driver = serve_development_driver(socket, app.shared_from_this(), page);
    ASSERT_TRUE(driver.has_value());

    // converse blocks on the socket, so it needs another thread; on this one nobody would be left
    // to drain the app and the conversation would stall.
    auto answers = std::async(std::launch::async, [&] {
        return converse(socket,
                        {
                            R"({"op":"windows"})",
                            R"({"op":"eval","window":"main","body":"return x","args":{"x":1}})",
                            R"({"op":"eval","window":"main","body":"throw"})",
                            R"({"op":"eval","window":"nowhere","body":"1"})",
                            R"({"op":"snapshot","window":"main","path":"/tmp/a.png"})",
                            R"({"op":"snapshot","window":"main","path":"/unwritable.png"})",
                            R"({"op":"answerSave","path":"/tmp/saved.zip"})",
                            R"({"op":"eval","window":"main"})",
                            R"({"op":"launch"})",
                            R"(not json)",
                            R"({"op":"windows","extra":1})",
                            R"({"op":"answerSave"})",
                        });
    });
    // Waits at most 5 ms between drains, which keeps the main thread's work moving until the last
    // answer is in.
    while (answers.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
        app.drain();
    }
    const std::vector<Json> got = answers.get();
    ASSERT_EQ(got.size(), 12u);
    ASSERT_EQ(got[0].at("value").size(), 1u);
    EXPECT_EQ(got[0].at("value")[0].at("label"), "main");
    EXPECT_TRUE(got[0].at("value")[0].at("visible").get<bool>());
    EXPECT_TRUE(got[0].at("value")[0].at("rect").contains("width"));
    EXPECT_EQ(got[1], (Json{{"ok", true}, {"value", {{"window", "main"}, {"args", {{"x", 1}}}}}}));
    EXPECT_EQ(got[2], (Json{{"ok", false}, {"error", "Error: thrown"}}));
    // The same kind of request succeeds for "main", so the error comes from looking up the label.
    EXPECT_EQ(got[3].at("error"), "unknownWindow");
    EXPECT_EQ(got[4], (Json{{"ok", true}}));
    EXPECT_EQ(got[5].at("error"), "snapshotFailed");
    EXPECT_EQ(got[6], (Json{{"ok", true}}));
    // Malformed requests are answered and the connection goes on.
    for (std::size_t i = 7; i < got.size(); ++i) {
        EXPECT_EQ(got[i], (Json{{"ok", false}, {"error", "invalid_request"}})) << i;
    }
    EXPECT_EQ(snapshots, (std::vector<std::string>{"/tmp/a.png", "/unwritable.png"}));
    // One entry although two answerSave requests were sent: the one without a path was refused
    // before it reached the callback.
    EXPECT_EQ(saves, std::vector<std::string>{"/tmp/saved.zip"});
}

}  // namespace
}  // namespace vpn::shell
