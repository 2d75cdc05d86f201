// The real client's start and end as the desktop session drives them: a fresh account without its
// data folder, and logout or a service manager's stop (SIGTERM) while connected.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "desktop_harness.h"
#include "support/eventually.h"

#if defined(VPN_DESKTOP_PATH)

namespace vpn::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Looks at most 10 times a second: each look reads files.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    return eventually(done, limit, 100ms);
}

std::vector<fs::path> run_files(const DesktopHarness& desktop) {
    std::vector<fs::path> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(desktop.logs_folder() / "runtime", error)) {
        if (entry.path().filename().string().starts_with("run-"))
            files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Every runtime record of one process, in file order.
std::vector<Json> records_of(const DesktopHarness& desktop, pid_t process) {
    std::vector<Json> records;
    for (const fs::path& file : run_files(desktop)) {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            Json record = Json::parse(line, nullptr, false);
            if (record.is_object() && record.value("processID", std::int64_t{-1}) == process)
                records.push_back(std::move(record));
        }
    }
    return records;
}

bool has_event(const std::vector<Json>& records, const std::string& event) {
    return std::any_of(records.begin(), records.end(),
                       [&](const Json& record) { return record.value("event", "") == event; });
}

TEST(DesktopLifecycle, AFreshAccountWithoutItsDataFolderKeepsTheRuntimeJournal) {
    DesktopHarness desktop;
    // A new account: no ~/.local/share, so XDG_DATA_HOME names a folder that is not there yet.
    fs::remove_all(desktop.data_home());
    ASSERT_STEP(desktop.start());
    ASSERT_STEP(walk::wait_signed_out(desktop.driver()));
    const pid_t client = desktop.client_pid();
    ASSERT_GT(client, 0);
    EXPECT_TRUE(wait_for([&] { return has_event(records_of(desktop, client), "processStarted"); }))
        << "no run-*.jsonl under " << (desktop.logs_folder() / "runtime");
    struct stat info {};
    ASSERT_EQ(::stat(desktop.data_home().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_STEP(desktop.quit());
    EXPECT_TRUE(desktop.client().status()->exited_with(0));
}

TEST(DesktopLifecycle, SigtermWhileConnectedStopsTheTunnelAndEndsCleanly) {
    DesktopHarness desktop;
    ASSERT_STEP(desktop.start());
    ASSERT_STEP(desktop.sign_in());
    ASSERT_STEP(desktop.connect());
    const std::size_t before = desktop.service().exchanges().size();
    const pid_t client = desktop.client_pid();
    ASSERT_GT(client, 0);

    // The client alone, as the session's logout sends it.
    ASSERT_EQ(::kill(client, SIGTERM), 0);
    desktop.driver().close();
    ASSERT_STEP(desktop.client().wait_end("end on SIGTERM", 60s));
    EXPECT_TRUE(desktop.client().status()->exited_with(0))
        << "exit code " << desktop.client().status()->exit_code << ", signal "
        << desktop.client().status()->signal;
    const auto exchanges = desktop.service().exchanges();
    EXPECT_TRUE(
        std::any_of(exchanges.begin() + static_cast<std::ptrdiff_t>(before), exchanges.end(),
                    [](const FakeExchange& exchange) { return exchange.operation == "stop"; }))
        << "the tunnel was stopped";
    const auto records = records_of(desktop, client);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().value("event", ""), "processStopped") << records.back().dump();
    EXPECT_EQ(records.back().value("stage", ""), "cleanExit") << records.back().dump();

    // The next start finds every earlier run complete. Its records up to the setup step's first
    // checkpoint include any report on earlier runs.
    WatchedProcess next("vpn-desktop (next start)");
    ProcessRequest request;
    // On the harness's display, which outlives the first client.
    request.argv = {built_client_path().string(), "--background"};
    request.environment = desktop.client_environment();
    ASSERT_STEP(next.start(request, desktop.root() / "next-client.log"));
    ASSERT_TRUE(wait_for([&] {
        const auto files = run_files(desktop);
        if (files.size() < 2)
            return false;
        std::ifstream in(files.back());
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        return text.find("\"startupCheckpoint\"") != std::string::npos;
    })) << "the next start wrote its journal";
    for (const fs::path& file : run_files(desktop)) {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);)
            EXPECT_EQ(line.find("\"previousRunIncomplete\""), std::string::npos) << line;
    }
    next.stop([&] { next.signal_group(SIGTERM); }, 10s);
}

// A small file system of its own over `folder`, in a mount namespace of this test's process, so
// nothing outlives the process whatever becomes of the test. Empty `why_not` when it is mounted.
struct SmallFileSystem {
    SmallFileSystem(const fs::path& folder, const char* size) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why_not = std::string("a mount namespace of its own: ") + std::strerror(errno);
            return;
        }
        const std::string options = std::string("size=") + size + ",mode=0700";
        if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            why_not = std::string("a small file system: ") + std::strerror(errno);
            return;
        }
        mounted = folder;
    }
    ~SmallFileSystem() {
        if (!mounted.empty())
            ::umount2(mounted.c_str(), MNT_DETACH);
    }
    // Writes until the file system refuses another byte.
    bool fill(const fs::path& file) {
        std::FILE* out = std::fopen(file.c_str(), "wb");
        if (out == nullptr)
            return false;
        const std::string block(64 * 1024, 'x');
        while (std::fwrite(block.data(), 1, block.size(), out) == block.size()) {
        }
        std::fclose(out);
        return true;
    }

    fs::path mounted;
    std::string why_not;
};

// Every whole line of the files under `folder` whose names start with `prefix`, by file name.
std::map<std::string, std::vector<std::string>> journal_lines(const fs::path& folder,
                                                              const std::string& prefix) {
    std::map<std::string, std::vector<std::string>> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix))
            continue;
        std::vector<std::string>& lines = files[name];
        std::ifstream in(entry.path());
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        // Whole lines only: the writer may be putting the last one down.
        for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos;
             at = end + 1)
            lines.push_back(text.substr(at, end - at));
    }
    return files;
}

// The client keeps running on a data folder whose disk fills and then frees: its journals keep
// every line written before the disk filled, leave no empty file behind, and the lines written
// afterwards count exactly what the full disk cost.
TEST(DesktopLifecycle, AFullDataFolderCostsTheJournalsOnlyWhatTheDiskRefused) {
    DesktopHarness desktop;
    SmallFileSystem small(desktop.data_home(), "64m");
    if (small.mounted.empty())
        GTEST_SKIP() << "this test needs " << small.why_not;
    ASSERT_STEP(desktop.start());
    ASSERT_STEP(desktop.sign_in());
    Json reply;
    // "ok" for a state without an error, else the error the host answered with.
    auto change_setting = [&](bool on) {
        return desktop.driver().eval(
            "change a setting", "main",
            std::string("try { const reply = await window.native.invoke('host_request', { action: "
                        "{ operation: 'settings', showTrafficSpeed: ") +
                (on ? "true" : "false") +
                " } }); return reply && typeof reply.phase === 'string' && !reply.error ? 'ok' : "
                "String(reply && reply.error); } catch (e) { return String(e); }",
            reply);
    };
    for (int index = 0; index < 4; ++index)
        ASSERT_STEP(change_setting(index % 2 == 0));
    const fs::path logs = desktop.logs_folder();
    std::map<std::string, std::vector<std::string>> host_before;
    ASSERT_TRUE(wait_for([&] {
        host_before = journal_lines(logs, "vpnlog-");
        std::size_t count = 0;
        for (const auto& [name, lines] : host_before)
            count += lines.size();
        return count >= 8;
    })) << "the host journal holds the settings changes";

    ASSERT_TRUE(small.fill(desktop.data_home() / "filler"));
    int refused = 0;
    for (int index = 0; index < 40; ++index) {
        ASSERT_STEP(change_setting(index % 2 == 0));
        refused += reply != "ok" ? 1 : 0;
    }
    EXPECT_GT(refused, 0) << "the disk was full";
    fs::remove(desktop.data_home() / "filler");
    for (int index = 0; index < 2; ++index) {
        ASSERT_STEP(change_setting(index % 2 == 0));
        EXPECT_EQ(reply, "ok");
    }
    ASSERT_STEP(desktop.quit());

    // The host journal: every earlier line is still there, no file is empty, and the drops the
    // later lines report are the events missing from the sequence.
    const auto host_after = journal_lines(logs, "vpnlog-");
    for (const auto& [name, lines] : host_before) {
        ASSERT_TRUE(host_after.count(name)) << name << " is gone";
        const std::vector<std::string>& now = host_after.at(name);
        ASSERT_GE(now.size(), lines.size()) << name;
        EXPECT_TRUE(std::equal(lines.begin(), lines.end(), now.begin())) << name;
    }
    std::map<std::string, std::vector<std::uint64_t>> host_sequences;
    std::uint64_t host_dropped = 0;
    for (const auto& [name, lines] : host_after) {
        EXPECT_FALSE(lines.empty()) << name << " is empty";
        for (const std::string& line : lines) {
            const Json parsed = Json::parse(line, nullptr, false);
            ASSERT_TRUE(parsed.is_object()) << line;
            host_sequences[parsed["session"]].push_back(parsed["sequence"]);
            if (parsed["record"]["event"] == "logsDropped")
                host_dropped += parsed["record"]["value"].get<std::uint64_t>();
        }
    }
    std::uint64_t host_gaps = 0;
    for (auto& [session, sequences] : host_sequences) {
        std::sort(sequences.begin(), sequences.end());
        host_gaps += sequences.back() - sequences.size();
    }
    // Each refused event also used a number for the count written ahead of it, which the disk
    // refused too and which goes on to the next one: the drops lie between half the gaps and all.
    EXPECT_GT(host_dropped, 0u);
    EXPECT_GE(host_dropped * 2 + 1, host_gaps);
    EXPECT_LE(host_dropped, host_gaps);

    // The runtime journal: the same account of each run's records (a second launch that hands its
    // arguments over runs too).
    std::uint64_t runtime_dropped = 0;
    std::map<std::string, std::vector<std::uint64_t>> runtime_sequences;
    for (const auto& [name, lines] : journal_lines(logs / "runtime", "run-")) {
        EXPECT_FALSE(lines.empty()) << name << " is empty";
        for (const std::string& line : lines) {
            const Json parsed = Json::parse(line, nullptr, false);
            ASSERT_TRUE(parsed.is_object()) << line;
            runtime_dropped += parsed.value("droppedRecords", std::uint64_t{0});
            runtime_sequences[parsed["runID"]].push_back(parsed["sequence"]);
        }
    }
    std::uint64_t runtime_gaps = 0;
    for (auto& [run, sequences] : runtime_sequences) {
        std::sort(sequences.begin(), sequences.end());
        runtime_gaps += sequences.back() - sequences.size();
    }
    EXPECT_GT(runtime_dropped, 0u);
    EXPECT_EQ(runtime_dropped, runtime_gaps);
    for (const auto& [name, lines] : journal_lines(logs / "runtime" / "incidents", "incident-"))
        EXPECT_FALSE(lines.empty()) << name << " is empty";
}

}  // namespace
}  // namespace vpn::testing

#endif
