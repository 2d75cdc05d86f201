#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "platform/launcher.h"

namespace vpn {

inline constexpr std::chrono::milliseconds elevated_setup_wait_limit{120'000};

struct ElevatedSetupOptions {
    Elevation* elevation = &system_elevation();
    std::chrono::milliseconds wait_limit = elevated_setup_wait_limit;
};

// Starts the service's installer with administrator rights and waits for it. The caller has
// already checked that the program and its folder may be trusted. Returns the installer's exit
// code, or "cancelled" (the user declined), "setupTimedOut" (still running at the limit, and left
// running) or "setupFailed". Blocks for up to the wait limit; holds no lock of the host.
Result<std::uint32_t> run_elevated_setup(const std::filesystem::path& program,
                                         std::string_view arguments,
                                         const ElevatedSetupOptions& options = {});

}  // namespace vpn
