#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "support/x_server.h"

namespace vpn::testing {

// An X server of this test process alone, with a screen of the size a test needs, optionally
// managed by a real window manager with a panel along the bottom edge. It points DISPLAY at the
// new server; call it before anything opens a display. Everything it starts ends with it, and
// with the test process should that die first.
class OwnDisplay {
public:
    struct Options {
        int width = 1920;
        int height = 1080;
        bool window_manager = false;
        // Height of the panel the window manager keeps free at the bottom (0: none).
        int panel_height = 40;
    };

    // The display, or why it could not be had.
    static std::unique_ptr<OwnDisplay> start(const Options& options, std::string& error);
    ~OwnDisplay();
    OwnDisplay(const OwnDisplay&) = delete;
    OwnDisplay& operator=(const OwnDisplay&) = delete;

    const std::string& name() const { return name_; }

private:
    OwnDisplay() = default;
    void stop();

    std::string name_;
    std::unique_ptr<XServer> server_;
    pid_t manager_ = -1;
    // The panel's connection: the panel lives as long as it stays open.
    void* panel_ = nullptr;
};

// Reads "--screen=WIDTHxHEIGHT" and "--window-manager" from the arguments gtest left; nothing
// when neither is there.
std::optional<OwnDisplay::Options> own_display_options(int argc, char** argv);

}  // namespace vpn::testing
