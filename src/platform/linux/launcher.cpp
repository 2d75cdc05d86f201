/*
 * Starts programs for callers that think in ShellExecute terms, turning verbs into Linux commands
 * and process errors into Windows-style codes. An "open" of a web address goes to xdg-open, while
 * "runas" runs the program itself, behind pkexec when the mode is to ask. The launcher starts a
 * program and forgets it. The elevation object keeps its children in a map under a mutex and hands
 * out numbered handles, which callers wait on, then ask for the exit code, then close.
 */
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "deployment_config.h"
#include "platform/launcher.h"

namespace vpn {
namespace {

// The value ShellExecute answers when it did start something.
constexpr std::intptr_t started = 42;
// Last errors of a failed elevated start.
constexpr std::uint32_t error_file_not_found = 2;
constexpr std::uint32_t error_access_denied = 5;
constexpr std::uint32_t error_gen_failure = 31;
constexpr std::uint32_t error_no_association = 1155;

bool is_https_address(std::string_view text) {
    constexpr std::string_view scheme = "https:";
    if (text.size() < scheme.size()) {
        return false;
    }
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        const char c = text[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != scheme[i]) {
            return false;
        }
    }
    return true;
}

// The program and its one parameter, preceded by pkexec when the system is to ask.
std::vector<std::string> elevated_argv(ElevationMode mode, std::string_view file,
                                       std::optional<std::string_view> parameters) {
    std::vector<std::string> argv;
    if (mode == ElevationMode::ask) {
        argv.emplace_back("pkexec");
    }
    argv.emplace_back(file);
    // The parameters stay one argv element however many spaces they hold, since no shell splits
    // them. An empty string is left out rather than passed as an empty argument.
    if (parameters && !parameters->empty()) {
        argv.emplace_back(*parameters);
    }
    return argv;
}

class LinuxProgramLauncher final : public ProgramLauncher {
public:
    LinuxProgramLauncher(ElevationMode mode, ProcessRunner& runner)
        : mode_(mode), runner_(runner) {}

    std::intptr_t shell_execute(std::string_view verb, std::string_view file,
                                std::optional<std::string_view> parameters, int) override {
        if (verb == "open") {
            // Only web addresses have a handler here; "ms-settings:" pages have none.
            if (parameters || !is_https_address(file)) {
                return shell_start_error::no_association;
            }
            return launch({"xdg-open", std::string(file)});
        }
        if (verb == "runas") {
            if (mode_ == ElevationMode::deny) {
                return shell_start_error::access_denied;
            }
            return launch(elevated_argv(mode_, file, parameters));
        }
        return shell_start_error::no_association;
    }

private:
    // Reports only whether the start worked. With the system runner, output is discarded and a
    // background thread reaps the child, so no handle is kept here.
    std::intptr_t launch(std::vector<std::string> argv) {
        ProcessRequest request;
        request.argv = std::move(argv);
        auto launched = runner_.launch(request);
        if (launched.has_value()) {
            return started;
        }
        if (launched.error() == process_codes::not_found) {
            return shell_start_error::file_not_found;
        }
        if (launched.error() == process_codes::permission_denied) {
            return shell_start_error::access_denied;
        }
        // ShellExecute answers above 32 mean success, so 0 still reads as a failure with no more
        // exact reason.
        return 0;
    }

    ElevationMode mode_;
    // Borrowed, not owned: the runner must outlive this launcher.
    ProcessRunner& runner_;
};

class LinuxElevation final : public Elevation {
public:
    explicit LinuxElevation(ElevationMode mode) : mode_(mode) {}

    // The apartment setup has no counterpart here.
    bool com_init_sta() override { return true; }
    void com_uninit() override {}

    ElevatedStart shell_execute_ex(std::string_view verb, std::string_view file,
                                   std::string_view parameters, int) override {
        if (verb != "runas") {
            return {.ok = false, .last_error = error_no_association};
        }
        if (mode_ == ElevationMode::deny) {
            // The code Windows gives when the user declines the prompt, so callers take a denial
            // as a refusal, not a fault.
            return {.ok = false, .last_error = error_cancelled};
        }
        ProcessRequest request;
        request.argv = elevated_argv(mode_, file, parameters);
        auto child = ChildProcess::start(request, ChildProcess::Output::Discard);
        if (child.is_error()) {
            const ErrorCode code = child.error();
            return {.ok = false,
                    .last_error = code == process_codes::not_found           ? error_file_not_found
                                  : code == process_codes::permission_denied ? error_access_denied
                                                                             : error_gen_failure};
        }
        // Taken only after the child has started, so a slow start holds up no other handle. Ids
        // count up from 1 and are not reused, so a closed handle cannot name a later child.
        std::lock_guard lock(mutex_);
        const ProcessHandle handle{++last_handle_};
        children_[handle.id] = std::make_shared<ChildProcess>(child.release_value());
        return {.ok = true, .last_error = 0, .process = handle};
    }

    // A limit of 0 looks just once, because wait_until tries to reap before it checks the
    // deadline. Seeing the end here is also what makes exit_code answer.
    WaitResult wait(ProcessHandle process, std::uint32_t milliseconds) override {
        auto child = find(process);
        if (!child) {
            return WaitResult::failed;
        }
        auto ended = child->wait_until(std::chrono::steady_clock::now() +
                                       std::chrono::milliseconds(milliseconds));
        if (ended.has_value()) {
            return WaitResult::signaled;
        }
        return ended.error() == process_codes::timed_out ? WaitResult::timeout : WaitResult::failed;
    }

    // None for an unknown or closed handle, and for a child whose end no wait has seen yet, even
    // if it has already exited.
    std::optional<std::uint32_t> exit_code(ProcessHandle process) override {
        auto child = find(process);
        if (!child || !child->reaped()) {
            return std::nullopt;
        }
        // Reaped, so this answers at once.
        const ProcessStatus status = child->wait_until(std::chrono::steady_clock::now()).value();
        // An exit code of -1 marks a child that something else reaped; its real result is lost, so
        // the answer is none.
        if (status.ending == ProcessStatus::Ending::Exited && status.exit_code >= 0) {
            return static_cast<std::uint32_t>(status.exit_code);
        }
        // For example, SIGKILL is signal 9 and gives 137.
        if (status.ending == ProcessStatus::Ending::Signalled) {
            // Death by a signal is a failure, as the shell reports it.
            return 128 + static_cast<std::uint32_t>(status.signal);
        }
        return std::nullopt;
    }

    // An unknown handle is ignored, so closing twice does nothing. The entry leaves the map under
    // the lock, but the hand-over to the reaper, which starts a thread, happens after the lock is
    // released.
    void close(ProcessHandle process) override {
        std::shared_ptr<ChildProcess> child;
        {
            std::lock_guard lock(mutex_);
            auto found = children_.find(process.id);
            if (found == children_.end()) {
                return;
            }
            child = std::move(found->second);
            children_.erase(found);
        }
        if (!child->reaped()) {
            // Left running, as a slow installer must be; a failure here has killed it instead.
            (void)reap_in_background(std::move(*child));
        }
    }

private:
    // Copies the shared pointer under the lock, so a caller can wait for minutes without holding
    // the mutex that other handles need.
    std::shared_ptr<ChildProcess> find(ProcessHandle process) {
        std::lock_guard lock(mutex_);
        auto found = children_.find(process.id);
        return found == children_.end() ? nullptr : found->second;
    }

    ElevationMode mode_;
    std::mutex mutex_;
    std::uint64_t last_handle_ = 0;
    std::map<std::uint64_t, std::shared_ptr<ChildProcess>> children_;
};

}  // namespace

// The environment is consulted only in builds with VPN_DEV_OVERRIDES set; there, an unset or
// unrecognised value still means ask.
ElevationMode elevation_mode_for_build() {
#if VPN_DEV_OVERRIDES
    const char* mode = std::getenv("VPN_DEV_ELEVATION");
    if (mode != nullptr && std::string_view(mode) == "direct") {
        return ElevationMode::direct;
    }
    if (mode != nullptr && std::string_view(mode) == "deny") {
        return ElevationMode::deny;
    }
#endif
    return ElevationMode::ask;
}

std::unique_ptr<ProgramLauncher> make_program_launcher(ElevationMode mode, ProcessRunner& runner) {
    return std::make_unique<LinuxProgramLauncher>(mode, runner);
}

std::unique_ptr<Elevation> make_elevation(ElevationMode mode) {
    return std::make_unique<LinuxElevation>(mode);
}

ProgramLauncher& system_program_launcher() {
    static ProgramLauncher* launcher =
        make_program_launcher(elevation_mode_for_build(), system_process_runner()).release();
    return *launcher;
}

// Released from its unique_ptr, so no destructor runs at exit. Destroying the map would destroy
// each ChildProcess in it, and that kills a child that is still running.
Elevation& system_elevation() {
    static Elevation* elevation = make_elevation(elevation_mode_for_build()).release();
    return *elevation;
}

}  // namespace vpn
