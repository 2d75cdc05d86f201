// Cost of a "status" request through the host entry (admission skipped, render only) with the
// state lock free and with another thread taking it in short sections, beside a floor measured in
// the same run: taking the state lock and copying the status map, which every rendering does.

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_figures.h"
#include "host/host_entry.h"
#include "support/host_fakes.h"

namespace {

constexpr int rounds = 20'000;

using vpn::bench::report;

template <typename F>
std::vector<double> measure(F&& round) {
    return vpn::bench::measure(rounds, std::forward<F>(round));
}

}  // namespace

int main() {
    vpn::testing::FakeHostDependencies fakes;
    vpn::HostEntry entry(fakes.dependencies());
    auto host = entry.get_host().value();
    {
        // A signed-in, connected host with a device list: a realistic map to copy.
        std::lock_guard lock(host->state_lock());
        auto& map = host->state().status_map;
        map["username"] = "alice";
        map["access"] = "active";
        map["setupComplete"] = true;
        map["appliedRules"] = nlohmann::json::array();
        for (int i = 0; i < 5; ++i) {
            map["devices"].push_back({{"id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                                      {"name", "Computer"},
                                      {"status", "active"},
                                      {"enforcement", "applied"},
                                      {"current", i == 0},
                                      {"lastHandshakeAt", 1'700'000'000}});
        }
        host->state().phase = vpn::Phase::Connected;
    }
    const nlohmann::json status{{"operation", "status"}};

    report("floor: lock + copy status map", measure([&] {
               std::lock_guard lock(host->state_lock());
               nlohmann::json copy = host->state().status_map;
               return copy.is_object();
           }));
    report("status", measure([&] { return entry.run_host_operation(status).has_value(); }));

    std::atomic<bool> done = false;
    std::thread contender([&] {
        while (!done) {
            {
                std::lock_guard lock(host->state_lock());
                nlohmann::json copy = host->state().status_map;
                (void)copy;
            }
            std::this_thread::yield();
        }
    });
    report("status, state lock contended",
           measure([&] { return entry.run_host_operation(status).has_value(); }));
    done = true;
    contender.join();
    return 0;
}
