#pragma once

// Broken invariants end the process. Before it ends, the installed fatal handler (the runtime
// journal installs one that records a "panic" record) gets the message.

namespace vpn {

using FatalHandler = void (*)(const char* message);

// Installs `handler` and returns the one it replaced (nullptr when none), so a handler can pass on.
FatalHandler set_fatal_handler(FatalHandler handler);

[[noreturn]] void fatal_error(const char* message);

[[noreturn]] void verify_failed(const char* expression, const char* file, int line);

}  // namespace vpn

#define VPN_VERIFY(expr)                                     \
    do {                                                     \
        if (!(expr)) [[unlikely]]                            \
            ::vpn::verify_failed(#expr, __FILE__, __LINE__); \
    } while (0)

#define VPN_UNREACHABLE() ::vpn::verify_failed("unreachable", __FILE__, __LINE__)
