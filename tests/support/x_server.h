#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace vpn::testing {

// Starts a program in a process group of its own that is asked to end (SIGTERM) when the test
// process dies; every descriptor but `keep_fd` is closed in it. -1 when it cannot be started.
pid_t spawn_test_program(std::vector<std::string> args, int keep_fd = -1);
// Asks the program and its group to end, waits for it at most 5 s, then kills them and reaps it
// (again bounded); `pid` becomes -1.
void end_test_program(pid_t& pid);

// An X server (Xvfb) of the calling test alone. It runs in a process group of its own, outside
// every group or session the test starts, so ending a client's session never takes the server
// with it. Destroying it asks the server to end and waits, bounded, while it removes its lock file
// and socket; a server that has to be killed leaves both, so they are removed for it. Should the
// test process die first, the server is asked to end as well.
class XServer {
public:
    // Whether Xvfb is on PATH.
    static bool available();
    // A server with one screen of `width` x `height` at 24 bits, or nullptr and why in `error`.
    static std::unique_ptr<XServer> start(int width, int height, std::string& error);
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    // ":N", for DISPLAY.
    const std::string& name() const { return name_; }

private:
    XServer() = default;

    pid_t pid_ = -1;
    int number_ = -1;
    std::string name_;
};

}  // namespace vpn::testing
