/*
 * Builds the demo's app configuration, with its web page compiled in as string literals. Each
 * literal is Brotli-compressed into the asset table when demo_config runs, and three windows that
 * differ only in label and title load the same page. The page's script then calls the commands
 * that main.cpp handles.
 */
#include "demo_page.h"

#include <brotli/encode.h>

namespace vpn::webview::demo {

namespace {

std::vector<uint8_t> compress(std::string_view text) {
    std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    size_t size = out.size();
    // size goes in as the buffer's capacity and comes back as the number of bytes written, which
    // the resize below relies on.
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                          text.size(), reinterpret_cast<const uint8_t*>(text.data()), &size,
                          out.data());
    out.resize(size);
    return out;
}

constexpr std::string_view index_html = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>demo</title>
<link rel="stylesheet" href="demo.css"><script src="demo.js" defer></script></head>
<body><h1 id="title">loading</h1><ul id="log"></ul>
<p id="inline">inline script: not run (blocked by the policy)</p>
<script>document.getElementById('inline').textContent = 'inline script ran';</script>
</body></html>
)";

// The failing call has its own catch, since an uncaught rejection would end the async function
// before it sends ready. The 50 calls run one after another, so 100 ms in total logs 2.00 ms.
constexpr std::string_view script_js = R"(
const log = (text) => {
  const li = document.createElement('li');
  li.textContent = text;
  document.getElementById('log').appendChild(li);
};
document.getElementById('title').textContent = 'Window ' + window.native.label;
window.native.listen('tick', (p) => log('event tick: ' + JSON.stringify(p)));
(async () => {
  log('greet -> ' + JSON.stringify(await window.native.invoke('greet', { name: window.native.label })));
  try { await window.native.invoke('fail', {}); } catch (e) { log('fail -> ' + e.message); }
  const start = performance.now();
  for (let i = 0; i < 50; i++) await window.native.invoke('greet', { name: 'x' });
  log('avg round trip ' + ((performance.now() - start) / 50).toFixed(2) + ' ms over 50');
  await window.native.invoke('ready', {});
})();
)";

constexpr std::string_view style_css = R"(
body { font: 15px sans-serif; background: rgb(200, 230, 255); margin: 12px; }
h1 { color: #060; font-size: 20px; }
li { margin: 2px 0; }
)";

}  // namespace

AppConfig demo_config() {
    AppConfig config;
    config.identifier = "com.example.webview-demo";
    config.product_name = "WebviewDemo";
    config.version = "0.1.0";
    // script-src without 'unsafe-inline' is what keeps the page's inline script from running.
    config.csp =
        "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
        "connect-src 'self'; frame-src 'none'; object-src 'none'; base-uri 'none'";
    config.assets = AssetTable({{"/index.html", compress(index_html)},
                                {"/demo.js", compress(script_js)},
                                {"/demo.css", compress(style_css)}});
    const char* labels[] = {"main", "settings", "welcome"};
    // main.cpp writes its ready file at the third ready call, so the window count must match.
    for (int i = 0; i < 3; ++i) {
        WindowDesc desc;
        desc.label = labels[i];
        desc.url = "index.html";
        desc.title = std::string("demo ") + labels[i];
        // main.cpp places windows 440 apart, which leaves a gap of 20.
        desc.width = 420;
        desc.height = 300;
        desc.visible = true;
        config.windows.push_back(desc);
    }
    return config;
}

}  // namespace vpn::webview::demo
