#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace vpn {

// Names the calling thread for debuggers and process listings; the system keeps the first 15
// bytes. Best effort: a failure changes nothing else.
void set_current_thread_name(std::string_view name);

// What a thread start that the system refuses does. Every start says it at the call, so a
// reader of the call knows what happens to the work without looking further.
enum class IfNoThread {
    // The work is dropped and the caller carries on as if it had been handed over.
    Skip,
    // The start answers false (or an empty thread) and the caller undoes or reports.
    Report,
    // A broken invariant: the fatal handler runs and the process ends.
    EndProcess,
};

// Ends the process when `if_no_thread` says so; otherwise returns, and the start reports false.
void thread_start_refused(std::string_view name, IfNoThread if_no_thread);

// Starts `work` on a detached thread named `name` (the system keeps its first 15 bytes), so the
// thread's wake-ups and stacks can be told from the others'. False when no thread could start
// (only under Skip or Report); `work` has then not run. `work` may be move-only.
template <typename Work>
bool spawn_detached(std::string_view name, Work&& work, IfNoThread if_no_thread) {
    try {
        std::thread([name = std::string(name), work = std::forward<Work>(work)]() mutable {
            set_current_thread_name(name);
            work();
        }).detach();
        return true;
    } catch (const std::system_error&) {
        thread_start_refused(name, if_no_thread);
        return false;
    }
}

// Starts `work` on a thread named `name` that the returned handle asks to stop and joins when it
// is destroyed. Not joinable when no thread could start (only under Skip or Report).
template <typename Work>
std::jthread start_stoppable_thread(std::string_view name, Work&& work, IfNoThread if_no_thread) {
    try {
        return std::jthread([name = std::string(name),
                             work = std::forward<Work>(work)](std::stop_token stop) mutable {
            set_current_thread_name(name);
            work(std::move(stop));
        });
    } catch (const std::system_error&) {
        thread_start_refused(name, if_no_thread);
        return {};
    }
}

// Runs `body` on a new thread whose stack holds `stack_bytes`, and waits for it to end; false when
// the system would not start such a thread (then `body` has not run).
bool run_on_sized_thread(std::size_t stack_bytes, const std::function<void()>& body);

// Returns after `duration`, or at once when `stop` is requested first; false when stopped. Waits
// on a condition variable, so a stop ends the wait without a wake-up of its own.
bool sleep_until_stopped(std::chrono::milliseconds duration, std::stop_token stop);

}  // namespace vpn
