#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace vpn::testing {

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
