// The embedded page in the real web-view framework with the real configuration: it finds the
// bridge, talks to a stand-in for the host, renders what the shell emits, and lives under the
// policy and headers the configuration gives it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "shell/app_config.h"
#include "support/isolated_home.h"
#include "support/temp_dir.h"
#include "webview/gtk/driver/gtk_driver.h"
#include "webview/gtk/gtk_backend.h"
#include "webview/png.h"

namespace vpn::shell {
EmbeddedAssets probe_embedded_assets();
}

namespace vpn::shell {
namespace {

using webview::Answer;
using webview::Json;
using webview::gtk::pump_until;

[[maybe_unused]] auto* const kIsolatedHome =
    ::testing::AddGlobalTestEnvironment(new vpn::testing::IsolatedHome);

// A tiny PNG (1 × 1) for the data: address check.
constexpr const char* kDataPng =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGA"
    "hKmMIQAAAABJRU5ErkJggg==";

Json state(int64_t revision, const char* phase, const char* language) {
    return Json{{"revision", revision},   {"phase", phase},
                {"language", language},   {"busy", false},
                {"error", nullptr},       {"platform", "windows"},
                {"appVersion", "0.2.35"}, {"username", "alex@example.com"},
                {"access", "active"}};
}

class EmbeddedPage : public ::testing::Test {
protected:
    void start(EmbeddedAssets assets) {
        auto config = run_generated_context(std::move(assets));
        ASSERT_TRUE(config.has_value());
        webview::Handlers handlers;
        handlers.page_load = [this](webview::App&, webview::Window& window) {
            std::lock_guard lock(mutex_);
            loaded_.insert(window.label());
        };
        // Stands in for the shell's commands: answers what the page sends at start and rejects
        // any other host operation with the code it names.
        handlers.command = [this](webview::App&, webview::Invocation call) {
            std::string operation;
            if (call.command == "host_request")
                operation = call.args.value("action", Json::object()).value("operation", "");
            {
                std::lock_guard lock(mutex_);
                commands_.push_back(call.command + (operation.empty() ? "" : ":" + operation));
            }
            if (call.command == "host_request") {
                if (operation == "status")
                    call.resolver.resolve(state(1, "connected", "ru"));
                else
                    call.resolver.reject(call.args["action"].value("expect", "busy"));
                return true;
            }
            if (call.command == "fit_window" || call.command == "diagnostic_ui_event") {
                call.resolver.resolve(nullptr);
                return true;
            }
            if (call.command == "agent_integration") {
                call.resolver.resolve(Json::object());
                return true;
            }
            return false;
        };
        auto runtime = webview::gtk::build_gtk_runtime(config.release_value(), handlers);
        ASSERT_TRUE(runtime.has_value());
        runtime_ = runtime.release_value();
        ASSERT_TRUE(wait_loaded("main"));
    }

    bool wait_loaded(const std::string& label) {
        return pump_until([&] {
            std::lock_guard lock(mutex_);
            return loaded_.contains(label);
        });
    }

    bool called(const std::string& command) {
        std::lock_guard lock(mutex_);
        return std::find(commands_.begin(), commands_.end(), command) != commands_.end();
    }

    Answer js(const std::string& label, const std::string& body,
              const Json& args = Json::object()) {
        auto window = runtime_->app().window(label);
        if (!window)
            return Answer{false, nullptr, "no window"};
        std::optional<Answer> answer;
        webview::gtk::call_page_function(*window, body, args,
                                         [&](Answer a) { answer = std::move(a); });
        pump_until([&] { return answer.has_value(); });
        return answer.value_or(Answer{false, nullptr, "timed out"});
    }

    void open(const char* label) {
        auto& app = runtime_->app();
        ASSERT_TRUE(app.build_window(*app.window_desc(label), std::nullopt).has_value());
        ASSERT_TRUE(wait_loaded(label));
    }

    std::unique_ptr<webview::Runtime> runtime_;
    std::mutex mutex_;
    std::set<std::string> loaded_;
    std::vector<std::string> commands_;
};

TEST_F(EmbeddedPage, FindsTheBridgeTalksToTheHostAndRendersEmittedStates) {
    ASSERT_NO_FATAL_FAILURE(start(embedded_assets()));
    // A page in preview mode never calls the host.
    ASSERT_TRUE(pump_until([&] { return called("host_request:status"); }));
    Answer marks = js("main", R"(
        const root = document.documentElement;
        return { native: root.hasAttribute('data-native'), surface: root.getAttribute('data-surface') };
    )");
    ASSERT_TRUE(marks.ok) << marks.error;
    EXPECT_EQ(marks.value, (Json{{"native", true}, {"surface", "main"}}));

    // The status reply says Russian; an emitted newer state switches the page to English.
    ASSERT_TRUE(pump_until(
        [&] { return js("main", "return document.documentElement.lang;").value == "ru"; }));
    ASSERT_TRUE(runtime_->app().emit_all("vpn-state", state(2, "disconnected", "en")).has_value());
    EXPECT_TRUE(pump_until(
        [&] { return js("main", "return document.documentElement.lang;").value == "en"; }));

    Answer unknown = js("main", R"(
        try { await window.native.invoke('plugin:window|create', {}); return 'resolved'; }
        catch (e) { return e.message; }
    )");
    EXPECT_EQ(unknown.value, "unknown command: plugin:window|create");
    EXPECT_TRUE(
        js("main",
           "await window.native.setTitle('Талво VPN'); return typeof window.native.startDragging;")
            .value == "function");
}

TEST_F(EmbeddedPage, LivesUnderThePolicyWithItsHeaders) {
    ASSERT_NO_FATAL_FAILURE(start(embedded_assets()));
    Json pictures = Json::array();
    for (const auto& row : Json::parse(vpn::testing::read_file(PAGE_MANIFEST))) {
        std::string path = row.at("path");
        if (path.ends_with(".png") || path.ends_with(".svg"))
            pictures.push_back(path);
    }
    // The policy allows no fetch of the page's own files, so every file is checked the way the
    // page itself loads it; nosniff turns a wrong content type into a refused load.
    Answer page = js("main", R"(
        const policies = [];
        const violations = [];
        document.addEventListener('securitypolicyviolation', (e) => {
            violations.push(e.effectiveDirective);
            policies.push(e.originalPolicy);
        });
        const load = (src) => new Promise((resolve) => {
            const i = new Image();
            i.onload = () => resolve(i.naturalWidth);
            i.onerror = () => resolve(-1);
            i.src = src;
        });
        const widths = {};
        for (const path of args.pictures) widths[path] = await load(path);

        const script = document.createElement('script');
        script.textContent = 'window.inlineRan = true;';
        document.head.append(script);
        let outside = 'allowed';
        try { await fetch('https://example.org/'); } catch (e) { outside = 'blocked'; }
        const frame = document.createElement('iframe');
        frame.src = '/index.html';
        document.body.append(frame);
        const meter = document.createElement('div');
        meter.setAttribute('style', 'width: 37px');
        document.body.append(meter);
        await document.fonts.ready;
        await new Promise((r) => setTimeout(r, 200));
        return {
            contentType: document.contentType,
            moduleRan: document.documentElement.hasAttribute('data-surface'),
            styleRules: [...document.styleSheets].reduce((n, sheet) => n + sheet.cssRules.length, 0),
            fonts: [...document.fonts].filter((f) => f.status === 'loaded').length,
            widths,
            dataImage: await load(args.dataPng),
            inlineRan: window.inlineRan === true,
            outside,
            violations: [...new Set(violations)].sort(),
            policies: [...new Set(policies)],
            meterWidth: getComputedStyle(meter).width,
            secure: window.isSecureContext,
            uuid: typeof crypto.randomUUID === 'function',
            url: location.href,
        };
    )",
                     Json{{"pictures", pictures}, {"dataPng", kDataPng}});
    ASSERT_TRUE(page.ok) << page.error;
    const Json& v = page.value;
    EXPECT_EQ(v["contentType"], "text/html");
    EXPECT_EQ(v["moduleRan"], true);
    EXPECT_GT(v["styleRules"].get<int>(), 20);
    EXPECT_GT(v["fonts"].get<int>(), 0) << "the page's fonts load from the table";
    ASSERT_EQ(v["widths"].size(), 11u);
    for (const auto& [path, width] : v["widths"].items())
        EXPECT_GT(width.get<int>(), 0) << path;
    EXPECT_EQ(v["dataImage"], 1);
    EXPECT_EQ(v["inlineRan"], false);
    EXPECT_EQ(v["outside"], "blocked");
    EXPECT_THAT(v["violations"].get<std::vector<std::string>>(),
                ::testing::IsSupersetOf({"script-src-elem", "connect-src", "frame-src"}));
    // The policy in force is the configuration's, to the character.
    EXPECT_EQ(v["policies"], Json::array({runtime_->app().config().csp}));
    EXPECT_EQ(v["meterWidth"], "37px") << "inline style attributes must apply";
    EXPECT_EQ(v["secure"], true);
    EXPECT_EQ(v["uuid"], true);
    EXPECT_EQ(v["url"], "app://localhost/index.html");
}

TEST_F(EmbeddedPage, WindowsShareStorageAndShowTheirSurfaces) {
    ASSERT_NO_FATAL_FAILURE(start(embedded_assets()));
    ASSERT_NO_FATAL_FAILURE(open("settings"));
    ASSERT_NO_FATAL_FAILURE(open("welcome"));
    ASSERT_TRUE(js("main", "localStorage.setItem('shared-check', 'from main'); return null;").ok);
    EXPECT_EQ(js("settings", "return localStorage.getItem('shared-check');").value, "from main");
    // The surface mark is set by the page's first script; a loaded page on a busy machine may
    // not have run it yet, so wait for it rather than read it once.
    for (const std::string label : {"settings", "welcome"})
        EXPECT_TRUE(pump_until([&] {
            return js(label, "return document.documentElement.getAttribute('data-surface');")
                       .value == Json(label);
        })) << label;
    // Each window loads its own views after the shared core, over the app scheme, and draws them.
    const std::map<std::string, std::string> views = {
        {"main", ".popover"}, {"settings", ".settings"}, {"welcome", ".onboarding-complete"}};
    for (const auto& [label, selector] : views) {
        SCOPED_TRACE(label);
        EXPECT_TRUE(pump_until([&] {
            return js(label, "return !!document.querySelector(args.selector);",
                      Json{{"selector", selector}})
                       .value == Json(true);
        }));
    }

    // Screenshots of the three windows, shown at their configured sizes.
    const std::filesystem::path folder = SCREENSHOT_DIR;
    std::filesystem::create_directories(folder);
    for (const auto& window : runtime_->app().windows())
        ASSERT_TRUE(window->show().has_value());
    pump_until([] { return false; }, std::chrono::milliseconds(1500));
    for (const auto& window : runtime_->app().windows()) {
        SCOPED_TRACE(window->label());
        std::optional<bool> saved;
        const auto file = folder / (window->label() + ".png");
        webview::gtk::save_snapshot(*window, file, [&](bool ok) { saved = ok; });
        ASSERT_TRUE(pump_until([&] { return saved.has_value(); }));
        ASSERT_TRUE(*saved);
        auto bytes = vpn::testing::read_file(file);
        auto image = webview::decode_png(
            std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        ASSERT_TRUE(image.has_value()) << image.error().text() << " (" << bytes.size() << " bytes)";
        const auto* desc = runtime_->app().window_desc(window->label());
        EXPECT_EQ(image->width, uint32_t(desc->width));
        // A rendered page has text, pictures and edges, not one flat colour.
        std::set<uint32_t> colours;
        for (size_t i = 0; i + 3 < image->pixels.size(); i += 4)
            colours.insert(uint32_t(image->pixels[i]) << 16 | uint32_t(image->pixels[i + 1]) << 8 |
                           image->pixels[i + 2]);
        EXPECT_GT(colours.size(), 20u);
    }
}

// The popover's statistics ticker follows the page's own visibility; the framework must report a
// hidden window as a hidden page, and a shown one as visible again.
TEST_F(EmbeddedPage, AHiddenWindowIsAHiddenPage) {
    ASSERT_NO_FATAL_FAILURE(start(embedded_assets()));
    auto window = runtime_->app().window("main");
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(js("main", R"(
        window.visibilityChanges = [];
        document.addEventListener('visibilitychange',
            () => window.visibilityChanges.push(document.visibilityState));
        return null;
    )")
                    .ok);
    const auto seen = [&](const char* want) {
        return pump_until(
            [&] { return js("main", "return document.visibilityState;").value == Json(want); });
    };
    // Built hidden, as the shell builds it.
    EXPECT_EQ(js("main", "return document.visibilityState;").value, Json("hidden"));
    ASSERT_TRUE(window->show().has_value());
    EXPECT_TRUE(seen("visible"));
    ASSERT_TRUE(window->hide().has_value());
    EXPECT_TRUE(seen("hidden"));
    ASSERT_TRUE(window->show().has_value());
    EXPECT_TRUE(seen("visible"));
    // Each of the three changes reached the page as an event, which is what the ticker listens
    // to. An event may be dispatched after the state it announces has changed again, so the
    // events are counted and the state they end on is the last one.
    Answer changes;
    EXPECT_TRUE(pump_until([&] {
        changes = js("main", "return window.visibilityChanges;");
        return changes.ok && changes.value.size() >= 3;
    })) << changes.value.dump();
    EXPECT_EQ(js("main", "return document.visibilityState;").value, Json("visible"));
}

TEST_F(EmbeddedPage, RejectionsReachThePageAsTheirCodes) {
    ASSERT_NO_FATAL_FAILURE(start(probe_embedded_assets()));
    for (const char* code : {"forbidden", "message_too_long", "open_failed", "invalid_arguments"}) {
        Answer answer = js("main", R"(
            const probe = await import('/test/probe.js');
            return await probe.errorAfter('connect', { expect: args.code });
        )",
                           Json{{"code", code}});
        ASSERT_TRUE(answer.ok) << answer.error;
        EXPECT_EQ(answer.value, std::string(code));
    }
}

TEST_F(EmbeddedPage, DomainChecksAgreeWithTheSharedFixture) {
    ASSERT_NO_FATAL_FAILURE(start(probe_embedded_assets()));
    std::ifstream fixture(DOMAIN_FIXTURE);
    std::vector<Json> rows;
    Json inputs = Json::array();
    for (std::string line; std::getline(fixture, line);) {
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        rows.push_back(Json::parse(line));
        inputs.push_back(rows.back().at("input"));
    }
    ASSERT_GT(rows.size(), 40u);
    Answer answer = js("main", R"(
        const probe = await import('/test/probe.js');
        return probe.normalizeAll(args.inputs);
    )",
                       Json{{"inputs", inputs}});
    ASSERT_TRUE(answer.ok) << answer.error;
    ASSERT_EQ(answer.value.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const Json& row = rows[i];
        EXPECT_EQ(answer.value[i], row.contains("output") ? row["output"] : row["error"])
            << row.value("name", "");
    }
}

}  // namespace
}  // namespace vpn::shell
