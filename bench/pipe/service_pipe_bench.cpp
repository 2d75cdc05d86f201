// Round trip of one status exchange on a fresh connection, three ways in the same run:
// - a bare socket echo of a frame the size of the fake's status reply (the floor);
// - the client against a minimal peer that reads the request and answers that reply as fixed
//   bytes (the client's own path: owner check, serialising, the reply reader);
// - the client against the in-process fake service (adds the fake's parsing and state).
// The three take turns in blocks, so a change in the machine's load reaches all of them alike.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_figures.h"
#include "host/service_pipe.h"
#include "support/fake_vpn_service.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int blocks = 10;
constexpr int rounds_per_block = 200;
constexpr std::size_t max_body = vpn::max_service_frame;

// Accepts one connection at a time, reads one frame and answers what `answer` makes of it.
class Peer {
public:
    Peer(const std::filesystem::path& path, std::function<std::string_view(std::string&)> answer)
        : listener_(vpn::PipeListener::listen(path).release_value()), answer_(std::move(answer)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~Peer() {
        done_ = true;
        listener_.wake();
        thread_.join();
    }

private:
    void serve() {
        std::string body;
        while (!done_) {
            auto c = listener_.accept(Clock::now() + std::chrono::seconds(1));
            if (c.is_error())
                continue;
            const auto deadline = Clock::now() + std::chrono::seconds(5);
            if (c.value().read_frame(body, max_body, deadline).is_error())
                continue;
            (void)c.value().write_frame(answer_(body), deadline);
        }
    }

    vpn::PipeListener listener_;
    std::function<std::string_view(std::string&)> answer_;
    std::atomic<bool> done_ = false;
    std::thread thread_;
};

double median(std::vector<double> micros) {
    std::sort(micros.begin(), micros.end());
    return micros[micros.size() / 2];
}

}  // namespace

int main() {
    vpn::testing::TempDir dir;

    vpn::testing::FakeVpnService service(dir / "service.sock");
    if (!service.start())
        return 1;
    vpn::ServicePipeConfig config;
    config.socket_path = service.socket_path();
    config.trusted_uid = ::geteuid();
    const vpn::ServicePipeClient fake_client(config);
    // The fixed peer answers exactly what the fake answered, so the two differ only in the work.
    if (fake_client.exchange_service_message(vpn::Command::Status{}).is_error())
        return 1;
    const std::string reply = service.exchanges().back().reply_body;

    Peer echo(dir / "echo.sock", [](std::string& body) -> std::string_view { return body; });
    Peer fixed(dir / "fixed.sock", [&reply](std::string&) -> std::string_view { return reply; });
    config.socket_path = dir / "fixed.sock";
    const vpn::ServicePipeClient fixed_client(config);

    const std::string echoed(reply.size(), 'x');
    const auto echo_round = [&] {
        auto deadline = Clock::now() + std::chrono::seconds(5);
        auto c = vpn::PipeConnection::connect(dir / "echo.sock", deadline);
        std::string body;
        return c.has_value() && c.value().write_frame(echoed, deadline).has_value() &&
               c.value().read_single_frame(body, max_body, deadline).has_value();
    };
    const auto status_with = [](const vpn::ServicePipeClient& client) {
        return [&client] {
            return client.exchange_service_message(vpn::Command::Status{}).has_value();
        };
    };
    std::vector<double> echo_us, fixed_us, fake_us;
    for (int block = 0; block < blocks; ++block) {
        for (auto [into, round] :
             {std::pair{&echo_us, std::function<bool()>(echo_round)},
              std::pair{&fixed_us, std::function<bool()>(status_with(fixed_client))},
              std::pair{&fake_us, std::function<bool()>(status_with(fake_client))}}) {
            auto micros = vpn::bench::measure(rounds_per_block, round);
            into->insert(into->end(), micros.begin(), micros.end());
        }
    }
    std::printf("status reply: %zu bytes\n", reply.size());
    vpn::bench::report("bare socket echo", echo_us);
    vpn::bench::report("status exchange, fixed-reply peer", fixed_us);
    vpn::bench::report("status exchange with fake", fake_us);
    std::printf("fixed-reply peer / bare echo: %.2fx   the fake's own work: %.2f us per exchange\n",
                median(fixed_us) / median(echo_us), median(fake_us) - median(fixed_us));
    return 0;
}
