#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace vpn {

// Runs blocking work on a thread of its own and waits at most `limit` for it. A host request must
// not park such work on a shared pool that queued requests could exhaust, and a fresh thread also
// starts outside the request's trace scope. None when the thread cannot be started, the work
// throws, or the limit passes; the thread then finishes on its own, holding only what it was
// given.
template <typename T>
std::optional<T> run_on_fresh_thread(std::function<T()> work, std::chrono::milliseconds limit) {
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> future = promise->get_future();
    try {
        std::thread([promise, work = std::move(work)] {
            try {
                promise->set_value(work());
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        }).detach();
    } catch (...) {
        return std::nullopt;
    }
    if (future.wait_for(limit) != std::future_status::ready) {
        return std::nullopt;
    }
    try {
        return future.get();
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace vpn
