/*
 * Starts a program through the elevation prompt, waits for it up to a limit and turns each way
 * this can end into an exit code or an error code. The steps run strictly in order: start, wait,
 * read the exit code, close the handle.
 */
#include "host/elevated_setup.h"

#include <algorithm>

namespace vpn {

Result<std::uint32_t> run_elevated_setup(const std::filesystem::path& program,
                                         std::string_view arguments,
                                         const ElevatedSetupOptions& options) {
    Elevation& elevation = *options.elevation;
    const bool com_ready = elevation.com_init_sta();
    const ElevatedStart started =
        elevation.shell_execute_ex("runas", program.string(), arguments, show_hidden);
    // COM wants each successful initialisation balanced by one release, and a failed one by none.
    // It is needed only for the start, so it ends before the long wait.
    if (com_ready) {
        elevation.com_uninit();
    }
    if (!started.ok) {
        return started.last_error == error_cancelled ? codes::cancelled : codes::setup_failed;
    }
    // ShellExecuteEx can succeed without handing back a process, and then there is nothing to wait
    // for.
    if (!started.process) {
        return codes::setup_failed;
    }
    const ProcessHandle process = *started.process;
    // Clamping comes before narrowing: a limit of -5 becomes 0, and 4,294,967,297 becomes the
    // 32-bit maximum instead of wrapping to 1.
    const auto limit = static_cast<std::uint32_t>(
        std::clamp<std::chrono::milliseconds::rep>(options.wait_limit.count(), 0, UINT32_MAX));
    // The handle is closed on every path; an installer still running at the limit keeps running.
    const WaitResult waited = elevation.wait(process, limit);
    if (waited != WaitResult::signaled) {
        elevation.close(process);
        return waited == WaitResult::timeout ? codes::setup_timed_out : codes::setup_failed;
    }
    // The exit code is read through the handle, so this must come before the close.
    const auto exit_code = elevation.exit_code(process);
    elevation.close(process);
    if (!exit_code) {
        return codes::setup_failed;
    }
    return *exit_code;
}

}  // namespace vpn
