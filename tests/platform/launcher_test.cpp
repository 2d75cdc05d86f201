/*
 * Runs the launcher and elevation code against real child processes, with small shell scripts
 * standing in for system programs. The fixture puts its own xdg-open and pkexec first on PATH;
 * each script blocks until a go file appears and then records its arguments, so a test can see
 * that the launch returned early before it reads what was passed. The elevation tests follow a
 * directly started script through wait, exit_code and close. The last test covers how the mode is
 * chosen from the environment.
 */
#include "platform/launcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "deployment_config.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace vpn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

void write_script(const fs::path& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
}

// Waits (bounded) for a file that a started program writes. The programs move a finished file
// into place, so once the name exists its contents are whole.
std::optional<std::string> await_file(const fs::path& path) {
    if (!testing::eventually([&] { return fs::exists(path); })) {
        return std::nullopt;
    }
    return read_file(path);
}

// Signal 0 delivers nothing and only checks that the pid can be signalled. A zombie still counts
// as existing, so a false result after a child has ended shows that it was reaped.
bool process_exists(pid_t pid) {
    return ::kill(pid, 0) == 0;
}

// Programs on a PATH of the test's own that write their arguments, one a line, to a file.
class RecordingPrograms : public ::testing::Test {
protected:
    // The system directories stay at the end because the scripts themselves need sleep and mv.
    RecordingPrograms() : path_("PATH", bin().string() + ":/usr/bin:/bin") {
        fs::create_directories(bin());
        // Holds until the test lets it go, so the test can see that nobody waited for it.
        const std::string record = "while [ ! -e '" + (dir / "go").string() +
                                   "' ]; do sleep 0.01; done\n"
                                   "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                   (dir / "argv.tmp").string() + "'\nmv '" +
                                   (dir / "argv.tmp").string() + "' '" + (dir / "argv").string() +
                                   "'\n";
        write_script(bin() / "xdg-open", record);
        write_script(bin() / "pkexec", record);
        write_script(dir / "uninstall.exe", record);
    }

    fs::path bin() const { return dir / "bin"; }
    // Releases the held script and collects its record. The go file stays in place, so later
    // launches in the same test no longer block.
    std::optional<std::string> arguments() {
        write_file(dir / "go", "");
        return await_file(dir / "argv");
    }

    // Must be declared before path_: members are initialised in this order, and the initialiser of
    // path_ calls bin(), which reads dir.
    TempDir dir;
    ScopedEnv path_;
};

TEST_F(RecordingPrograms, OpenHandsTheAddressToTheDefaultHandlerAsOneArgument) {
    auto launcher = make_program_launcher(ElevationMode::ask, system_process_runner());
    // Full of characters a shell would act on. If the address went through one, it would be split
    // or rewritten, and the record would no longer be this single line.
    const std::string address = "https://web.test/a?b=$(touch x);c d`e`'f\"";
    // Results follow the ShellExecute convention: above 32 means started, 32 or less means
    // failure.
    EXPECT_GT(launcher->shell_execute("open", address, std::nullopt, show_normal), 32);
    // The handler is still held: shell_execute did not wait for it.
    EXPECT_FALSE(fs::exists(dir / "argv"));
    EXPECT_EQ(arguments(), address + "\n");

    // The handler is present on PATH for these three, so the refusals come from the request
    // itself: another scheme, a bare file path, and a verb other than open.
    EXPECT_LE(launcher->shell_execute("open", "ms-settings:startupapps", std::nullopt, show_normal),
              32);
    EXPECT_LE(launcher->shell_execute("open", "/etc/passwd", std::nullopt, show_normal), 32);
    EXPECT_LE(launcher->shell_execute("explore", "https://web.test/", std::nullopt, show_normal),
              32);
}

TEST_F(RecordingPrograms, RunasStartsThroughTheModeWithOneParameter) {
    const std::string program = (dir / "uninstall.exe").string();
    {
        auto launcher = make_program_launcher(ElevationMode::ask, system_process_runner());
        EXPECT_GT(launcher->shell_execute("runas", program, "/P x;y", show_normal), 32);
        // In ask mode pkexec gets the program path as its first argument, and the parameter text
        // stays whole despite its space and semicolon, which gives two lines.
        EXPECT_EQ(arguments(), program + "\n/P x;y\n");
    }
    // Without this, await_file would find the earlier record at once and return its stale text.
    fs::remove(dir / "argv");
    {
        auto launcher = make_program_launcher(ElevationMode::direct, system_process_runner());
        EXPECT_GT(launcher->shell_execute("runas", program, "/P", show_normal), 32);
        // Direct mode starts the program itself, so its own path is not among the arguments.
        EXPECT_EQ(arguments(), "/P\n");
    }
    fs::remove(dir / "argv");
    auto denying = make_program_launcher(ElevationMode::deny, system_process_runner());
    EXPECT_LE(denying->shell_execute("runas", program, "/P", show_normal), 32);
    auto direct = make_program_launcher(ElevationMode::direct, system_process_runner());
    EXPECT_LE(direct->shell_execute("runas", (dir / "missing").string(), "/P", show_normal), 32);
}

TEST_F(RecordingPrograms, AMissingHandlerStartsNothing) {
    fs::remove(bin() / "xdg-open");
    // Drops the system directories that the fixture kept, or an xdg-open installed on the machine
    // could be found instead.
    ScopedEnv only_ours("PATH", bin().string());
    auto launcher = make_program_launcher(ElevationMode::ask, system_process_runner());
    EXPECT_LE(launcher->shell_execute("open", "https://web.test/", std::nullopt, show_normal), 32);
}

TEST(LinuxElevation, FollowsTheProgramToItsExitCode) {
    TempDir dir;
    // Exits with 9 if the parameter got lost, so the 3 expected below proves both that it arrived
    // and that the exit code came back.
    write_script(dir / "installer", "[ \"$1\" = --install ] || exit 9\nexit 3\n");
    auto elevation = make_elevation(ElevationMode::direct);
    EXPECT_TRUE(elevation->com_init_sta());
    auto started = elevation->shell_execute_ex("runas", (dir / "installer").string(), "--install",
                                               show_hidden);
    ASSERT_TRUE(started.ok);
    ASSERT_TRUE(started.process);
    EXPECT_EQ(elevation->wait(*started.process, 10'000), WaitResult::signaled);
    EXPECT_EQ(elevation->exit_code(*started.process), 3u);
    elevation->close(*started.process);
    // Once closed, the process can no longer be waited on: the result is failed, not timeout or
    // signaled.
    EXPECT_EQ(elevation->wait(*started.process, 0), WaitResult::failed);

    write_script(dir / "killed", "kill -9 $$\n");
    started = elevation->shell_execute_ex("runas", (dir / "killed").string(), "", show_hidden);
    ASSERT_TRUE(started.process);
    EXPECT_EQ(elevation->wait(*started.process, 10'000), WaitResult::signaled);
    // Death by signal is reported the way shells do it: SIGKILL is 9, so the code is 137.
    EXPECT_EQ(elevation->exit_code(*started.process), 128u + SIGKILL);
    elevation->close(*started.process);

    auto missing = elevation->shell_execute_ex("runas", (dir / "absent").string(), "", show_hidden);
    EXPECT_FALSE(missing.ok);
    // A program that cannot be started must stay distinguishable from a declined elevation, which
    // the deny case below reports as error_cancelled.
    EXPECT_NE(missing.last_error, error_cancelled);

    auto declined = make_elevation(ElevationMode::deny)
                        ->shell_execute_ex("runas", (dir / "installer").string(), "", show_hidden);
    EXPECT_FALSE(declined.ok);
    EXPECT_EQ(declined.last_error, error_cancelled);
}

TEST(LinuxElevation, AProgramStillRunningAtTheLimitIsLeftRunningAndReapedLater) {
    TempDir dir;
    // The shell writes its own pid, and exec then turns that same process into sleep. Without
    // exec, the recorded pid would belong to a shell waiting on a separate child.
    write_script(dir / "slow", "echo $$ > '" + (dir / "pid.tmp").string() + "'\nmv '" +
                                   (dir / "pid.tmp").string() + "' '" + (dir / "pid").string() +
                                   "'\nexec sleep 30\n");
    auto elevation = make_elevation(ElevationMode::direct);
    auto started =
        elevation->shell_execute_ex("runas", (dir / "slow").string(), "--install", show_hidden);
    ASSERT_TRUE(started.process);
    auto pid_text = await_file(dir / "pid");
    ASSERT_TRUE(pid_text);
    const pid_t pid = std::stoi(*pid_text);
    // The limit runs out long before sleep does, so there is no exit code yet. Closing afterwards
    // gives up the handle but leaves the process alive.
    EXPECT_EQ(elevation->wait(*started.process, 100), WaitResult::timeout);
    EXPECT_EQ(elevation->exit_code(*started.process), std::nullopt);
    elevation->close(*started.process);
    EXPECT_TRUE(process_exists(pid));

    // Once it ends, it is reaped: no zombie stays behind.
    ::kill(pid, SIGTERM);
    EXPECT_TRUE(testing::eventually([&] { return !process_exists(pid); }));
}

TEST(ElevationMode, ReleaseBuildsAlwaysAsk) {
    ScopedEnv mode("VPN_DEV_ELEVATION", "direct");
    // The variable counts only in builds with VPN_DEV_OVERRIDES set; otherwise "direct" is ignored
    // and the mode remains ask.
    EXPECT_EQ(elevation_mode_for_build(),
              VPN_DEV_OVERRIDES != 0 ? ElevationMode::direct : ElevationMode::ask);
    // An unrecognised value falls back to ask in both kinds of build.
    ScopedEnv other("VPN_DEV_ELEVATION", "sudo");
    EXPECT_EQ(elevation_mode_for_build(), ElevationMode::ask);
}

}  // namespace
}  // namespace vpn
