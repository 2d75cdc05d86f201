// Serves the fake operator cloud until SIGINT or SIGTERM.
//
//   fake-operator-api --ca-out <file> [--user <id>:<name>]...
//
// Writes the throw-away CA certificate to <file> (the client's development build trusts it) and
// prints one line "port <n>" once the server listens. The test names api.test, id.test,
// updates.test and web.test must be routed to 127.0.0.1:<n> by the client.

#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/fake_operator_api.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: fake-operator-api --ca-out <file> [--user <id>:<name>]...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string ca_out;
    std::vector<std::pair<std::uint64_t, std::string>> users;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            return usage();
        }
        const std::string value = argv[++i];
        if (arg == "--ca-out") {
            ca_out = value;
        } else if (arg == "--user") {
            const std::size_t colon = value.find(':');
            if (colon == std::string::npos || colon == 0) {
                return usage();
            }
            std::uint64_t id = 0;
            // from_chars refuses signs, other bytes and ids beyond 64 bits without throwing.
            const auto [end, error] = std::from_chars(value.data(), value.data() + colon, id);
            if (error != std::errc() || end != value.data() + colon) {
                return usage();
            }
            users.emplace_back(id, value.substr(colon + 1));
        } else {
            return usage();
        }
    }
    if (ca_out.empty()) {
        return usage();
    }
    if (users.empty()) {
        users.emplace_back(42, "demo");
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocked before the server's threads start, so only sigwait below sees them.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // The client trusts only its built-in release key, whose private half nobody holds, so a
    // manifest from here could never verify: the update path answers 404.
    vpn::testing::FakeOperatorApi cloud(vpn::testing::FakeOperatorOptions{.serve_updates = false});
    for (const auto& [id, name] : users) {
        cloud.add_user(id, name);
    }
    {
        std::ofstream out(ca_out, std::ios::binary | std::ios::trunc);
        out << cloud.ca().pem();
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", ca_out.c_str());
            return 1;
        }
    }
    std::printf("port %u\n", static_cast<unsigned>(cloud.port()));
    std::fflush(stdout);

    int received = 0;
    sigwait(&signals, &received);
    cloud.stop();
    return 0;
}
