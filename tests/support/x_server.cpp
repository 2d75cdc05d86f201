#include "support/x_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <vector>

namespace vpn::testing {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds start_limit{20};
// Xvfb ends within milliseconds of SIGTERM; a loaded machine gets seconds.
constexpr std::chrono::seconds stop_limit{5};

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return int(std::max<std::int64_t>(0, left.count()));
}

// The server keeps its lock and socket in /tmp whatever TMPDIR says.
std::string lock_file(int number) {
    return "/tmp/.X" + std::to_string(number) + "-lock";
}
std::string socket_file(int number) {
    return "/tmp/.X11-unix/X" + std::to_string(number);
}

// The process a lock file names, or -1.
pid_t lock_owner(const std::string& path) {
    std::ifstream in(path);
    long pid = -1;
    in >> pid;
    return in ? pid_t(pid) : -1;
}

// Reads the display number the server writes to `fd` once it accepts connections.
std::optional<int> read_display_number(int fd, Clock::time_point deadline) {
    std::string text;
    while (text.find('\n') == std::string::npos) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, remaining_ms(deadline)) <= 0)
            return std::nullopt;
        char buffer[32];
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0)
            return std::nullopt;
        text.append(buffer, size_t(got));
    }
    char* end = nullptr;
    long number = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\n' || number < 0)
        return std::nullopt;
    return int(number);
}

// Waits for `pid` to end until `deadline`; true once it is reaped.
bool reap_by(pid_t pid, Clock::time_point deadline) {
    for (;;) {
        pid_t done = waitpid(pid, nullptr, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR))
            return true;
        if (Clock::now() > deadline)
            return false;
        poll(nullptr, 0, 10);
    }
}

}  // namespace

pid_t spawn_test_program(std::vector<std::string> args, int keep_fd) {
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The test may have died before the line above took effect.
    if (getppid() != parent)
        _exit(127);
    setpgid(0, 0);
    for (int fd = 3; fd < 1024; ++fd)
        if (fd != keep_fd)
            close(fd);
    execvp(argv[0], argv.data());
    _exit(127);
}

void end_test_program(pid_t& pid) {
    if (pid <= 0)
        return;
    // SIGTERM lets a program tidy up; the group takes anything it started.
    kill(-pid, SIGTERM);
    kill(pid, SIGTERM);
    if (!reap_by(pid, Clock::now() + stop_limit)) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        reap_by(pid, Clock::now() + stop_limit);
    }
    pid = -1;
}

bool XServer::available() {
    return std::system("command -v Xvfb >/dev/null 2>&1") == 0;
}

std::unique_ptr<XServer> XServer::start(int width, int height, std::string& error) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        error = "no pipe for the display number";
        return nullptr;
    }
    const pid_t pid = spawn_test_program(
        {"Xvfb", "-displayfd", std::to_string(pipe_fds[1]), "-screen", "0",
         std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp"},
        pipe_fds[1]);
    close(pipe_fds[1]);
    if (pid < 0) {
        close(pipe_fds[0]);
        error = "cannot start Xvfb";
        return nullptr;
    }
    std::unique_ptr<XServer> server(new XServer);
    server->pid_ = pid;
    const auto number = read_display_number(pipe_fds[0], Clock::now() + start_limit);
    close(pipe_fds[0]);
    if (!number) {
        error = "Xvfb did not start";
        return nullptr;
    }
    server->number_ = *number;
    server->name_ = ":" + std::to_string(*number);
    return server;
}

XServer::~XServer() {
    pid_t pid = pid_;
    end_test_program(pid);
    if (pid_ <= 0 || number_ < 0)
        return;
    // Left behind only by a server that was killed. A lock naming another process belongs to a
    // server that has since taken the number over.
    const std::string lock = lock_file(number_);
    if (lock_owner(lock) == pid_) {
        unlink(socket_file(number_).c_str());
        unlink(lock.c_str());
    }
}

}  // namespace vpn::testing
