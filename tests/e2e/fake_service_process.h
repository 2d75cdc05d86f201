/*
 * Starts the fake service as a child process and lets a test drive it with JSON requests. The
 * constructor blocks until the child prints "ready" or closes its output, so a test should check
 * ready() before anything else. control() opens a new connection for each request. The destructor
 * ends and reaps the child, unless the test has reaped it itself and called forget().
 */
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "platform/pipe.h"
#include "support/temp_dir.h"

extern char** environ;

namespace vpn::testing {

// The standalone fake, started for one test and driven through its control socket.
class FakeServiceProcess {
public:
    explicit FakeServiceProcess(const TempDir& dir)
        : socket_(dir / "service.sock"), control_(dir / "control.sock") {
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard output becomes the pipe's write end, which carries the "ready"
        // line. The parent closes its own copy after the spawn, otherwise a child that dies early
        // would not show up as end of file.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string program = FAKE_VPN_SERVICE_PATH;
        std::vector<std::string> args = {program, "--socket", socket_.string(), "--control",
                                         control_.string()};
        // These pointers refer into the strings of `args`, which therefore must not change before
        // the spawn; posix_spawn needs the null entry at the end.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // "ready" says both sockets listen; EOF means the process gave up.
        std::string seen;
        char c;
        // Reading byte by byte stops exactly at the newline of "ready"; other output before it
        // does no harm.
        while (seen.find("ready\n") == std::string::npos && ::read(out[0], &c, 1) == 1)
            seen.push_back(c);
        ::close(out[0]);
        ready_ = seen.find("ready\n") != std::string::npos;
    }

    ~FakeServiceProcess() {
        // After forget() the pid is -1, and kill(-1) would signal every process this user may
        // signal, so the check must stay. Waiting after SIGTERM leaves no zombie behind.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    // Gives null when connecting, sending or parsing fails. The answer is complete when the
    // service closes the connection, so one connection serves one request.
    nlohmann::json control(const nlohmann::json& request) {
        auto connection = PipeConnection::connect(
            control_, std::chrono::steady_clock::now() + std::chrono::seconds(2));
        if (connection.is_error())
            return nullptr;
        std::string text = write_json_compact(request) + "\n";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        if (connection.value()
                .write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                           deadline)
                .is_error())
            return nullptr;
        std::string answer;
        std::uint8_t chunk[4096];
        for (;;) {
            auto n = connection.value().read_some(chunk, deadline);
            if (n.is_error() || n.value() == 0)
                break;
            answer.append(reinterpret_cast<const char*>(chunk), n.value());
        }
        auto parsed = read_json(answer, codes::invalid_response);
        return parsed.has_value() ? parsed.value() : nlohmann::json(nullptr);
    }

    bool ready() const { return ready_; }
    const std::filesystem::path& socket() const { return socket_; }
    pid_t pid() const { return pid_; }
    // To be called once the test has waited for the child itself: the system may reuse a reaped
    // pid, and the destructor would then signal a stranger.
    void forget() { pid_ = -1; }

private:
    std::filesystem::path socket_;
    std::filesystem::path control_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace vpn::testing
