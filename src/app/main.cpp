#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/wiring.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    const int code = vpn::shell::run_desktop_app(args, vpn::app::desktop_wiring());
    // Host requests and the journal writers may still be running on their own threads; they must
    // not meet the static destructors. The clean-exit record is on disk already.
    std::fflush(nullptr);
    std::_Exit(code);
}
