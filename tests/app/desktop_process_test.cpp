// The desktop process as a user starts it: the first window, a second launch, the tray's Quit, and
// the uninstall clean-up mode's exit codes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/tray/fake_tray_watcher.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;
using vpn::testing::FakeTrayWatcher;
using vpn::testing::TempDir;

// Looks at most 20 times a second: some looks start a program.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    return vpn::testing::eventually(done, limit, 50ms);
}

std::vector<std::string> read_lines(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The probe as a child process with its own home and XDG folders. The runtime folder holds the
// single-instance lock and the agents' socket: shared with a probe of a test running alongside, a
// first launch would hand itself over to that process and end.
class Desktop {
public:
    // `error_log`, when given, receives the probe's standard error.
    Desktop(const TempDir& root, std::vector<std::string> args,
            std::vector<std::pair<std::string, std::string>> env = {},
            std::optional<fs::path> error_log = std::nullopt) {
        for (const char* folder : {"home", "data", "config", "cache", "state", "runtime"})
            fs::create_directories(root / folder);
        fs::permissions(root / "runtime", fs::perms::owner_all);
        env.insert(env.begin(), {{"HOME", (root / "home").string()},
                                 {"XDG_DATA_HOME", (root / "data").string()},
                                 {"XDG_CONFIG_HOME", (root / "config").string()},
                                 {"XDG_CACHE_HOME", (root / "cache").string()},
                                 {"XDG_STATE_HOME", (root / "state").string()},
                                 {"XDG_RUNTIME_DIR", (root / "runtime").string()},
                                 {"DESKTOP_PROBE_LOG", (root / "requests.log").string()}});
        // Made before the fork: the child of a threaded process may only exec.
        std::vector<std::string> entries;
        for (char** entry = environ; *entry; ++entry) {
            const std::string_view text(*entry);
            const std::string_view name = text.substr(0, text.find('='));
            const bool replaced = name == "LOCALAPPDATA" ||
                                  std::any_of(env.begin(), env.end(),
                                              [&](const auto& pair) { return pair.first == name; });
            if (!replaced)
                entries.emplace_back(text);
        }
        for (const auto& [name, value] : env)
            entries.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (auto& entry : entries)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::vector<char*> argv{const_cast<char*>(DESKTOP_PROBE)};
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        const std::string error_path = error_log ? error_log->string() : "";
        pid_ = fork();
        if (pid_ == 0) {
            if (!error_path.empty()) {
                const int fd = open(error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (fd < 0 || dup2(fd, 2) < 0)
                    _exit(126);
            }
            execve(DESKTOP_PROBE, argv.data(), envp.data());
            _exit(127);
        }
    }
    ~Desktop() {
        if (pid_ > 0 && !code_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The exit code once the process ended within the limit.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = 20s) {
        wait_for(
            [&] {
                int status = 0;
                if (waitpid(pid_, &status, WNOHANG) == pid_)
                    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return code_.has_value();
            },
            limit);
        return code_;
    }

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::optional<int> code_;
};

// The runtime journal's records of the one run under `root`.
std::vector<Json> runtime_records(const TempDir& root) {
    std::vector<Json> records;
    const fs::path folder = root / "data/TalvoVPN/logs/runtime";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        for (const auto& line : read_lines(entry.path())) {
            auto record = Json::parse(line, nullptr, false);
            if (!record.is_discarded())
                records.push_back(record);
        }
    }
    return records;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The state letter of /proc/<pid>/stat ('T' once stopped); 0 when it cannot be read.
char process_state(pid_t pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

bool is_clean_stop(const Json& record) {
    return record.value("event", "") == "processStopped" &&
           record.value("stage", "") == "cleanExit";
}

// Visible top-level windows of this process titled with the product's name; tests running
// alongside show theirs on the same display.
int visible_product_windows(const Desktop& desktop) {
    const std::string command = "xdotool search --onlyvisible --pid " +
                                std::to_string(desktop.pid()) + " --name '^Талво VPN$' 2>/dev/null";
    FILE* out = popen(command.c_str(), "r");
    if (!out)
        return 0;
    int count = 0;
    char line[64];
    while (fgets(line, sizeof line, out))
        ++count;
    pclose(out);
    return count;
}

class DesktopProcess : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(vpn::testing::use_private_session_bus()); }
    TempDir root_;
};

TEST_F(DesktopProcess, ShowsAWindowTakesASecondLaunchAndQuitsFromTheTrayWithCodeZero) {
    vpn::testing::ServedTrayWatcher tray;
    ASSERT_TRUE(wait_for([&] { return tray.watcher.ready(); }));
    Desktop first(root_, {});
    ASSERT_TRUE(wait_for([&] { return !tray.watcher.service().empty(); })) << "tray registered";
    // Signed out: the onboarding window comes up once the host answered.
    EXPECT_TRUE(wait_for([&] { return visible_product_windows(first) >= 1; }));

    // A second launch hands its redirect to the first instance and ends at once.
    Desktop second(root_, {"com.talvovpn.desktop://open"});
    EXPECT_EQ(second.wait_exit(), 0);
    EXPECT_TRUE(wait_for([&] {
        auto lines = read_lines(root_ / "requests.log");
        return std::find(lines.begin(), lines.end(), "get_host") != lines.end();
    })) << "the first instance ran the sign-in completion";

    ASSERT_TRUE(tray.watcher.click_menu("Quit Талво VPN"));
    EXPECT_EQ(first.wait_exit(), 0);
    auto lines = read_lines(root_ / "requests.log");
    EXPECT_NE(std::find(lines.begin(), lines.end(), R"({"operation":"quit"})"), lines.end());
    // The first instance's own run: the second launch's run file may come later in the folder.
    std::vector<Json> records;
    for (auto& record : runtime_records(root_))
        if (record.value("processID", 0) == first.pid())
            records.push_back(std::move(record));
    ASSERT_FALSE(records.empty());
    EXPECT_TRUE(is_clean_stop(records.back())) << records.back().dump();
}

// Never two clients for one user: a launch that the running instance holds the guard against but
// cannot take ends with a message, without a tray or host requests of its own.
TEST_F(DesktopProcess, ALaunchTheRunningInstanceCannotTakeEndsAndSaysWhy) {
    vpn::testing::ServedTrayWatcher tray;
    ASSERT_TRUE(wait_for([&] { return tray.watcher.ready(); }));
    Desktop first(root_, {});
    ASSERT_TRUE(wait_for([&] { return !tray.watcher.service().empty(); })) << "tray registered";
    const std::string first_item = tray.watcher.service();

    // Arguments beyond the hand-over's 1 MiB are refused by the launch itself, with the first
    // instance answering. Each stays under the kernel's limit for one argument.
    {
        Desktop oversized(root_, std::vector<std::string>(10, std::string(120'000, 'a')), {},
                          root_ / "oversized.err");
        EXPECT_EQ(oversized.wait_exit(), 1);
        EXPECT_NE(read_text(root_ / "oversized.err").find("launch arguments too long"),
                  std::string::npos)
            << read_text(root_ / "oversized.err");
    }

    // A stopped first instance takes the connection but never the message.
    ASSERT_EQ(kill(first.pid(), SIGSTOP), 0);
    ASSERT_TRUE(wait_for([&] { return process_state(first.pid()) == 'T'; }));
    const std::size_t requests = read_lines(root_ / "requests.log").size();
    Desktop second(root_, {"com.talvovpn.desktop://open"}, {}, root_ / "second.err");
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_NE(read_text(root_ / "second.err").find("running instance unreachable"),
              std::string::npos)
        << read_text(root_ / "second.err");
    EXPECT_EQ(read_lines(root_ / "requests.log").size(), requests) << "no host of its own";
    EXPECT_EQ(tray.watcher.service(), first_item) << "no tray of its own";

    ASSERT_EQ(kill(first.pid(), SIGCONT), 0);
    ASSERT_TRUE(tray.watcher.click_menu("Quit Талво VPN"));
    EXPECT_EQ(first.wait_exit(), 0);
}

TEST_F(DesktopProcess, AKilledInstanceLeavesItsGuardToTheNextLaunch) {
    vpn::testing::ServedTrayWatcher tray;
    ASSERT_TRUE(wait_for([&] { return tray.watcher.ready(); }));
    std::string first_item;
    {
        Desktop first(root_, {});
        ASSERT_TRUE(wait_for([&] { return !tray.watcher.service().empty(); }));
        first_item = tray.watcher.service();
        ASSERT_EQ(kill(first.pid(), SIGKILL), 0);
        EXPECT_EQ(first.wait_exit(), 128 + SIGKILL);
    }
    ASSERT_TRUE(fs::exists(root_ / "runtime/com.talvovpn.desktop.sock"))
        << "the killed instance leaves its socket";

    Desktop second(root_, {});
    EXPECT_TRUE(wait_for([&] {
        const std::string item = tray.watcher.service();
        return !item.empty() && item != first_item;
    })) << "the next launch is the client";
    ASSERT_TRUE(tray.watcher.click_menu("Quit Талво VPN"));
    EXPECT_EQ(second.wait_exit(), 0);
}

bool logged(const TempDir& root, const std::string& line) {
    auto lines = read_lines(root / "requests.log");
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Logout, a service manager's stop and Ctrl-C end the client through the quit protocol, as the
// tray's Quit does.
TEST_F(DesktopProcess, TerminationSignalsRunTheQuitAndEndWithCodeZero) {
    struct Run {
        int signal;
        TempDir root;
        std::unique_ptr<Desktop> desktop;
    };
    std::vector<Run> runs(3);
    runs[0].signal = SIGTERM;
    runs[1].signal = SIGINT;
    runs[2].signal = SIGHUP;
    for (auto& run : runs)
        run.desktop = std::make_unique<Desktop>(run.root, std::vector<std::string>{"--background"});
    for (auto& run : runs) {
        SCOPED_TRACE(strsignal(run.signal));
        // Polling has begun: the setup step is done.
        ASSERT_TRUE(wait_for([&] { return logged(run.root, R"({"operation":"status"})"); }));
        ASSERT_EQ(kill(run.desktop->pid(), run.signal), 0);
    }
    for (auto& run : runs) {
        SCOPED_TRACE(strsignal(run.signal));
        EXPECT_EQ(run.desktop->wait_exit(), 0);
        EXPECT_TRUE(logged(run.root, R"({"operation":"quit"})"));
        auto records = runtime_records(run.root);
        ASSERT_FALSE(records.empty());
        EXPECT_TRUE(is_clean_stop(records.back())) << records.back().dump();
    }
}

TEST_F(DesktopProcess, ASecondSignalWhileQuittingEndsAtOnceAfterTheCleanExitRecord) {
    Desktop desktop(root_, {"--background"}, {{"DESKTOP_PROBE_HOLD_QUIT", "1"}});
    ASSERT_TRUE(wait_for([&] { return logged(root_, R"({"operation":"status"})"); }));
    ASSERT_EQ(kill(desktop.pid(), SIGINT), 0);
    // The host holds the quit for a minute.
    ASSERT_TRUE(wait_for([&] { return logged(root_, R"({"operation":"quit"})"); }));
    ASSERT_EQ(kill(desktop.pid(), SIGTERM), 0);
    EXPECT_EQ(desktop.wait_exit(), 128 + SIGTERM);
    auto records = runtime_records(root_);
    ASSERT_FALSE(records.empty());
    EXPECT_TRUE(is_clean_stop(records.back())) << records.back().dump();
}

TEST_F(DesktopProcess, WithoutATrayHostAWindowOpensEvenInTheBackground) {
    Desktop desktop(root_, {"--background"});
    EXPECT_TRUE(wait_for([&] { return visible_product_windows(desktop) >= 1; }))
        << "nothing else could ever open one";
}

TEST_F(DesktopProcess, TheUninstallCleanUpPassesItsExitCodeAndLeavesACleanStop) {
    for (const int code : {0, 3}) {
        TempDir root;
        Desktop cleanup(root, {"--cleanup-for-uninstall"},
                        {{"DESKTOP_PROBE_CLEANUP", std::to_string(code)}});
        EXPECT_EQ(cleanup.wait_exit(), code);
        auto records = runtime_records(root);
        ASSERT_FALSE(records.empty()) << code;
        EXPECT_TRUE(is_clean_stop(records.back())) << records.back().dump();
        EXPECT_FALSE(fs::exists(root / "requests.log")) << "no host, window or tray in this mode";
    }
}

}  // namespace
