#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/process.h"

namespace vpn {

// Show states of a started program's window, with the system's numbers.
inline constexpr int show_hidden = 0;
inline constexpr int show_normal = 1;

// The system's "not started" answers of a shell start; any answer above 32 means started.
namespace shell_start_error {
inline constexpr std::intptr_t file_not_found = 2;
inline constexpr std::intptr_t access_denied = 5;
inline constexpr std::intptr_t no_association = 31;
}  // namespace shell_start_error

// The last error of an elevated start the user declined.
inline constexpr std::uint32_t error_cancelled = 1223;

// Starts programs and opens addresses the way the desktop shell does, without waiting for what
// it starts. Returns quickly: callers may hold a lock around it.
class ProgramLauncher {
public:
    virtual ~ProgramLauncher() = default;
    // `verb` "open" (an address or document, with the desktop's default handler) or "runas" (a
    // program, elevated). Answers 32 or less when nothing was started, whatever the reason.
    virtual std::intptr_t shell_execute(std::string_view verb, std::string_view file,
                                        std::optional<std::string_view> parameters, int show) = 0;
};

// A started process, until close().
struct ProcessHandle {
    std::uint64_t id = 0;
};

enum class WaitResult { signaled, timeout, failed };

struct ElevatedStart {
    bool ok = false;
    // Why it failed; error_cancelled when the user declined.
    std::uint32_t last_error = 0;
    std::optional<ProcessHandle> process = std::nullopt;
};

// Starts a program with administrator rights and follows it, in the steps the system offers.
class Elevation {
public:
    virtual ~Elevation() = default;
    // Prepares the calling thread for the shell's start call; false when that failed.
    virtual bool com_init_sta() = 0;
    // Undoes a successful com_init_sta().
    virtual void com_uninit() = 0;
    // `parameters` reach the program as one argument, never split or read by a shell.
    virtual ElevatedStart shell_execute_ex(std::string_view verb, std::string_view file,
                                           std::string_view parameters, int show) = 0;
    virtual WaitResult wait(ProcessHandle process, std::uint32_t milliseconds) = 0;
    // None while the process runs or when its end cannot be read.
    virtual std::optional<std::uint32_t> exit_code(ProcessHandle process) = 0;
    // Forgets the handle. A process still running is left to run and is reaped when it ends.
    virtual void close(ProcessHandle process) = 0;
};

// How "runas" starts a program. Release builds always ask the system (pkexec); development builds
// can start it unelevated ("direct") or answer as if the user declined ("deny").
enum class ElevationMode { ask, direct, deny };

// "ask", unless a development build names another mode in VPN_DEV_ELEVATION.
ElevationMode elevation_mode_for_build();

// Addresses open with the desktop's default handler (xdg-open); only https addresses have one
// here. "runas" starts the program through `mode`. Every start goes through `runner`'s launch.
std::unique_ptr<ProgramLauncher> make_program_launcher(ElevationMode mode, ProcessRunner& runner);
std::unique_ptr<Elevation> make_elevation(ElevationMode mode);

// The build's launcher and elevation over the system's process runner; never destroyed.
ProgramLauncher& system_program_launcher();
Elevation& system_elevation();

}  // namespace vpn
