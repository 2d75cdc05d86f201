#include "diagnostics/evidence_collectors.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <thread>

#include "base/json_writer.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace vpn::diagnostics {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

CollectorRunOptions quick() {
    CollectorRunOptions options;
    options.run_limit = 400ms;
    return options;
}

// Whether a process is gone: absent, or a zombie nobody has reaped yet.
bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return true;
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST(CollectorRunner, StatusTable) {
    struct Case {
        const char* script;
        const char* status;
        json exit_code;
        json data;
        // Only a script that outlasts the short limit meets it; the rest get time to spare, so
        // a busy machine does not turn their endings into time-outs.
        bool runs_out = false;
    };
    const Case cases[] = {
        {R"(printf '{"a":1}')", "collected", 0, {{"a", 1}}},
        {R"(printf '\357\273\277\357\273\277{}')", "collected", 0, json::object()},
        {R"(printf '{}'; exit 3)", "unavailable", 3, json::object()},
        {R"(printf 'not json')", "unavailable", 0, nullptr},
        {R"(printf '')", "unavailable", 0, nullptr},
        {R"(printf '{"bounded":true}'; exit 3)", "truncated", 3, {{"bounded", true}}},
        {R"(printf '{"bounded":false}')", "collected", 0, {{"bounded", false}}},
        // Read to its end while only the cap is kept, so the writer never blocks.
        {R"(head -c 3000000 /dev/zero | tr '\0' a)", "truncated", 0, nullptr},
        {R"(head -c 262144 /dev/zero | tr '\0' a)", "unavailable", 0, nullptr},
        {R"(no-such-program-here)", "notFound", 127, nullptr},
        {R"(sleep 11)", "timeout", 1, nullptr, true},
        {R"(printf '{"bounded":true}'; sleep 11)", "truncated", 1, {{"bounded", true}}, true},
        {R"(kill -9 $$)", "unavailable", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        CollectorRunOptions options = quick();
        if (!c.runs_out)
            options.run_limit = 10s;
        json result = run_powershell_collector(c.script, options);
        EXPECT_EQ(result["status"], c.status) << c.script;
        EXPECT_EQ(result["exitCode"], c.exit_code) << c.script;
        EXPECT_EQ(result["data"], c.data) << c.script;
        EXPECT_TRUE(result["durationMs"].is_number_unsigned()) << c.script;
    }
}

TEST(CollectorRunner, GrandchildHoldingTheOutputIsKilledWithItsGroup) {
    testing::TempDir dir;
    const auto pid_file = dir / "pid";
    const std::string script = "sleep 30 & echo $! > '" + pid_file.string() + "'; printf '{}'";
    const auto start = std::chrono::steady_clock::now();
    json result = run_powershell_collector(script, quick());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(result["status"], "unavailable");
    const pid_t grandchild = std::stoi(testing::read_file(pid_file));
    EXPECT_TRUE(vpn::testing::eventually([&] { return process_gone(grandchild); }));
}

TEST(CollectorRunner, InterpreterThatCannotStart) {
    testing::TempDir dir;
    testing::write_file(dir / "not-executable", "#!/bin/sh\n");
    ::chmod((dir / "not-executable").c_str(), 0644);
    struct Case {
        std::string program;
        const char* status;
    };
    for (const Case& c : {Case{(dir / "missing").string(), "notFound"},
                          Case{(dir / "not-executable").string(), "permissionDenied"}}) {
        CollectorRunOptions options = quick();
        options.interpreter.program = c.program;
        EXPECT_EQ(write_json_compact(run_powershell_collector("true", options)),
                  std::string(R"({"status":")") + c.status + "\"}")
            << c.program;
    }
}

TEST(CollectorInterpreter, ProgramsAndArguments) {
    EXPECT_EQ(powershell_path(std::nullopt),
              "C:\\Windows\\System32/WindowsPowerShell/v1.0/powershell.exe");
    EXPECT_EQ(powershell_path("D:\\Win"),
              "D:\\Win\\System32/WindowsPowerShell/v1.0/powershell.exe");
    EXPECT_EQ(
        powershell_interpreter(std::nullopt).argv("Get-X"),
        (std::vector<std::string>{"C:\\Windows\\System32/WindowsPowerShell/v1.0/powershell.exe",
                                  "-NoLogo", "-NoProfile", "-NonInteractive", "-Command",
                                  std::string(powershell_preamble) + "Get-X"}));
    EXPECT_EQ(shell_interpreter().argv("echo"),
              (std::vector<std::string>{"/bin/sh", "-c", "set -eu; export LC_ALL=C.UTF-8; echo"}));
}

TEST(ProxyRedaction, Table) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://user:secret@proxy.example:8080/path?q=1", "http://proxy.example:8080"},
        {"https://PROXY.Example:443", "https://proxy.example"},
        {"http://proxy.example:80", "http://proxy.example"},
        {"socks5://Proxy.Example:1080", "socks5://Proxy.Example:1080"},
        {"socks://user:pw@Proxy:80", "socks://Proxy:80"},
        {"  http://proxy.example:3128  ", "http://proxy.example:3128"},
        {"proxy.example:3128", "proxy.example:3128"},
        {"10.0.0.1:8080", "10.0.0.1:8080"},
        {"http=proxy:80;https=proxy:443", "[redacted]"},
        {"ftp://user:pw@proxy", "[redacted]"},
        {"user:pw@proxy:80", "[redacted]"},
        {"http://bücher.example", "http://xn--bcher-kva.example"},
        {std::string(256, 'a'), "[redacted]"},
        {std::string(255, 'a'), std::string(255, 'a')},
        {"", ""},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(redact_proxy_text(value), expected) << value;

    json result = {{"status", "collected"},
                   {"data",
                    {{"ProxyEnable", 1},
                     {"ProxyServer", "http://u:p@h:1"},
                     {"AutoConfigURL", "https://pac.example/p.pac?token=abc"}}}};
    redact_proxy_value(result);
    EXPECT_EQ(result["data"]["ProxyServer"], "http://h:1");
    EXPECT_EQ(result["data"]["AutoConfigURL"], "https://pac.example");
}

TEST(ProxyRedaction, CollectorNeverExportsCredentials) {
    testing::ScopedEnv proxy("https_proxy", "http://alice:hunter2@proxy.example:3128");
    json result = collect_proxy_settings();
    if (result["status"] == "notFound")
        GTEST_SKIP() << "jq is not installed";
    EXPECT_EQ(result["data"]["ProxyServer"], "http://proxy.example:3128");
    EXPECT_EQ(result.dump().find("hunter2"), std::string::npos);
}

TEST(Collectors, ModulesScriptCarriesTheProcessIdOnly) {
    // An interpreter that prints the script text it was handed.
    CollectorRunOptions options;
    options.interpreter = {"/bin/sh", {"-c", R"(printf '%s' "$0" | jq -R -s '{text: .}')"}, ""};
    json result = collect_modules(options);
    ASSERT_EQ(result["status"], "collected");
    const std::string text = result["data"]["text"];
    EXPECT_EQ(text.find(collector_pid_token), std::string::npos);
    EXPECT_NE(text.find("/proc/" + std::to_string(::getpid()) + "/maps"), std::string::npos);
}

TEST(Collectors, ScriptsPrintTheirShapes) {
    const std::pair<const char*, json::value_t> kinds[] = {
        {"interfaces", json::value_t::array},
        {"routes", json::value_t::array},
        {"dns", json::value_t::array},
        {"proxy", json::value_t::object},
        {"networkExtensions", json::value_t::array},
        {"environment", json::value_t::object},
        {"service", json::value_t::object},
        {"os-incidents", json::value_t::object},
        {"modules", json::value_t::object},
        {"service-events", json::value_t::array},
    };
    // The service may be absent here (nothing printed) and the system tools may be missing; a
    // script that did collect must print its shape.
    const std::set<std::string> allowed = {"collected", "notFound", "unavailable", "truncated"};
    std::map<std::string, json> results;
    for (EvidenceSource& source : evidence_sources())
        results[source.name] = source.collect().value();
    ASSERT_EQ(results.size(), 10u);
    for (const auto& [name, kind] : kinds) {
        const json& result = results.at(name);
        EXPECT_TRUE(allowed.contains(result["status"].get<std::string>()))
            << name << " " << result.dump();
        if (result["status"] == "collected") {
            EXPECT_EQ(result["data"].type(), kind) << name;
        }
    }
    EXPECT_EQ(results["environment"]["status"], "collected") << results["environment"].dump();
    EXPECT_EQ(results["modules"]["data"]["processId"], ::getpid());
    EXPECT_FALSE(results["modules"]["data"]["modules"].empty());
    EXPECT_LE(results["modules"]["data"]["modules"].size(), 128u);
}

// --- scheduling ---

struct Tracker {
    std::atomic<int> live{0};
    std::atomic<int> most{0};
};

EvidenceSource timed(std::string name, std::chrono::milliseconds delay,
                     std::shared_ptr<Tracker> tracker, json result = {{"status", "collected"}}) {
    return {std::move(name), [=] {
                int now = ++tracker->live;
                int seen = tracker->most.load();
                while (now > seen && !tracker->most.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::sleep_for(delay);
                --tracker->live;
                return result;
            }};
}

CollectionOptions options_with(std::vector<EvidenceSource> sources) {
    static testing::FakeWallClock clock;
    clock.set_unix_seconds(1'700'000'000);
    CollectionOptions options;
    options.sources = std::move(sources);
    options.workers = std::make_shared<std::atomic<int>>(0);
    options.deadline = 2s;
    options.clock = &clock;
    options.logs_folder = [] { return std::nullopt; };
    return options;
}

TEST(Collection, ArrivalOrderTimeoutsAndTwoWorkers) {
    auto tracker = std::make_shared<Tracker>();
    std::vector<EvidenceSource> sources = {
        timed("slow", 300ms, tracker, {{"status", "collected"}, {"data", {1, 2}}}),
        timed("fast", 10ms, tracker, {{"status", "collected"}, {"data", "f"}}),
        timed("next", 10ms, tracker, {{"status", "notFound"}, {"data", nullptr}}),
        timed("hang", 5s, tracker),
        timed("never", 10ms, tracker),
        {"fails", []() -> Result<json> { return codes::unavailable; }},
    };
    auto options = options_with(std::move(sources));
    options.deadline = 800ms;
    const auto start = std::chrono::steady_clock::now();
    CollectedSources s = collect_diagnostic_sources(options);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_LE(tracker->most.load(), max_collector_workers);

    EXPECT_EQ(s.collection["slow"], json({{"status", "collected"}}));
    EXPECT_EQ(s.collection["fast"], json({{"status", "collected"}}));
    EXPECT_EQ(s.collection["hang"], json({{"status", "timeout"}}));
    EXPECT_EQ(s.collection["fails"], json({{"status", "unavailable"}}));
    // "hang" holds one worker past the deadline; the other has gone on to the rows after it.
    EXPECT_EQ(s.collection["never"]["status"], "collected");
    // Files in arrival order; a null data writes none.
    ASSERT_EQ(s.entries.size(), 2u);
    EXPECT_EQ(s.entries[0].name, "fast.json");
    EXPECT_EQ(s.entries[1].name, "slow.json");
    EXPECT_EQ(s.entries[1].bytes, "[\n  1,\n  2\n]");
    EXPECT_EQ(s.collection["next"], json({{"status", "notFound"}}));
    EXPECT_EQ(s.now_ms, 1'700'000'000'000u);
    EXPECT_EQ(write_json_compact(s.collection["helper"]),
              R"({"reason":"helper_not_collected","status":"unavailable"})");
    EXPECT_FALSE(s.collection.contains("client")) << "no journal folder, no journal members";
    EXPECT_EQ(s.collection.size(), 7u);
}

TEST(Collection, WorkerCapIsSharedAcrossExports) {
    auto options = options_with({timed("a", 1ms, std::make_shared<Tracker>()),
                                 timed("b", 1ms, std::make_shared<Tracker>())});
    options.workers->store(max_collector_workers);
    options.deadline = 200ms;
    CollectedSources s = collect_diagnostic_sources(options);
    EXPECT_EQ(s.collection["a"], json({{"status", "timeout"}}));
    EXPECT_EQ(s.collection["b"], json({{"status", "timeout"}}));
    EXPECT_EQ(options.workers->load(), max_collector_workers) << "nothing claimed, nothing freed";
}

TEST(Collection, WorkersGiveTheirSlotsBack) {
    auto options = options_with({timed("a", 1ms, std::make_shared<Tracker>())});
    collect_diagnostic_sources(options);
    EXPECT_TRUE(vpn::testing::eventually([&] { return options.workers->load() == 0; }));
}

TEST(Collection, LargeDataKeepsItsMemberButNoFile) {
    json big = std::string(collector_file_limit, 'x');  // two quotes push it over
    auto options = options_with({{"big",
                                  [big] {
                                      return json{{"status", "collected"}, {"data", big}};
                                  }},
                                 {"ok", [] {
                                      return json{{"status", "collected"}, {"data", 1}};
                                  }}});
    CollectedSources s = collect_diagnostic_sources(options);
    EXPECT_EQ(s.collection["big"], json({{"status", "collected"}}));
    ASSERT_EQ(s.entries.size(), 1u);
    EXPECT_EQ(s.entries[0].name, "ok.json");
}

TEST(Collection, JournalsAreReadFromTheFolder) {
    testing::TempDir dir;
    auto options = options_with({});
    options.logs_folder = [&] { return std::optional(dir.path()); };
    CollectedSources s = collect_diagnostic_sources(options);
    for (const char* name : {"client", "startup", "incidents"})
        EXPECT_TRUE(s.collection.contains(name)) << name;
}

}  // namespace
}  // namespace vpn::diagnostics
