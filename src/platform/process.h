#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error_code.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace vpn {

// Child processes: the only way the product starts another program. A program is named by an
// argument vector and never run through a shell, so no text handed to it can become a command.

// Outcomes of this layer; callers translate them into their own codes.
namespace process_codes {
// No program has that name (nothing at the path, or not found on PATH).
inline constexpr ErrorCode not_found{"processNotFound"};
// The program exists but may not be run (no execute permission, a folder).
inline constexpr ErrorCode permission_denied{"processPermissionDenied"};
// Anything else: an empty argument vector, no working folder, no pipes or process slots left.
inline constexpr ErrorCode failed{"processFailed"};
// A wait ended at its deadline while the process still ran.
inline constexpr ErrorCode timed_out{"processTimedOut"};
}  // namespace process_codes

struct ProcessRequest {
    // argv[0] names the program: a path when it holds a '/', else a name looked up on PATH.
    std::vector<std::string> argv;
    // "NAME=value" entries that replace the whole environment; none inherits this process's.
    std::optional<std::vector<std::string>> environment;
    // None runs in this process's working folder.
    std::optional<std::filesystem::path> working_folder;
    // How long run() lets the program and everything it started run before killing its group.
    std::chrono::milliseconds time_limit{10'000};
    // Bytes run() keeps of standard output and, separately, of standard error. Output past the cap
    // is still read (so the program never blocks on a full pipe) and dropped.
    std::size_t output_cap = 1 << 20;
    // The program leads a session of its own rather than just a group: whatever it starts stays in
    // that session even when it makes groups of its own (a run of several programs, each stopped
    // on its own), and all of it is ended when the program is reaped or killed. Only a program
    // that leads a further session of its own leaves it.
    bool own_session = false;
};

struct ProcessStatus {
    enum class Ending { Exited, Signalled, TimedOut };
    Ending ending = Ending::Exited;
    // The exit status when the program exited by itself (also when the time limit was reached
    // after it exited but while something it started still held its output open), else -1.
    int exit_code = -1;
    // The signal that ended it, when one did (SIGKILL after a time-out), else 0.
    int signal = 0;

    bool exited_with(int code) const { return ending == Ending::Exited && exit_code == code; }
};

struct CapturedOutput {
    std::string bytes;
    // More arrived than the cap allowed to keep.
    bool cut = false;
};

struct ProcessResult : ProcessStatus {
    CapturedOutput standard_output;
    CapturedOutput standard_error;
};

// A started program, leader of a process group of its own so that it and everything it starts
// can be signalled together. Standard input is /dev/null. Destroying a ChildProcess that has not
// been reaped kills its group and reaps it: no path leaves a zombie or a stray group behind.
// With `own_session` it also leads a session, and reaping it, however it ended, first kills every
// process still in that session (while its unreaped leader keeps the session's id reserved).
class ChildProcess {
public:
    enum class Output {
        Capture,  // pipes whose read ends standard_output() and standard_error() hold
        // Standard output only, in a pipe whose read end standard_output() holds; standard error
        // to /dev/null, so nothing has to drain it.
        CaptureStandardOutput,
        Discard,  // /dev/null
        Inherit,  // this process's own
    };

    static Result<ChildProcess> start(const ProcessRequest& request, Output output);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // Non-blocking read ends when the output is captured; closed otherwise.
    UniqueFd& standard_output() { return stdout_; }
    UniqueFd& standard_error() { return stderr_; }
    // Becomes readable once the process has ended; closed when the kernel offers no such
    // descriptor, in which case callers poll wait_until with a short deadline.
    int exit_fd() const { return exit_fd_.get(); }

    // True once the program itself has ended (it stays unreaped until a wait or kill).
    bool has_ended() const;
    // Sends `signal` to the whole group; does nothing once the process has been reaped.
    void signal_group(int signal);
    // Reaps the process if it ends by `deadline`, else "processTimedOut" (it keeps running).
    Result<ProcessStatus> wait_until(std::chrono::steady_clock::time_point deadline);
    // Kills the whole group and reaps the process; the status it ended with.
    ProcessStatus kill();
    bool reaped() const { return status_.has_value(); }

private:
    ChildProcess() = default;
    bool try_reap(bool block);

    pid_t pid_ = -1;
    bool leads_session_ = false;
    UniqueFd exit_fd_;
    UniqueFd stdout_;
    UniqueFd stderr_;
    std::optional<ProcessStatus> status_;
};

// Lets a started program run on, reaping it on a thread of its own when it ends. When no thread
// can be started it is killed instead, since nothing would reap it, and "processFailed" returned.
Result<void> reap_in_background(ChildProcess child);

// What the product uses; tests substitute a recording fake.
class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;
    // Runs the program to its end, or to its time limit, when its whole group is killed. Output
    // is captured up to the cap and read to its end. The process is reaped on every path. A
    // program that cannot be started is one of process_codes; any exit, signal or time-out is a
    // result.
    virtual Result<ProcessResult> run(const ProcessRequest& request) = 0;
    // Starts the program and returns at once, without waiting for it (the time limit does not
    // apply, output is discarded). It is reaped in the background when it ends.
    virtual Result<void> launch(const ProcessRequest& request) = 0;
};

ProcessRunner& system_process_runner();

}  // namespace vpn
