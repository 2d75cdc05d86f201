/*
 * Builds the fixture that the behaviour tests share: small page assets written as literals and
 * brotli-compressed into the asset table, plus a configuration of three windows that all show the
 * same index page. The page's script records what happens to it in arrays on `window`, and tests
 * read those back by running JavaScript in the page.
 */
#include <brotli/encode.h>

#include "conformance/harness.h"

namespace vpn::webview::testing {

// The buffer is sized for the encoder's worst case. `size` goes in as the capacity and comes out
// as the bytes written, so the final resize cuts the unused tail.
std::vector<uint8_t> compress(std::string_view text) {
    std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    size_t size = out.size();
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                          text.size(), reinterpret_cast<const uint8_t*>(text.data()), &size,
                          out.data());
    out.resize(size);
    return out;
}

namespace {

// The inline script is a probe: the policy allows scripts from 'self' but not inline ones, so
// `inlineRan` must stay unset.
constexpr std::string_view index_html = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>test</title>
<link rel="stylesheet" href="app.css"><script src="app.js"></script></head>
<body><h1 id="h">test page</h1><script>window.inlineRan = true;</script></body></html>
)";

// `scriptRan` is set last, so it also proves that `window.native` was in place when the script
// called `listen`.
constexpr std::string_view script_js = R"(
window.received = [];
window.violations = [];
window.storageEvents = [];
document.addEventListener('securitypolicyviolation', e => window.violations.push(e.violatedDirective));
window.addEventListener('storage', e => window.storageEvents.push([e.key, e.newValue]));
window.native.listen('ping', payload => window.received.push(['ping', payload]));
window.scriptRan = true;
)";

// GtkPage compares this background with the computed style, so both must change together.
constexpr std::string_view style_css = "body { background: rgb(200, 230, 255); color: #060; }\n";

// The frame points at another origin of the app scheme, which `frame-src 'none'` has to refuse.
constexpr std::string_view frame_html = R"(<!doctype html>
<html><head><meta charset="utf-8"></head><body><iframe src="app://other/inner.html"></iframe></body></html>
)";

}  // namespace

AppConfig test_config() {
    AppConfig config;
    config.identifier = "com.example.webview-test";
    config.product_name = "WebviewTest";
    config.version = "0.0.1";
    config.asset_scheme = "app";
    config.csp =
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
        "img-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'none'; "
        "frame-src 'none'";
    config.assets = AssetTable({{"/index.html", compress(index_html)},
                                {"/app.js", compress(script_js)},
                                {"/app.css", compress(style_css)},
                                {"/frame.html", compress(frame_html)}});

    WindowDesc main{.label = "main", .url = "index.html", .title = "Main"};
    main.width = 380;
    main.height = 440;
    main.visible = false;
    main.decorations = false;
    main.skip_taskbar = true;
    WindowDesc settings{.label = "settings", .url = "index.html", .title = "Settings"};
    settings.width = 720;
    settings.height = 420;
    // Declared but not created at start; a test that needs this window builds it from its
    // description.
    settings.create = false;
    settings.visible = false;
    settings.center = true;
    WindowDesc welcome{.label = "welcome", .url = "index.html", .title = "Welcome"};
    welcome.width = 480;
    welcome.height = 560;
    welcome.create = false;
    welcome.visible = false;
    welcome.center = true;
    config.windows = {main, settings, welcome};
    config.default_icon.width = 2;
    config.default_icon.height = 2;
    // 2 x 2 pixels at four bytes each make 16 bytes.
    config.default_icon.pixels.assign(16, 0xff);
    return config;
}

}  // namespace vpn::webview::testing
