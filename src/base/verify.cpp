#include "base/verify.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace vpn {

namespace {
std::atomic<FatalHandler> g_fatal_handler{nullptr};
}

FatalHandler set_fatal_handler(FatalHandler handler) {
    return g_fatal_handler.exchange(handler);
}

void fatal_error(const char* message) {
    // Only the first failure runs the handler; a second one (from inside the handler) aborts at
    // once.
    static std::atomic<bool> entered{false};
    if (!entered.exchange(true)) {
        if (FatalHandler handler = g_fatal_handler.load()) {
            handler(message);
        }
    }
    std::fprintf(stderr, "fatal: %s\n", message);
    std::abort();
}

void verify_failed(const char* expression, const char* file, int line) {
    char message[512];
    std::snprintf(message, sizeof message, "%s:%d: broken invariant: %s", file, line, expression);
    fatal_error(message);
}

}  // namespace vpn
