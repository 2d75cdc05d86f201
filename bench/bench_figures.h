#pragma once

// What every benchmark prints: the median and the 99th percentile of many timed rounds.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace vpn::bench {

inline void report(const char* name, std::vector<double> micros) {
    std::sort(micros.begin(), micros.end());
    std::printf("%-34s median %8.2f us   p99 %8.2f us   (%zu rounds)\n", name,
                micros[micros.size() / 2], micros[micros.size() * 99 / 100], micros.size());
}

// Times `rounds` calls of `round`, which answers false only when something broke.
template <typename F>
std::vector<double> measure(int rounds, F&& round) {
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(rounds));
    for (int i = 0; i < rounds; ++i) {
        auto began = std::chrono::steady_clock::now();
        if (!round()) {
            std::abort();
        }
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began)
                .count());
    }
    return micros;
}

}  // namespace vpn::bench
