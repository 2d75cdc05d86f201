// The compiled-in web-view configuration: identity, windows, policy and the packed page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "base/sha256.h"
#include "deployment_config.h"
#include "shell/app_config.h"
#include "support/temp_dir.h"
#include "webview/fake/fake_backend.h"

namespace vpn::shell {
namespace {

using webview::AssetTable;
using webview::WindowDesc;

// Built once, on first use, and kept for the rest of the process. It is handed out as const, so no
// test can change it for the next one.
const webview::AppConfig& config() {
    static const webview::AppConfig built = build_generated_context(embedded_assets());
    return built;
}

// Unpacks the Brotli body of one row of the table. An unknown path and a failed unpacking both
// give an empty string, so callers check for that before they search the text.
std::string body_of(const std::string& path) {
    const AssetTable::Entry* entry = config().assets.find(path);
    if (!entry)
        return {};
    auto body = webview::brotli_decode(entry->brotli);
    return body.has_value() ? body.release_value() : std::string();
}

TEST(AppConfig, IdentityAndDefaultIcon) {
    EXPECT_EQ(config().identifier, "com.talvovpn.desktop");
    EXPECT_EQ(config().product_name, "TalvoVPN");
    EXPECT_EQ(config().version, "0.2.35");
    // The version is held to a fixed text and to the deployment constant, so raising it means
    // changing the text above as well.
    EXPECT_EQ(config().version, deployment::app_version);
    EXPECT_EQ(config().asset_scheme, "app");
    // Raw pixels for the windows, not a PNG.
    EXPECT_EQ(config().default_icon.width, 32u);
    EXPECT_EQ(config().default_icon.height, 32u);
    // 32 x 32 pixels of four bytes each make 4096.
    EXPECT_EQ(config().default_icon.pixels.size(), 4096u);
    EXPECT_TRUE(config().default_icon.valid());
    // The icon has both transparent corners and opaque drawing.
    const auto& px = config().default_icon.pixels;
    // The fourth byte of a pixel is its alpha, so index 3 belongs to the first pixel. The centre
    // is pixel 16 of row 16, whose alpha is at (16 * 32 + 16) * 4 + 3 = 2115.
    EXPECT_EQ(px[3], 0) << "top-left corner";
    EXPECT_EQ(px[(16 * 32 + 16) * 4 + 3], 255) << "centre";
}

TEST(AppConfig, PolicyIsTheExactTextOnEveryPage) {
    const std::string expected =
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
        "img-src 'self' data:; connect-src https://api.talvovpn.example "
        "https://analytics.talvovpn.example; object-src 'none'; base-uri 'none'; "
        "frame-src 'none'";
    // The expected text spells out both addresses, so a build configured with others stops here,
    // with a clearer message than a difference in the whole policy.
    ASSERT_EQ(deployment::api_base, "https://api.talvovpn.example");
    ASSERT_EQ(deployment::analytics_host, "https://analytics.talvovpn.example");
    EXPECT_EQ(content_security_policy(), expected);
    EXPECT_EQ(config().csp, expected);
    // No hash is merged: one would make browsers ignore 'unsafe-inline' and the meters' inline
    // widths would stop applying.
    EXPECT_TRUE(config().assets.global_script_hashes.empty());
    EXPECT_TRUE(config().assets.page_script_hashes.empty());
    // The policy has to come with the root address, with an address that has a query and with a
    // path that names no file, not only with the page itself.
    for (std::string path : {"/index.html", "/", "/index.html?x=1", "/missing"}) {
        auto response = webview::serve_asset(config().assets, config().csp, path);
        auto csp = std::find_if(response.headers.begin(), response.headers.end(),
                                [](const auto& h) { return h.first == "Content-Security-Policy"; });
        ASSERT_NE(csp, response.headers.end()) << path;
        EXPECT_EQ(csp->second, expected) << path;
    }
}

TEST(AppConfig, PolicyTemplateTakesOnlyHttpsOrigins) {
    // A short template of the test's own, so that the cases depend on how it is filled and not on
    // the shipped policy.
    const std::string_view tpl = "connect-src {apiBase} {analyticsHost}; img-src 'self'";
    struct Case {
        std::string_view api;
        std::string_view analytics;
        std::string expected;  // empty: refused
    };
    // Port 443 is dropped because https implies it, while 8443 stays. The refused cases have
    // another scheme in either place, no scheme at all, or no host.
    const Case cases[] = {
        {"https://api.example", "https://a.example",
         "connect-src https://api.example https://a.example; img-src 'self'"},
        // Paths, trailing slashes, default ports and case never reach the policy.
        {"https://API.Example/v1/", "https://a.example:443/",
         "connect-src https://api.example https://a.example; img-src 'self'"},
        {"https://api.example:8443", "https://a.example",
         "connect-src https://api.example:8443 https://a.example; img-src 'self'"},
        {"http://api.example", "https://a.example", ""},
        {"https://api.example", "wss://a.example", ""},
        {"api.example", "https://a.example", ""},
        {"https://", "https://a.example", ""},
    };
    for (const auto& c : cases) {
        auto policy = fill_content_security_policy(tpl, c.api, c.analytics);
        if (c.expected.empty())
            EXPECT_TRUE(policy.is_error()) << c.api << " " << c.analytics;
        else
            EXPECT_EQ(policy.value_or("refused"), c.expected) << c.api;
    }
    // Both addresses are good here, so the template itself is refused: the first names an unknown
    // placeholder and the second never closes its brace.
    for (std::string_view broken : {"connect-src {apiHost}", "connect-src {apiBase"})
        EXPECT_TRUE(fill_content_security_policy(broken, "https://a.example", "https://b.example")
                        .is_error())
            << broken;
}

TEST(AppConfig, WindowDescriptions) {
    // label, title, width, height, create, visible, center, resizable, maximizable, minimizable,
    // closable, decorations, transparent, always on top, all workspaces, skip taskbar, shadow,
    // focus
    struct Row {
        // The rows below fill these members by position, so a new flag needs the same place here,
        // in each row and in both arrays of the loop.
        std::string label, title;
        double width, height;
        bool create, visible, center, resizable, maximizable, minimizable, closable, decorations,
            transparent, always_on_top, all_workspaces, skip_taskbar, shadow, focus;
    };
    // The rows are matched with the configured windows by index, so their order counts too. Only
    // "main" has `create` set, and no row has `visible` set.
    const Row rows[] = {
        {"main", "Талво VPN", 380, 440, true, false, false, false, false, false, true, false, true,
         true, true, true, true, true},
        {"settings", "Талво VPN Settings", 720, 420, false, false, true, false, false, true, true,
         true, false, false, false, true, true, true},
        {"welcome", "Талво VPN", 480, 560, false, false, true, false, false, true, true, true, true,
         false, false, true, true, true},
    };
    const auto& windows = config().windows;
    // Stops the test before the loop can index past the end of a shorter list.
    ASSERT_EQ(windows.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const WindowDesc& w = windows[i];
        const Row& r = rows[i];
        SCOPED_TRACE(r.label);
        EXPECT_EQ(w.label, r.label);
        EXPECT_EQ(w.url, "index.html");
        EXPECT_EQ(w.title, r.title);
        EXPECT_EQ(w.width, r.width);
        EXPECT_EQ(w.height, r.height);
        // Both arrays list the flags in the order of `Row`, so the index in a failure message
        // names the flag: 0 is `create` and 13 is `focus`.
        const bool got[] = {w.create,      w.visible,       w.center,         w.resizable,
                            w.maximizable, w.minimizable,   w.closable,       w.decorations,
                            w.transparent, w.always_on_top, w.all_workspaces, w.skip_taskbar,
                            w.shadow,      w.focus};
        const bool want[] = {r.create,      r.visible,       r.center,         r.resizable,
                             r.maximizable, r.minimizable,   r.closable,       r.decorations,
                             r.transparent, r.always_on_top, r.all_workspaces, r.skip_taskbar,
                             r.shadow,      r.focus};
        EXPECT_THAT(got, ::testing::ElementsAreArray(want));
    }
}

TEST(AppConfig, OnlyTheHiddenPopoverExistsAtStartAndUnknownCommandsAreRefused) {
    webview::Handlers handlers;
    // The return value says whether the handler knows the command. On false the call is left
    // unanswered here, and the refusal checked below comes from the framework.
    handlers.command = [](webview::App&, webview::Invocation call) {
        if (call.command != "host_request")
            return false;
        call.resolver.resolve(nullptr);
        return true;
    };
    auto runtime = webview::fake::build_fake_runtime(config(), handlers);
    ASSERT_TRUE(runtime.has_value());
    auto& app = (*runtime)->fake();
    // Three windows are described but one exists, since the other two do not have `create` set.
    // Looking those up gives null until something creates them.
    ASSERT_EQ(app.windows().size(), 1u);
    EXPECT_EQ(app.windows()[0]->label(), "main");
    EXPECT_FALSE(app.window("main")->is_visible().value());
    EXPECT_EQ(app.window("settings"), nullptr);
    EXPECT_EQ(app.window("welcome"), nullptr);

    // The framework's own command names mean nothing here.
    for (const char* command : {"plugin:window|create", "plugin:window|close", "who"}) {
        auto answer = app.invoke("main", command, webview::Json::object());
        app.drain();
        auto got = answer.get();
        EXPECT_FALSE(got.ok) << command;
        EXPECT_EQ(got.error, std::string("unknown command: ") + command);
    }
}

// One file of the built page as the manifest lists it, with the size and the SHA-256 hash that its
// served body must have.
struct ManifestRow {
    std::string path;
    size_t size = 0;
    std::string sha256;
};

std::vector<ManifestRow> read_manifest() {
    // A manifest that does not parse, or a row without one of the three keys, throws. The test
    // that reads it then fails instead of going on with fewer rows.
    auto json = webview::Json::parse(vpn::testing::read_file(PAGE_MANIFEST));
    std::vector<ManifestRow> rows;
    for (const auto& row : json)
        rows.push_back({row.at("path"), row.at("size"), row.at("sha256")});
    return rows;
}

TEST(AppConfig, AssetTableServesTheWholeBuiltPage) {
    const auto manifest = read_manifest();
    // With equal sizes, and each manifest path found in the loop below, the table can hold no file
    // that the manifest does not list, as long as the manifest names no path twice.
    EXPECT_EQ(config().assets.size(), manifest.size());
    std::map<std::string, int> kinds;
    for (const auto& row : manifest) {
        SCOPED_TRACE(row.path);
        ASSERT_TRUE(row.path.starts_with("/"));
        ASSERT_NE(config().assets.find(row.path), nullptr);
        auto response = webview::serve_asset(config().assets, config().csp, row.path);
        ASSERT_EQ(response.status, 200);
        EXPECT_EQ(response.body.size(), row.size);
        EXPECT_EQ(sha256_hex(response.body), row.sha256);
        EXPECT_EQ(response.content_type, webview::content_type_for(row.path));
        // Counted by the text from the last dot on, so "/assets/a.b.png" would count as ".png".
        kinds[row.path.substr(row.path.rfind('.'))]++;
    }
    // The scripts are the shared core and each window's own views, in as many chunks as the
    // bundler makes of them; the next test follows them from the page.
    EXPECT_GE(kinds[".js"], 4);
    // The number of scripts has only a lower bound, so they are taken out before the other kinds
    // are compared exactly.
    kinds.erase(".js");
    EXPECT_EQ(kinds, (std::map<std::string, int>{
                         {".html", 1}, {".css", 1}, {".png", 10}, {".svg", 1}, {".woff2", 13}}));
    // Each font face of the three families, in each of its subsets.
    std::set<std::string> fonts;
    for (const auto& row : manifest) {
        std::smatch m;
        // The group keeps the family and the subset and leaves out the changing end of the name:
        // "/assets/caveat-latin-wght-normal-Ab1.woff2" gives "caveat-latin".
        if (std::regex_match(row.path, m, std::regex(R"(/assets/(.+)-wght-normal-[\w-]+\.woff2)")))
            fonts.insert(m[1]);
    }
    // These are 13 names for the 13 .woff2 files counted above, so no two files share a family and
    // subset.
    EXPECT_EQ(fonts, (std::set<std::string>{
                         "golos-text-cyrillic", "golos-text-cyrillic-ext", "golos-text-latin",
                         "golos-text-latin-ext", "nunito-cyrillic", "nunito-cyrillic-ext",
                         "nunito-latin", "nunito-latin-ext", "nunito-vietnamese", "caveat-cyrillic",
                         "caveat-cyrillic-ext", "caveat-latin", "caveat-latin-ext"}));

    auto missing = webview::serve_asset(config().assets, config().csp, "/assets/nothing.js");
    // A missing path is not answered with the start page, and the next check shows that a name one
    // letter short of a real one is missing as well.
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(webview::serve_asset(config().assets, config().csp, "/index.htm").status, 404);
}

TEST(AppConfig, EveryAddressThePageNamesIsInTheTable) {
    const std::string html = body_of("/index.html");
    ASSERT_FALSE(html.empty());
    EXPECT_THAT(html, ::testing::HasSubstr("<html lang=\"ru\">"));
    EXPECT_THAT(html, ::testing::HasSubstr("<meta charset=\"UTF-8\""));
    EXPECT_THAT(html, ::testing::HasSubstr(R"(content="width=device-width, initial-scale=1.0")"));
    EXPECT_THAT(html, ::testing::HasSubstr(R"(<meta name="color-scheme" content="light dark")"));
    EXPECT_THAT(html, ::testing::HasSubstr("<title>Талво VPN</title>"));
    EXPECT_THAT(html, ::testing::HasSubstr(R"(<div id="app"></div>)"));

    // The matches keep iterators into `html`, so that string has to stay alive and unchanged for
    // as long as they are used.
    std::smatch script, style;
    // The end of each file name is matched by a pattern and not spelled out, so a rebuilt page
    // with other endings still passes.
    ASSERT_TRUE(std::regex_search(
        html, script,
        std::regex(R"re(<script type="module" crossorigin src="(/assets/index-[\w-]+\.js)")re")));
    ASSERT_TRUE(std::regex_search(
        html, style,
        std::regex(
            R"re(<link rel="stylesheet" crossorigin href="(/assets/index-[\w-]+\.css)")re")));
    const std::string css = body_of(style[1]);
    ASSERT_FALSE(css.empty());

    // Every script the page can load, followed from the entry through its static and dynamic
    // imports: each is a row of the table, and no script row is left that nothing loads.
    std::set<std::string> scripts{script[1]};
    // `scripts` holds each path found so far and `unread` those whose text is still to be
    // searched. A path enters `unread` only when it was new to `scripts`, so the loop ends even if
    // two scripts import each other.
    std::vector<std::string> unread{script[1]};
    std::string js;
    // Only full paths in double quotes are followed. A script imported in some other form would be
    // missing from `scripts`, and the comparison with the manifest's rows would show it.
    const std::regex imported(R"re("(/assets/[\w-]+\.js)")re");
    while (!unread.empty()) {
        // Copied before `pop_back`, which destroys the string that `back` refers to.
        const std::string path = unread.back();
        unread.pop_back();
        const std::string body = body_of(path);
        ASSERT_FALSE(body.empty()) << path;
        // The texts are joined for the search for pictures further down.
        js += body;
        for (std::sregex_iterator it(body.begin(), body.end(), imported), end; it != end; ++it)
            if (scripts.insert((*it)[1]).second)
                unread.push_back((*it)[1]);
    }
    std::set<std::string> script_rows;
    for (const auto& row : read_manifest())
        if (row.path.ends_with(".js"))
            script_rows.insert(row.path);
    EXPECT_EQ(scripts, script_rows);
    // Each window has views of its own.
    for (const char* surface : {"main", "settings", "welcome"})
        EXPECT_TRUE(std::any_of(scripts.begin(), scripts.end(), [&](const std::string& path) {
            // The dash ends the name, so a script whose name merely begins with the same letters
            // does not count.
            return path.starts_with(std::string("/assets/") + surface + "-");
        })) << surface;

    // The style sheet's fonts and the scripts' pictures resolve to rows of the table.
    std::set<std::string> named;
    // Addresses are collected in a set, so a picture named by several scripts counts once.
    const std::regex address(R"(/assets/[\w.-]+\.(?:woff2|png|svg))");
    for (const std::string* text : std::array<const std::string*, 2>{&css, &js})
        for (std::sregex_iterator it(text->begin(), text->end(), address), end; it != end; ++it)
            named.insert(it->str());
    // The table has 13 .woff2, 10 .png and one .svg file. With 24 different names, each found in
    // the table, none of those files is left unnamed.
    EXPECT_EQ(named.size(), 24u) << "13 fonts, 10 pictures and the QR picture";
    for (const auto& path : named)
        EXPECT_NE(config().assets.find(path), nullptr) << path;
}

TEST(AppConfig, SupportQrPictureIsThirtyThreeModulesInThePageColour) {
    std::string svg;
    // Found by its prefix and ending because the middle of the name may change. With no such row
    // `svg` stays empty and the assertion after the loop stops the test.
    for (const auto& row : read_manifest())
        if (row.path.starts_with("/assets/support-qr-") && row.path.ends_with(".svg"))
            svg = body_of(row.path);
    ASSERT_FALSE(svg.empty());
    // 33 modules and a quiet zone of two on each side.
    EXPECT_THAT(svg, ::testing::HasSubstr(R"(viewBox="-2 -2 37 37")"));
    EXPECT_THAT(svg, ::testing::HasSubstr(R"(fill="#fff")"));
    EXPECT_THAT(svg, ::testing::HasSubstr(R"(fill="#34232b")"));
}

TEST(AppConfig, BuiltOnAThreadWithEightMebibytesOfStack) {
    size_t stack = 0;
    ASSERT_TRUE(run_on_thread_with_stack(kConfigThreadStackBytes, [&] {
                    pthread_attr_t attributes;
                    // A failed assertion here leaves only the lambda. `stack` then stays zero, so
                    // the size check after it fails too.
                    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
                    pthread_attr_getstacksize(&attributes, &stack);
                    // The attributes filled in for a running thread can hold memory of their own,
                    // so they are destroyed once the size has been read.
                    pthread_attr_destroy(&attributes);
                }).has_value());
    // 8 << 20 is 8388608 bytes. This is a lower bound, because a thread may get more stack than
    // was asked for.
    EXPECT_GE(stack, size_t(8) << 20);

    // This way of building can report a failure, unlike the one behind `config()`. Both have to
    // give the same policy and icon, and as many windows and files.
    auto built = run_generated_context(embedded_assets());
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(built->csp, config().csp);
    EXPECT_EQ(built->windows.size(), 3u);
    EXPECT_EQ(built->assets.size(), read_manifest().size());
    EXPECT_EQ(built->default_icon.pixels, config().default_icon.pixels);
}

}  // namespace
}  // namespace vpn::shell
