/*
 * Tests that one launch per folder becomes the primary and that later launches hand it their
 * arguments and working directory. Races and crashes need real processes, so Launch starts the
 * probe program and reads its output through a pipe. Queueing, id checks and the size limit are
 * tested by claiming twice within this process. The message format is tested directly through its
 * encode and decode functions.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "webview/errors.h"
#include "webview/single_instance.h"

// POSIX leaves it to the program to declare this variable; posix_spawn below passes it on so that
// the probe gets the same environment.
extern char** environ;

namespace vpn::webview {
namespace {

using namespace std::chrono_literals;

// One launch of the probe with its output read line by line.
class Launch {
public:
    // Starts the probe with its standard output connected to a pipe. The folder goes in as the
    // first argument and the probe removes it, so the arguments it forwards are its own path
    // followed by extra.
    Launch(const std::filesystem::path& folder, std::vector<std::string> extra) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<std::string> args{INSTANCE_PROBE, folder.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        // The pointers refer to the strings in args, so args must not change between here and the
        // spawn. The list ends with a null pointer, as posix_spawn requires.
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, INSTANCE_PROBE, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // The write end must be closed here, or line would wait forever after the probe has exited
        // instead of seeing the end of the output. It also keeps later launches from inheriting
        // it.
        close(fds[1]);
        out_ = fdopen(fds[0], "r");
    }
    // A primary probe waits forever once it has started, so it has to be killed here to not
    // outlive the test.
    ~Launch() {
        kill_hard();
        if (out_)
            fclose(out_);
    }
    std::string line() {
        char buffer[8192];
        // The marker differs from every word the probe prints, so an early exit shows up as a
        // failed comparison.
        if (!fgets(buffer, sizeof buffer, out_))
            return "<eof>";
        std::string text(buffer);
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }
    int wait_exit() {
        int status = 0;
        waitpid(pid_, &status, 0);
        // Once reaped, the process id may be given to another process. Zero keeps the destructor
        // from killing that one.
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void kill_hard() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = 0;
        }
    }

private:
    pid_t pid_ = 0;
    FILE* out_ = nullptr;
};

TEST(SingleInstance, SimultaneousLaunchesGiveOnePrimaryThatHearsTheRest) {
    testing::TempDir dir;
    std::vector<std::unique_ptr<Launch>> launches;
    for (int i = 0; i < 6; ++i)
        launches.push_back(std::make_unique<Launch>(
            dir.path(), std::vector<std::string>{"--show", "arg with space " + std::to_string(i)}));
    Launch* primary = nullptr;
    int forwarded = 0;
    for (auto& launch : launches) {
        // This blocks until the launch has settled its role, so the loop needs no sleeps.
        std::string first = launch->line();
        if (first == "primary") {
            EXPECT_EQ(primary, nullptr) << "two primaries";
            primary = launch.get();
        } else {
            EXPECT_EQ(first, "forwarded");
            EXPECT_EQ(launch->wait_exit(), 0);
            ++forwarded;
        }
    }
    ASSERT_NE(primary, nullptr);
    EXPECT_EQ(forwarded, 5);
    // The order in which the five launches reach the primary is not fixed, so just the common
    // start of the last argument is checked.
    for (int i = 0; i < 5; ++i) {
        auto message = nlohmann::json::parse(primary->line());
        ASSERT_EQ(message["args"].size(), 3u);
        EXPECT_EQ(message["args"][0], INSTANCE_PROBE);
        EXPECT_EQ(message["args"][1], "--show");
        EXPECT_TRUE(message["args"][2].get<std::string>().starts_with("arg with space "));
        EXPECT_EQ(message["cwd"], std::filesystem::current_path().string());
    }
    struct stat info {};
    ASSERT_EQ(stat((dir / "probe.sock").c_str(), &info), 0);
    // The socket may be read and written by its owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(SingleInstance, AKilledPrimaryIsReplacedByTheNextLaunch) {
    testing::TempDir dir;
    {
        Launch first(dir.path(), {});
        ASSERT_EQ(first.line(), "primary");
        first.kill_hard();
    }
    ASSERT_TRUE(std::filesystem::exists(dir / "probe.sock")) << "the crash leaves its socket";
    Launch second(dir.path(), {});
    ASSERT_EQ(second.line(), "primary");
    // The third launch shows that the second is a working primary and has not just printed the
    // word. In its message args[0] is the probe's path, so "x" is args[1].
    Launch third(dir.path(), {"x"});
    EXPECT_EQ(third.line(), "forwarded");
    EXPECT_EQ(nlohmann::json::parse(second.line())["args"][1], "x");
}

TEST(SingleInstance, InProcessGuardQueuesUntilAHandlerIsSet) {
    testing::TempDir dir;
    auto primary = SingleInstance::claim("app", {"a"}, "/", dir.path());
    ASSERT_TRUE(primary.has_value());
    ASSERT_FALSE(primary->forwarded());
    // No handler is set yet, and still the claim succeeds as forwarded: the guard keeps the
    // message until someone can take it.
    auto second = SingleInstance::claim("app", {"b", "c d"}, "/tmp", dir.path());
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->forwarded());

    std::vector<std::string> got;
    primary->guard->set_handler([&](std::vector<std::string> args, std::string cwd) {
        got = args;
        got.push_back(cwd);
    });
    // The result is read without a lock or a wait, so set_handler must have delivered the queued
    // message before it returned.
    EXPECT_EQ(got, (std::vector<std::string>{"b", "c d", "/tmp"}));

    // Ids that could escape the folder are refused.
    for (const char* bad : {"", "../x", "a/b", ".hidden"})
        EXPECT_TRUE(SingleInstance::claim(bad, {}, "/", dir.path()).is_error()) << bad;
}

TEST(SingleInstance, ALaunchOverTheMessageLimitIsRefusedBeforeAnythingIsSent) {
    testing::TempDir dir;
    auto primary = SingleInstance::claim("app", {"first"}, "/", dir.path());
    ASSERT_TRUE(primary.has_value());
    ASSERT_FALSE(primary->forwarded());
    std::mutex mutex;
    std::vector<std::vector<std::string>> got;
    primary->guard->set_handler([&](std::vector<std::string> args, std::string) {
        std::lock_guard lock(mutex);
        got.push_back(std::move(args));
    });

    // {"args":["<text>"],"cwd":"/"} is 23 bytes around the text.
    const std::string at_limit(max_instance_message - 23, 'a');
    // The limit applies to the JSON body; the four length bytes in front do not count, hence the
    // subtraction.
    ASSERT_EQ(encode_instance_message({at_limit}, "/").size() - 4, max_instance_message);
    auto fits = SingleInstance::claim("app", {at_limit}, "/", dir.path());
    ASSERT_TRUE(fits.has_value()) << fits.error();
    EXPECT_TRUE(fits->forwarded());

    // One more letter makes the body one byte too long. The handler must still have heard just the
    // earlier launch.
    auto over = SingleInstance::claim("app", {at_limit + "a"}, "/", dir.path());
    ASSERT_TRUE(over.is_error());
    EXPECT_EQ(over.error(), errors::instance_message_too_long);
    // The handler runs on the guard's thread before the sender hears "OK".
    std::lock_guard lock(mutex);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][0].size(), at_limit.size());
}

TEST(SingleInstance, MessagesRoundTripAndRefuseOtherShapes) {
    std::string framed = encode_instance_message({"p", "a b", "ü"}, "/w d");
    ASSERT_GE(framed.size(), 4u);
    // The body is shorter than 256 bytes, so the last of the four length bytes holds the whole
    // length.
    EXPECT_EQ(size_t(uint8_t(framed[3])), framed.size() - 4);
    // The decoder takes the body alone, so the length bytes are cut off first.
    auto message = decode_instance_message(framed.substr(4));
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->args, (std::vector<std::string>{"p", "a b", "ü"}));
    EXPECT_EQ(message->cwd, "/w d");
    // Both keys are required, each argument must be a string, and extra or repeated keys are
    // refused: with two cwd entries neither one is picked.
    for (const char* bad :
         {"", "[]", R"({"args":["a"]})", R"({"args":[1],"cwd":"/"})", R"({"args":"a","cwd":"/"})",
          R"({"args":[],"cwd":"/","x":1})", R"({"args":[],"cwd":"/","cwd":"/etc"})"}) {
        auto refused = decode_instance_message(bad);
        ASSERT_TRUE(refused.is_error()) << bad;
        EXPECT_EQ(refused.error(), errors::instance_failed) << bad;
    }
}

}  // namespace
}  // namespace vpn::webview
