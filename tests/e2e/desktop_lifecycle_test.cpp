// The real client's start and end as the desktop session drives them: a fresh account without its
// data folder, and logout or a service manager's stop (SIGTERM) while connected.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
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

}  // namespace
}  // namespace vpn::testing

#endif
