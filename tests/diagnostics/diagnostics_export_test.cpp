#include "diagnostics/diagnostics_export.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "base/json_writer.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "webview/errors.h"
#include "webview/fake/fake_backend.h"

namespace vpn::diagnostics {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const Uuid page_token = Uuid::parse("6f1c2a9e-3b1d-4c5e-9f00-112233445566").value();

webview::AppConfig one_window() {
    webview::AppConfig config;
    config.identifier = "test.export";
    config.product_name = "Export";
    webview::WindowDesc settings;
    settings.label = "settings";
    settings.url = "index.html";
    config.windows.push_back(settings);
    return config;
}

Reply service_reply(const Command& command) {
    Reply reply;
    reply.phase = "connected";
    reply.connected = true;
    reply.version = "0.2.35";
    if (std::holds_alternative<Command::DiagnosticsPage>(command.variant))
        reply.diagnostic_page = Page{
            Snapshot{
                true, false,
                "{\"schemaVersion\":2,\"timestampMs\":1699999999000,\"event\":\"heartbeat\"}\n"},
            page_token, std::nullopt};
    return reply;
}

json host_snapshot() {
    return {
        {"client", {{"available", true}, {"truncated", false}, {"jsonl", "{\"timestampMs\":3}\n"}}},
        {"state",
         {{"phase", "connected"},
          {"desiredConnected", "true"},
          {"autoConnect", false},
          {"username", "alice@example.com"},
          {"accessToken", "secret-access-token"},
          {"privateKey", "secret-private-key"}}},
        {"refreshToken", "secret-refresh-token"}};
}

CollectedSources canned_bundle() {
    CollectedSources s;
    s.entries = {{"routes.json", "[]"}};
    s.collection = {{"routes", {{"status", "collected"}, {"exitCode", 0}}},
                    {"client", {{"status", "collected"}}},
                    {"helper", {{"reason", "helper_not_collected"}, {"status", "unavailable"}}}};
    return s;
}

class ExportTest : public ::testing::Test {
protected:
    ExportTest() {
        clock.set_unix_seconds(1'700'000'000);
        context.host = [](const json&) -> Result<json> { return host_snapshot(); };
        context.service = [](const Command& c) -> Result<Reply> { return service_reply(c); };
        context.collect = [] { return canned_bundle(); };
        context.record = [this](std::string_view event, std::string_view stage) {
            std::lock_guard lock(mutex);
            recorded.push_back(std::string(event) + ":" + std::string(stage));
        };
        context.clock = &clock;
        context.flag = &flag;
        context.service_limit = 2s;
        context.host_limit = 2s;
    }

    webview::fake::FakeApp& app() { return runtime->fake(); }
    webview::Window& window() { return *app().window("settings"); }
    std::filesystem::path target() const { return dir / "out.zip"; }

    Result<json> run(std::string_view language = "en", bool trusted = true) {
        return export_diagnostics(
            app(), window(), language,
            [trusted](webview::App&, webview::Window&) { return trusted; }, app().services(),
            context);
    }
    void answer_dialog(std::optional<std::string> path) {
        app().set_save_dialog_answer(std::move(path));
    }
    std::vector<std::string> records() {
        std::lock_guard lock(mutex);
        return recorded;
    }

    std::unique_ptr<webview::fake::FakeRuntime> runtime =
        webview::fake::build_fake_runtime(one_window(), {}).release_value();
    testing::TempDir dir;
    testing::FakeWallClock clock;
    std::atomic<bool> flag{false};
    ExportContext context;
    std::mutex mutex;
    std::vector<std::string> recorded;
};

TEST(ExportDialog, TitleAndName) {
    const std::pair<const char*, const char*> titles[] = {{"ru", "Сохранить диагностику"},
                                                          {"RU", "Save diagnostic logs"},
                                                          {"ru-RU", "Save diagnostic logs"},
                                                          {"en", "Save diagnostic logs"},
                                                          {"", "Save diagnostic logs"}};
    for (auto [language, title] : titles)
        EXPECT_EQ(export_dialog_title(language), title) << language;
    EXPECT_EQ(export_file_name(1'700'000'000), "TalvoVPN-diagnostics-1700000000.zip");
}

TEST_F(ExportTest, SavesTheArchiveRevealsItAndRecordsTheOutcome) {
    answer_dialog(target().string());
    auto answer = run("ru");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(write_json_compact(answer.value()), R"({"status":"saved"})");
    EXPECT_FALSE(flag.load());
    EXPECT_EQ(records(), std::vector<std::string>{"exportFinished:successful"});

    auto dialogs = app().save_dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].parent, "settings");
    EXPECT_EQ(dialogs[0].title, "Сохранить диагностику");
    EXPECT_EQ(dialogs[0].suggested_name, "TalvoVPN-diagnostics-1700000000.zip");
    EXPECT_EQ(dialogs[0].filters, (std::vector<webview::FileFilter>{{"ZIP", {"zip"}}}));
    auto calls = app().calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "reveal_file:" + target().string()),
              calls.end());

    ASSERT_EQ(std::system(("unzip -tqq '" + target().string() + "' >/dev/null").c_str()), 0);
    const std::string zip = testing::read_file(target());
    for (const char* name : {"routes.json", "helper.jsonl", "status.json", "timeline.jsonl",
                             "manifest.json", "report.json", "summary.txt"})
        EXPECT_NE(zip.find(name), std::string::npos) << name;
    EXPECT_NE(zip.find("\"timestampMs\":1699999999000"), std::string::npos);
    EXPECT_NE(zip.find("alice@example.com"), std::string::npos);
    EXPECT_EQ(zip.find("secret-"), std::string::npos) << "no token or key reaches the archive";
}

TEST_F(ExportTest, CancelForbiddenAndBusyRecordNothing) {
    answer_dialog(std::nullopt);
    EXPECT_EQ(write_json_compact(run().value()), R"({"status":"cancelled"})");
    EXPECT_FALSE(flag.load());

    EXPECT_EQ(run("en", false).error(), codes::forbidden);
    EXPECT_FALSE(flag.load());
    // Another export holds the flag: a refused caller leaves it alone, a trusted one is busy.
    flag = true;
    EXPECT_EQ(run("en", false).error(), codes::forbidden);
    EXPECT_TRUE(flag.load());
    EXPECT_EQ(run().error(), codes::busy);
    EXPECT_TRUE(flag.load());
    flag = false;

    app().set_save_dialog_answer(webview::errors::window_failed);
    EXPECT_EQ(run().error(), export_codes::export_failed);
    EXPECT_FALSE(flag.load());
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(app().save_dialogs().size(), 2u) << "no dialog for a refused caller or a busy one";
}

TEST_F(ExportTest, FailuresClearTheFlagAndOnlyTheWriterIsRecorded) {
    answer_dialog(target().string());
    context.collect = []() -> Result<CollectedSources> { return codes::storage_unavailable; };
    EXPECT_EQ(run().error(), export_codes::export_failed);
    EXPECT_FALSE(flag.load());
    EXPECT_TRUE(records().empty());

    // A failing host or service never fails the export.
    context.collect = [] { return canned_bundle(); };
    context.host = [](const json&) -> Result<json> { return codes::unavailable; };
    context.service = [](const Command&) -> Result<Reply> { return codes::service_unavailable; };
    EXPECT_EQ(run().value()["status"], "partial");
    EXPECT_FALSE(flag.load());

    // The writer fails: the old file stays and the failure is recorded.
    testing::write_file(target(), "old");
    std::filesystem::create_directory(dir / "folder.zip");
    answer_dialog((dir / "folder.zip").string());
    EXPECT_EQ(run().error(), export_codes::export_failed);
    EXPECT_FALSE(flag.load());
    EXPECT_EQ(testing::read_file(target()), "old");
    EXPECT_EQ(records(),
              (std::vector<std::string>{"exportFinished:successful", "exportFinished:failed"}));

    // A reveal that fails changes nothing.
    answer_dialog(target().string());
    app().fail("reveal_file", webview::errors::window_failed);
    EXPECT_EQ(run().value()["status"], "partial");
    EXPECT_TRUE(std::filesystem::is_regular_file(target()));
}

TEST_F(ExportTest, SecondConcurrentExportIsBusy) {
    answer_dialog(target().string());
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    context.collect = [&entered, released] {
        entered.set_value();
        released.wait();
        return canned_bundle();
    };
    auto first = std::async(std::launch::async, [this] { return run(); });
    entered.get_future().wait();
    EXPECT_EQ(run().error(), codes::busy);
    release.set_value();
    EXPECT_EQ(first.get().value()["status"], "saved");
    EXPECT_FALSE(flag.load());
}

TEST_F(ExportTest, SlowHostAndServiceAreCutAtTheirLimits) {
    answer_dialog(target().string());
    context.host_limit = 100ms;
    context.service_limit = 100ms;
    context.host = [](const json&) -> Result<json> {
        std::this_thread::sleep_for(2s);
        return host_snapshot();
    };
    context.service = [](const Command& c) -> Result<Reply> {
        if (!std::holds_alternative<Command::Status>(c.variant))
            std::this_thread::sleep_for(2s);
        return service_reply(c);
    };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run().value()["status"], "partial");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST(ObservedState, Table) {
    const json helper_status = {{"available", true},  {"connected", false},
                                {"ready", "true"},    {"phase", "connected"},
                                {"error", "made-up"}, {"statistics", nullptr}};
    const json host_state = {{"setupComplete", "true"},
                             {"helperInstalled", "false"},
                             {"approvalGranted", true},
                             {"updateRequired", "yes"},
                             {"desiredConnected", 1},
                             {"phase", "connecting"},
                             {"setupState", "invented-word"},
                             {"error", 5},
                             {"subject", std::string(512, 's')},
                             {"username", std::string(513, 'u')},
                             {"deviceID", "d"},
                             {"extra", "dropped"}};
    EXPECT_EQ(observed_state(host_state, helper_status), json({{"observedHelper",
                                                                {{"available", true},
                                                                 {"connected", false},
                                                                 {"phase", "connected"},
                                                                 {"error", "unknown"}}},
                                                               {"setupComplete", true},
                                                               {"helperInstalled", false},
                                                               {"approvalGranted", true},
                                                               {"phase", "connecting"},
                                                               {"setupState", "unknown"},
                                                               {"subject", std::string(512, 's')},
                                                               {"deviceID", "d"}}));
    EXPECT_EQ(observed_state(nullptr, nullptr), json({{"observedHelper", json::object()}}));
}

TEST(CompleteBundle, HostFailureLeavesOnlyTheHelperPicture) {
    CollectedSources s = canned_bundle();
    complete_bundle(s, json("not an object"), {{"available", false}, {"legacy", true}},
                    helper_status_from_reply(codes::service_unavailable), 42);
    EXPECT_EQ(s.now_ms, 42u);
    EXPECT_EQ(
        s.state,
        json({{"observedHelper",
               {{"available", false}, {"connected", false}, {"error", "serviceUnavailable"}}}}));
    EXPECT_EQ(s.collection["liveState"], json({{"status", "unavailable"}}));
    EXPECT_EQ(s.collection["helper"]["status"], "unavailable");
    EXPECT_EQ(s.entries.size(), 1u);
}

TEST(CompleteBundle, HostClientOnlyWhenTheFolderReadSaidUnavailable) {
    const json snapshot = {{"client", {{"available", true}, {"jsonl", "{\"a\":1}\n"}}},
                           {"state", json::object()}};
    struct Case {
        const char* name;
        json collection;
        bool uses_host;
    };
    const Case cases[] = {
        {"folder read failed", {{"client", {{"status", "unavailable"}}}}, true},
        {"folder read worked", {{"client", {{"status", "collected"}}}}, false},
        // No journal folder at all: the members are absent, and the rule keeps them so.
        {"no journal folder", json::object(), false},
    };
    for (const Case& c : cases) {
        CollectedSources s;
        s.collection = c.collection;
        complete_bundle(s, snapshot, nullptr, json::object(), 1);
        const bool has_file = std::any_of(s.entries.begin(), s.entries.end(),
                                          [](const auto& e) { return e.name == "client.jsonl"; });
        EXPECT_EQ(has_file, c.uses_host) << c.name;
        EXPECT_EQ(s.collection["liveState"], json({{"status", "collected"}})) << c.name;
    }
}

}  // namespace
}  // namespace vpn::diagnostics
