/*
 * Unit tests for the parts that need no window: serving packed assets with their security policy,
 * the JSON messages between page and app, and the queue for main-thread work. The asset tests feed
 * compressed bodies through the decoder and then through whole responses. The bridge tests cover
 * parsing a request, formatting its reply and the one-shot resolver that produces the answer. The
 * queue test checks that closing releases a waiting thread with an error.
 */
#include <gtest/gtest.h>

#include <thread>

#include "conformance/harness.h"
#include "webview/assets.h"
#include "webview/bridge.h"
#include "webview/main_queue.h"

namespace vpn::webview {
namespace {

using testing::compress;

std::string header(const AssetResponse& response, std::string_view name) {
    for (const auto& [key, value] : response.headers) {
        if (key == name)
            return value;
    }
    return "<none>";
}

TEST(Assets, BrotliDecodingRefusesDamagedStreams) {
    // A long run of one letter packs into very few bytes, so the same stream also serves for the
    // limit check at the end: small when stored, 100000 bytes when decoded.
    std::string text(100000, 'x');
    auto stored = compress(text);
    EXPECT_EQ(brotli_decode(stored).value(), text);

    auto truncated = stored;
    truncated.resize(truncated.size() / 2);
    EXPECT_TRUE(brotli_decode(truncated).is_error());
    // One byte after a complete stream is enough for refusal, although the text before it would
    // decode correctly.
    auto trailing = stored;
    trailing.push_back(0);
    EXPECT_TRUE(brotli_decode(trailing).is_error());
    std::vector<uint8_t> garbage{0xff, 0xff, 0xff, 0xff};
    EXPECT_TRUE(brotli_decode(garbage).is_error());
    // A body beyond the limit is refused rather than filling memory.
    EXPECT_TRUE(brotli_decode(stored, 1000).is_error());
}

TEST(Assets, EveryResponseCarriesTypeNosniffAndPolicy) {
    // The style sheet holds three raw bytes instead of a compressed body. Its path is found but
    // decoding fails, which is what leads to status 500 instead of 404.
    AssetTable table({{"/index.html", compress("<p>hi</p>")},
                      {"/assets/a.js", compress("1")},
                      {"/broken.css", {1, 2, 3}}});
    // Global hashes go to every asset served with status 200 here, page hashes just to their own
    // page. So index.html gets AAA and BBB and a.js gets AAA, while the 404 and 500 answers carry
    // the policy without hashes.
    table.global_script_hashes = {"'sha256-AAA='"};
    table.page_script_hashes["/index.html"] = {"'sha256-BBB='"};
    // script-src stands in the middle, so the hashes must be inserted inside that directive. Text
    // added at the end of the policy would land in frame-src.
    const std::string csp = "default-src 'self'; script-src 'self'; frame-src 'none'";

    struct Case {
        std::string path;
        int status;
        std::string type;
        std::string policy;
    };
    // The root path is served as index.html, and the query and fragment are ignored in the lookup.
    // A path with ".." is answered as missing, not resolved to the page.
    const Case cases[] = {
        {"/", 200, "text/html; charset=utf-8",
         "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; frame-src 'none'"},
        {"/index.html?win=1#x", 200, "text/html; charset=utf-8",
         "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; frame-src 'none'"},
        {"/assets/a.js", 200, "text/javascript; charset=utf-8",
         "default-src 'self'; script-src 'self' 'sha256-AAA='; frame-src 'none'"},
        {"/missing.js", 404, "text/plain; charset=utf-8", csp},
        {"/../index.html", 404, "text/plain; charset=utf-8", csp},
        {"/broken.css", 500, "text/plain; charset=utf-8", csp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto response = serve_asset(table, csp, c.path);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.content_type, c.type);
        EXPECT_EQ(header(response, "Content-Type"), c.type);
        EXPECT_EQ(header(response, "X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(header(response, "Content-Security-Policy"), c.policy);
    }
    EXPECT_EQ(serve_asset(table, csp, "/index.html").body, "<p>hi</p>");
}

TEST(Assets, PolicyGainsAScriptDirectiveWhenItHasNone) {
    EXPECT_EQ(compose_csp("default-src 'self'", {"'sha256-X='"}),
              "default-src 'self'; script-src 'self' 'sha256-X='");
    // script-src-elem begins with the same letters as script-src, so the directive must be matched
    // by its whole name. The hash goes to the second directive and the first stays as it was.
    EXPECT_EQ(compose_csp("script-src-elem 'self'; script-src 'none'", {"'h'"}),
              "script-src-elem 'self'; script-src 'none' 'h'");
    // Without hashes there is nothing to add, so the policy comes back unchanged and gains no
    // script-src.
    EXPECT_EQ(compose_csp("default-src 'self'", {}), "default-src 'self'");
    EXPECT_EQ(content_type_for("/f.woff2"), "font/woff2");
    EXPECT_EQ(content_type_for("/noext"), "application/octet-stream");
}

TEST(Bridge, RequestsAreParsedStrictly) {
    auto good = parse_bridge_request(R"({"id":4,"cmd":"fit_window","args":{"height":1}})");
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(good->id, 4u);
    EXPECT_EQ(good->command, "fit_window");
    EXPECT_EQ(good->args, (Json{{"height", 1}}));
    // Missing args become an empty object, so a handler can look up keys without a null check.
    // Args of another type are refused below.
    auto no_args = parse_bridge_request(R"({"id":1,"cmd":"x"})");
    ASSERT_TRUE(no_args.has_value());
    EXPECT_EQ(no_args->args, Json::object());

    // Near misses matter most here: an id of -0, a repeated key, and a second JSON value after a
    // complete one are refused just like plain syntax errors.
    for (const char* bad :
         {"", "[]", "{", R"({"cmd":"x"})", R"({"id":-1,"cmd":"x"})", R"({"id":1,"cmd":""})",
          R"({"id":1,"cmd":3})", R"({"id":1,"cmd":"x","args":[1]})", R"({"id":-0,"cmd":"x"})",
          R"({"id":1,"cmd":"x","cmd":"y"})", R"({"id":1,"cmd":"x"} {})"}) {
        EXPECT_FALSE(parse_bridge_request(bad).has_value()) << bad;
    }
}

TEST(Bridge, RepliesCarryValueOrError) {
    // Keys inside the value come out sorted, a before b, although they were given the other way
    // round. The envelope keeps its own order: id, ok, then value or error.
    EXPECT_EQ(format_bridge_reply(2, Answer{true, Json{{"b", 1}, {"a", "/"}}, {}}),
              R"({"id":2,"ok":true,"value":{"a":"/","b":1}})");
    EXPECT_EQ(format_bridge_reply(3, Answer{false, nullptr, "forbidden"}),
              R"({"id":3,"ok":false,"error":"forbidden"})");
    // Bad UTF-8 from a handler becomes U+FFFD instead of throwing across the bridge.
    EXPECT_EQ(format_bridge_reply(4, Answer{false, nullptr, "a\xff"}),
              "{\"id\":4,\"ok\":false,\"error\":\"a\xEF\xBF\xBD\"}");
}

TEST(Bridge, ResolverAnswersOnceAcrossCopiesAndThreads) {
    std::vector<Answer> answers;
    std::mutex mutex;
    {
        Resolver resolver([&](Answer answer) {
            std::lock_guard lock(mutex);
            answers.push_back(std::move(answer));
        });
        std::vector<std::thread> threads;
        std::atomic<int> accepted{0};
        for (int i = 0; i < 8; ++i) {
            // Each thread owns a copy of the resolver. Odd numbers resolve and even ones reject,
            // so four of each compete and exactly one call may return true.
            threads.emplace_back([copy = resolver, i, &accepted] {
                accepted += (i % 2 ? copy.resolve(i) : copy.reject("r")) ? 1 : 0;
            });
        }
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(accepted.load(), 1);
        EXPECT_TRUE(resolver.answered());
    }
    // The count is taken after the resolver and its copies are gone, so a second answer sent on
    // destruction would be noticed too.
    EXPECT_EQ(answers.size(), 1u);
}

TEST(MainQueue, WaitersFailWhenTheQueueClosesUnderThem) {
    MainQueue queue;
    EXPECT_TRUE(queue.run_sync([] {}).has_value());  // inline on the main thread
    std::atomic<bool> ran{false};
    // This thread is not the main one, so run_sync has to queue the task and wait. Nothing runs
    // the queue in this test, so close is what ends the wait.
    std::thread waiter([&] { EXPECT_TRUE(queue.run_sync([&] { ran = true; }).is_error()); });
    // Whether the task was queued before the close or refused after it, the waiter must fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queue.close();
    waiter.join();
    EXPECT_FALSE(ran.load());
    // After the close, post reports refusal through its result, and run_sync fails even on the
    // main thread, where it ran inline before.
    EXPECT_FALSE(queue.post([] {}));
    EXPECT_TRUE(queue.run_sync([] {}).is_error());
}

}  // namespace
}  // namespace vpn::webview
