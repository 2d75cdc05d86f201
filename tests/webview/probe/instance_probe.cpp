// Usage: webview_instance_probe <folder> [args...]
// Prints "primary" and then one JSON line per later launch, or "forwarded" and exits 0.
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "webview/single_instance.h"

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    std::vector<std::string> args(argv, argv + argc);
    args.erase(args.begin() + 1);  // the folder is the probe's own, not the app's
    char cwd[4096] = "";
    if (!getcwd(cwd, sizeof cwd))
        return 2;
    auto claim = vpn::webview::SingleInstance::claim("probe", args, cwd, argv[1]);
    if (claim.is_error()) {
        std::printf("error %s\n", std::string(claim.error().text()).c_str());
        return 1;
    }
    if (claim->forwarded()) {
        std::printf("forwarded\n");
        return 0;
    }
    std::printf("primary\n");
    std::fflush(stdout);
    claim->guard->set_handler(
        [](std::vector<std::string> forwarded_args, std::string forwarded_cwd) {
            std::printf(
                "%s\n",
                nlohmann::json{{"args", forwarded_args}, {"cwd", forwarded_cwd}}.dump().c_str());
            std::fflush(stdout);
        });
    for (;;)
        pause();
}
