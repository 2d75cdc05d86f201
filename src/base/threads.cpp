/*
 * Wraps the thread operations that need pthreads or a stop token: naming, refused starts, chosen
 * stack sizes and interruptible sleep. The last two block their caller, so what they share with
 * the other side can live on the caller's stack.
 */
#include "base/threads.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "base/verify.h"

namespace vpn {

void set_current_thread_name(std::string_view name) {
    // Longer names are refused outright, so cut them to what the kernel keeps.
    std::string kept(name.substr(0, 15));
    pthread_setname_np(pthread_self(), kept.c_str());
}

void thread_start_refused(std::string_view name, IfNoThread if_no_thread) {
    if (if_no_thread == IfNoThread::EndProcess) {
        const std::string message = "the thread \"" + std::string(name) + "\" could not start";
        fatal_error(message.c_str());
    }
}

bool run_on_sized_thread(std::size_t stack_bytes, const std::function<void()>& body) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        return false;
    }
    pthread_t thread;
    // `created` carries the first failure: a stack size the system rejects skips pthread_create
    // and ends in the same false.
    int created = pthread_attr_setstacksize(&attributes, stack_bytes);
    if (created == 0) {
        created = pthread_create(
            &thread, &attributes,
            [](void* argument) -> void* {
                (*static_cast<const std::function<void()>*>(argument))();
                return nullptr;
            },
            const_cast<std::function<void()>*>(&body));
    }
    pthread_attr_destroy(&attributes);
    if (created != 0) {
        return false;
    }
    // The new thread reads `body` through a bare pointer, so returning before it ends could leave
    // that pointer dangling.
    VPN_VERIFY(pthread_join(thread, nullptr) == 0);
    return true;
}

bool sleep_until_stopped(std::chrono::milliseconds duration, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The constant false predicate makes spurious wake-ups wait again; only the timeout or a stop
    // ends the wait.
    wake.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace vpn
