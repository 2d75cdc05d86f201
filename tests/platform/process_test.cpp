#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/eventually.h"
#include "support/fake_process.h"
#include "support/temp_dir.h"

namespace vpn {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using Ending = ProcessStatus::Ending;

// The state letter of /proc/<pid>/stat; none once the process is gone.
std::optional<char> process_state(pid_t pid) {
    // One line; getline, unlike a stream buffer iterator, turns a read error into a failed
    // stream rather than an exception when the process goes away while it is read.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The program name stands in brackets and may itself hold spaces or brackets, so the search
    // runs from the end. In "42 (sleep) S 1" the state is two places past the last bracket.
    auto close = text.rfind(')');
    // An unreadable file gives an empty line and ends here, and the size check keeps the index
    // below inside the text.
    if (close == std::string::npos || close + 2 >= text.size())
        return std::nullopt;
    return text[close + 2];
}

// Gone, or a zombie waiting for whoever adopted it: either way no longer running. A killed
// process takes a moment to die, so this waits (boundedly) for it.
bool is_gone(pid_t pid) {
    // A false result means that the process was still running when the 5 s were over.
    return testing::eventually(
        [&] {
            auto state = process_state(pid);
            return !state || *state == 'Z';
        },
        5s, 5ms);
}

// Children of this process that ended and were never reaped.
int unreaped_children() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        // Only folders named entirely in digits are processes; /proc holds many other entries.
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // Other processes end while the folder is walked: a failed read is an empty line.
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        auto close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        long parent = 0;
        // State and parent pid directly follow the name. For "42 (sh) Z 7" this reads Z and 7,
        // which counts only if this process is 7. Both must be read, or the defaults could be
        // taken for data.
        if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &parent) == 2 &&
            state == 'Z' && parent == ::getpid())
            ++count;
    }
    return count;
}

std::filesystem::path write_script(const TempDir& dir, const std::string& name,
                                   const std::string& body, bool executable = true) {
    auto path = dir / name;
    testing::write_file(path, "#!/bin/sh\n" + body);
    // The mode is replaced, not extended, so the script ends up with 0700 or 0600. Without any
    // execute bit even root cannot run it.
    std::filesystem::permissions(path, executable ? std::filesystem::perms::owner_all
                                                  : std::filesystem::perms::owner_read |
                                                        std::filesystem::perms::owner_write);
    return path;
}

// The 5 s limit is only a default that keeps a hanging program from blocking the tests; cases
// about time-outs lower it.
ProcessRequest request(std::vector<std::string> argv) {
    ProcessRequest r;
    r.argv = std::move(argv);
    r.time_limit = 5s;
    return r;
}

TEST(ProcessRunner, RunsRealProgramsToTheirEnd) {
    TempDir dir;
    const auto grandchild_pid = dir / "grandchild.pid";
    // Far more than a pipe holds by default, and on both streams. A runner that stopped reading at
    // its cap would leave the script blocked in a write until the time limit.
    const auto floods = write_script(dir, "floods.sh",
                                     "head -c 300000 /dev/zero\n"
                                     "head -c 5000 /dev/zero >&2\n");
    // Starts a sleeper in the background, stores its pid in the file named by the first argument,
    // then sleeps too, so shell and sleeper must both be killed.
    const auto lingers = write_script(dir, "lingers.sh",
                                      "sleep 30 &\n"
                                      "echo $! > \"$1\"\n"
                                      "echo started\n"
                                      "sleep 30\n");
    // The shell ends at once, but the background sleeper has inherited its output, so the pipes
    // stay open and no end of file arrives.
    const auto leaves_output_open = write_script(dir, "detaches.sh",
                                                 "sleep 30 &\n"
                                                 "echo $! > \"$1\"\n");
    // $$ is the shell's own pid. The sleep matters only if the signal fails to end the shell.
    const auto killed = write_script(dir, "killed.sh", "kill -TERM $$\nsleep 5\n");
    const auto not_executable = write_script(dir, "plain.sh", "exit 0\n", false);

    // One row of the table. When error is set the run has to fail with that code, and the expected
    // status and output are not looked at.
    struct Case {
        const char* name;
        ProcessRequest request;
        std::optional<ErrorCode> error;
        ProcessStatus status;
        CapturedOutput out;
        CapturedOutput err;
        bool grandchild = false;  // the script wrote a pid that must be gone afterwards
    };
    // Expects an empty standard error and nothing cut; a case that differs is changed after the
    // table is built. By the convention used below, code is -1 when a signal ended the program,
    // and signal is 0 when it exited.
    auto ends = [](const char* name, ProcessRequest r, Ending ending, int code, int signal,
                   std::string out = {}) {
        return Case{name,
                    std::move(r),
                    std::nullopt,
                    ProcessStatus{ending, code, signal},
                    CapturedOutput{std::move(out), false},
                    CapturedOutput{},
                    false};
    };
    auto fails = [](const char* name, ProcessRequest r, ErrorCode error) {
        return Case{name, std::move(r), error, ProcessStatus{}, CapturedOutput{}, CapturedOutput{},
                    false};
    };
    ProcessRequest capped = request({floods.string()});
    capped.output_cap = 1000;
    ProcessRequest slow = request({lingers.string(), grandchild_pid.string()});
    // Far below the 30 s sleeps, yet long enough for the shell to store the pid and print its
    // line, both of which are checked afterwards.
    slow.time_limit = 300ms;
    ProcessRequest held = request({leaves_output_open.string(), grandchild_pid.string()});
    held.time_limit = 300ms;
    ProcessRequest with_environment = request({"/usr/bin/env"});
    // The list is the entire environment, so env must print exactly this one line; a variable
    // inherited from the tests would show up in the output.
    with_environment.environment = std::vector<std::string>{"ONLY=this one"};
    ProcessRequest in_folder = request({"/bin/pwd"});
    in_folder.working_folder = dir.path();
    ProcessRequest missing_folder = request({"/bin/pwd"});
    missing_folder.working_folder = dir / "missing";

    // The order matters, because entries 4, 5 and 9 are changed by index below: a case inserted
    // before them shifts those indices. printf reuses its format for every argument, so the five
    // arguments give five bars, the last after an empty string. For the held output the shell had
    // already exited with 0, so that code is kept although the ending is TimedOut.
    std::vector<Case> cases = {
        ends("true", request({"/bin/true"}), Ending::Exited, 0, 0),
        ends("false", request({"/bin/false"}), Ending::Exited, 1, 0),
        ends("name found on PATH", request({"true"}), Ending::Exited, 0, 0),
        ends("arguments reach the program untouched, no shell between",
             request({"/usr/bin/printf", "%s|", "a b", "$HOME", "; echo x", "*", ""}),
             Ending::Exited, 0, 0, "a b|$HOME|; echo x|*||"),
        ends("a time-out kills the whole group", slow, Ending::TimedOut, -1, SIGKILL, "started\n"),
        ends("output held open past the end is cut at the limit", held, Ending::TimedOut, 0, 0),
        ends("ended by a signal", request({killed.string()}), Ending::Signalled, -1, SIGTERM),
        ends("the environment is replaced", with_environment, Ending::Exited, 0, 0,
             "ONLY=this one\n"),
        ends("the working folder is used", in_folder, Ending::Exited, 0, 0,
             dir.path().string() + "\n"),
        ends("output past the cap is read to the end and dropped", capped, Ending::Exited, 0, 0),
        fails("missing program", request({(dir / "nothing").string()}), process_codes::not_found),
        fails("missing from PATH", request({"no-such-program-anywhere"}), process_codes::not_found),
        fails("not executable", request({not_executable.string()}),
              process_codes::permission_denied),
        fails("a folder", request({dir.path().string()}), process_codes::permission_denied),
        fails("missing working folder", missing_folder, process_codes::failed),
        fails("empty argument vector", request({}), process_codes::failed),
        fails("a NUL inside an argument", request({"/bin/true", std::string("a\0b", 3)}),
              process_codes::failed),
    };
    // Entries 4 and 5 are the two cases whose scripts store the pid of a background sleeper.
    cases[4].grandchild = cases[5].grandchild = true;
    // Of the 300000 and 5000 bytes written, the first 1000 of each stream are kept, and cut is
    // set. The cap thus applies to each stream separately.
    cases[9].out = CapturedOutput{std::string(1000, '\0'), true};
    cases[9].err = CapturedOutput{std::string(1000, '\0'), true};

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two cases share this file, so it is removed first; otherwise the pid of an earlier
        // sleeper could be taken for the new one.
        std::filesystem::remove(grandchild_pid);
        const auto started = std::chrono::steady_clock::now();
        auto result = system_process_runner().run(c.request);
        if (c.error) {
            ASSERT_TRUE(result.is_error());
            EXPECT_EQ(result.error(), *c.error);
            // A program that did not start has no status or output to compare.
            continue;
        }
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->ending, c.status.ending);
        EXPECT_EQ(result->exit_code, c.status.exit_code);
        EXPECT_EQ(result->signal, c.status.signal);
        EXPECT_EQ(result->standard_output.bytes, c.out.bytes);
        EXPECT_EQ(result->standard_output.cut, c.out.cut);
        EXPECT_EQ(result->standard_error.bytes, c.err.bytes);
        EXPECT_EQ(result->standard_error.cut, c.err.cut);
        // Nothing waits out the 30 s sleeps.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        if (c.grandchild) {
            // The sleeper is a child of the script, not of this process, so it cannot be waited
            // for here and is looked up by pid instead.
            pid_t pid = std::stoi(testing::read_file(grandchild_pid));
            EXPECT_TRUE(is_gone(pid)) << "grandchild " << pid << " still runs";
        }
        // Nothing in the test waits for children, so a count of 0 shows that run() had reaped its
        // child by the time it returned.
        EXPECT_EQ(unreaped_children(), 0);
    }
}

TEST(ProcessRunner, ChildIsSignalledWaitedForAndKilledWithItsGroup) {
    auto child = ChildProcess::start(request({"/bin/sleep", "30"}), ChildProcess::Output::Discard);
    ASSERT_TRUE(child.has_value()) << child.error();
    EXPECT_FALSE(child->has_ended());
    // Running out of time is an error but does not end the child: the same object is signalled and
    // waited for again below.
    auto early = child->wait_until(std::chrono::steady_clock::now() + 50ms);
    ASSERT_TRUE(early.is_error());
    EXPECT_EQ(early.error(), process_codes::timed_out);
    child->signal_group(SIGTERM);
    auto ended = child->wait_until(std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(ended.has_value()) << ended.error();
    // The status must name SIGTERM, which tells the requested end apart from a forced kill.
    EXPECT_EQ(ended->ending, Ending::Signalled);
    EXPECT_EQ(ended->signal, SIGTERM);

    // Dropping a running child kills and reaps it.
    pid_t pid = 0;
    {
        // The inner block ends the child's lifetime; only the pid is carried out, to be looked up
        // afterwards.
        auto dropped =
            ChildProcess::start(request({"/bin/sleep", "30"}), ChildProcess::Output::Capture);
        ASSERT_TRUE(dropped.has_value());
        pid = dropped->pid();
        // Group id and pid are equal, so signals sent to this group reach the child and its
        // descendants in it, but not the tests.
        EXPECT_EQ(::getpgid(pid), pid) << "a group of its own";
    }
    // Stricter than is_gone(): a zombie would still have a state letter. There is no waiting
    // either, so killing and reaping must be complete when the object is gone.
    EXPECT_FALSE(process_state(pid).has_value());
    EXPECT_EQ(unreaped_children(), 0);
}

// A program leading a session takes down what it left there, even in groups of their own, however
// it ends.
TEST(ProcessRunner, ASessionLeaderTakesItsWholeSessionWithIt) {
    TempDir dir;
    const auto stray_pid = dir / "stray.pid";
    // The stray leaves the leader's group for one of its own and outlives the leader.
    const auto script = write_script(dir, "leave-a-stray.sh",
                                     "perl -e 'setpgrp(0, 0); exec \"sleep\", \"600\"' &\n"
                                     "echo $! > \"$1\"\n"
                                     "[ \"$2\" = wait ] && sleep 600\n"
                                     "exit 3\n");
    // With "end" the shell's test is false and it goes on to exit 3; with "wait" it sleeps for 600
    // s, so it is still running when the child object is dropped.
    for (const bool ends_by_itself : {true, false}) {
        SCOPED_TRACE(ends_by_itself ? "the leader ends by itself" : "the leader is dropped");
        std::filesystem::remove(stray_pid);
        ProcessRequest leader =
            request({script.string(), stray_pid.string(), ends_by_itself ? "end" : "wait"});
        // Changing the process group does not leave the session, so the stray keeps the leader's
        // session id. Signalling the leader's group alone would miss it.
        leader.own_session = true;
        pid_t stray = 0;
        {
            auto child = ChildProcess::start(leader, ChildProcess::Output::Discard);
            ASSERT_TRUE(child.has_value()) << child.error();
            // A session's id is the pid of its leader, so equality shows that the child leads a
            // session of its own.
            EXPECT_EQ(::getsid(child->pid()), child->pid());
            // The shell creates the file before echo fills it, so the wait is for contents and not
            // for existence. It has to happen inside the block, since dropping the child earlier
            // could end the script before it stored the pid.
            ASSERT_TRUE(testing::eventually([&] { return !testing::read_file(stray_pid).empty(); },
                                            5s, 5ms));
            stray = std::stoi(testing::read_file(stray_pid));
            // The first round collects the leader through wait_until before the object goes away;
            // the second leaves the ending to the end of the block.
            if (ends_by_itself) {
                auto ended = child->wait_until(std::chrono::steady_clock::now() + 5s);
                ASSERT_TRUE(ended.has_value()) << ended.error();
                EXPECT_TRUE(ended->exited_with(3));
            }
        }
        EXPECT_TRUE(is_gone(stray)) << "stray " << stray << " still runs";
        // Cleans up after a failed check, so that the stray does not sleep on for up to 600 s
        // after the test.
        if (!is_gone(stray))
            ::kill(stray, SIGKILL);
        EXPECT_EQ(unreaped_children(), 0);
    }
}

TEST(ProcessRunner, LaunchReturnsAtOnceAndReapsInTheBackground) {
    TempDir dir;
    // A handshake through two files: the test creates go, and the script answers by creating ran.
    const auto go = dir / "go";
    const auto marker = dir / "ran";
    // Marks only once the test has gone on after launch(), which therefore did not wait.
    const auto script = write_script(dir, "mark.sh",
                                     "for i in $(seq 500); do\n"
                                     "  if [ -e \"$1\" ]; then : > \"$2\"; exit 0; fi\n"
                                     "  sleep 0.01\n"
                                     "done\n");
    // The script polls 500 times with pauses of 0.01 s, about 5 s in all, and then ends without a
    // marker. A launch() that waited for it would return too late for go to be seen.
    ASSERT_TRUE(system_process_runner()
                    .launch(request({script.string(), go.string(), marker.string()}))
                    .has_value());
    testing::write_file(go, "");
    EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(marker); }));
    // The marker appears before the script has exited, so reaping can come slightly later and has
    // to be polled for.
    EXPECT_TRUE(testing::eventually([] { return unreaped_children() == 0; }));

    // A program that cannot be started is reported by launch() itself rather than being lost in
    // the background.
    auto missing = system_process_runner().launch(request({(dir / "nothing").string()}));
    ASSERT_TRUE(missing.is_error());
    EXPECT_EQ(missing.error(), process_codes::not_found);
}

TEST(FakeProcessRunner, RecordsArgumentVectorsAndAnswersFromItsScript) {
    testing::FakeProcessRunner fake;
    // Answers are looked up by program name, the first argument; the other arguments do not affect
    // the choice, as the two systemctl calls below show.
    fake.script_exit("systemctl", 3, "ActiveState=inactive\n");
    fake.script("collector", process_codes::not_found);
    // Launches get their answers through a call of their own, apart from those for run().
    fake.script_launch("xdg-open", process_codes::permission_denied);

    auto first = fake.run(request({"systemctl", "show", "x"}));
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->exited_with(3));
    EXPECT_EQ(first->standard_output.bytes, "ActiveState=inactive\n");
    EXPECT_TRUE(fake.run(request({"systemctl"}))->exited_with(3)) << "the last answer repeats";
    EXPECT_EQ(fake.run(request({"collector"})).error(), process_codes::not_found);
    // A program without a scripted answer counts as a clean exit with 0, so a test has to script
    // the failures it wants to see.
    EXPECT_TRUE(fake.run(request({"other"}))->exited_with(0));
    EXPECT_EQ(fake.launch(request({"xdg-open", "https://a.test"})).error(),
              process_codes::permission_denied);

    // Runs and launches share one list in call order, and calls answered with an error are
    // recorded as well.
    const std::vector<std::vector<std::string>> expected = {{"systemctl", "show", "x"},
                                                            {"systemctl"},
                                                            {"collector"},
                                                            {"other"},
                                                            {"xdg-open", "https://a.test"}};
    EXPECT_EQ(fake.argument_vectors(), expected);
    // The argument vectors do not tell a launch from a run; only the kind stored with the call
    // does.
    EXPECT_EQ(fake.calls().back().kind, testing::FakeProcessRunner::Kind::Launch);
}

}  // namespace
}  // namespace vpn
