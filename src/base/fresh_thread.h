#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/completion.h"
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
    // None inside: the work threw.
    auto done = std::make_shared<Completion<std::optional<T>>>();
    const bool started = spawn_detached(
        "fresh-work",
        [done, work = std::move(work)] {
            std::optional<T> result;
            try {
                result.emplace(work());
            } catch (...) {
            }
            done->finish(std::move(result));
        },
        IfNoThread::Report);
    if (!started) {
        return std::nullopt;
    }
    return done->wait_for(limit, std::move(stop)).value_or(std::nullopt);
}

}  // namespace vpn
