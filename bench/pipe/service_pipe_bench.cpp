// Round trip of one status exchange against the in-process fake service, beside a bare local
// socket echo of the same frame on a fresh connection each time: the difference is what owner
// checks, serialising, reading the reply and the fake's own work cost.

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

#include "bench_figures.h"
#include "host/service_pipe.h"
#include "support/fake_vpn_service.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int rounds = 2000;

using vpn::bench::report;

template <typename F>
std::vector<double> measure(F&& round) {
    return vpn::bench::measure(rounds, std::forward<F>(round));
}

}  // namespace

int main() {
    vpn::testing::TempDir dir;
    const std::string request = R"({"operation":"status"})";
    const std::array<std::uint8_t, 4> prefix = {static_cast<std::uint8_t>(request.size()), 0, 0, 0};
    const auto bytes = [](const std::string& s) {
        return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    const auto into = [](std::string& s) {
        return std::span(reinterpret_cast<std::uint8_t*>(s.data()), s.size());
    };

    // Echo: read one frame, send it back, close.
    auto listener = vpn::PipeListener::listen(dir / "echo.sock").release_value();
    std::atomic<bool> done = false;
    std::thread echo([&, into] {
        while (!done) {
            auto c = listener.accept(Clock::now() + std::chrono::milliseconds(100));
            if (c.is_error())
                continue;
            auto deadline = Clock::now() + std::chrono::seconds(5);
            std::array<std::uint8_t, 4> length{};
            std::string body(request.size(), '\0');
            if (c.value().read_exact(length, deadline).is_error() ||
                c.value().read_exact(into(body), deadline).is_error())
                continue;
            (void)c.value().write_all(length, deadline);
            (void)c.value().write_all(bytes(body), deadline);
        }
    });
    report("bare socket echo", measure([&] {
               auto deadline = Clock::now() + std::chrono::seconds(5);
               auto c = vpn::PipeConnection::connect(dir / "echo.sock", deadline);
               if (c.is_error() || c.value().write_all(prefix, deadline).is_error() ||
                   c.value().write_all(bytes(request), deadline).is_error())
                   return false;
               std::array<std::uint8_t, 4> length{};
               std::string body(request.size(), '\0');
               return c.value().read_exact(length, deadline).has_value() &&
                      c.value().read_exact(into(body), deadline).has_value();
           }));
    done = true;
    echo.join();

    vpn::testing::FakeVpnService service(dir / "service.sock");
    if (!service.start())
        return 1;
    vpn::ServicePipeConfig config;
    config.socket_path = service.socket_path();
    config.trusted_uid = ::geteuid();
    vpn::ServicePipeClient client(config);
    report("status exchange with fake", measure([&] {
               return client.exchange_service_message(vpn::Command::Status{}).has_value();
           }));
    return 0;
}
