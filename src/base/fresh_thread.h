#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/threads.h"

namespace vpn {

// Runs blocking work on a thread of its own and waits at most `limit` for it, or until `stop` is
// requested. A host request must not park such work on a shared pool that queued requests could
// exhaust, and a fresh thread also starts outside the request's trace scope. None when the thread
// cannot be started, the work throws, the limit passes or a stop comes first; the thread then
// finishes on its own, holding only what it was given.
template <typename T>
std::optional<T> run_on_fresh_thread(std::function<T()> work, std::chrono::milliseconds limit,
                                     std::stop_token stop = {}) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable_any done;
        bool finished = false;
        std::optional<T> result;
    };
    auto shared = std::make_shared<Shared>();
    const bool started = spawn_detached(
        "fresh-work",
        [shared, work = std::move(work)] {
            std::optional<T> result;
            try {
                result.emplace(work());
            } catch (...) {
            }
            std::lock_guard lock(shared->mutex);
            shared->result = std::move(result);
            shared->finished = true;
            shared->done.notify_all();
        },
        IfNoThread::Report);
    if (!started) {
        return std::nullopt;
    }
    std::unique_lock lock(shared->mutex);
    if (!shared->done.wait_for(lock, stop, limit, [&] { return shared->finished; })) {
        return std::nullopt;
    }
    return std::move(shared->result);
}

}  // namespace vpn
