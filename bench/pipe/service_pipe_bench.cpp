// Round trip of one status exchange against the in-process fake service, beside a bare local
// socket echo of the same frame on a fresh connection each time: the difference is what owner
// checks, serialising, reading the reply and the fake's own work cost.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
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
    constexpr std::size_t max_body = 65'536;

    // Echo: read one frame, send it back, close.
    auto listener = vpn::PipeListener::listen(dir / "echo.sock").release_value();
    std::atomic<bool> done = false;
    std::thread echo([&] {
        while (!done) {
            auto c = listener.accept(Clock::now() + std::chrono::milliseconds(100));
            if (c.is_error())
                continue;
            auto deadline = Clock::now() + std::chrono::seconds(5);
            std::string body;
            if (c.value().read_frame(body, max_body, deadline).is_error())
                continue;
            (void)c.value().write_frame(body, deadline);
        }
    });
    report("bare socket echo", measure([&] {
               auto deadline = Clock::now() + std::chrono::seconds(5);
               auto c = vpn::PipeConnection::connect(dir / "echo.sock", deadline);
               std::string body;
               return c.has_value() && c.value().write_frame(request, deadline).has_value() &&
                      c.value().read_frame(body, max_body, deadline).has_value();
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
