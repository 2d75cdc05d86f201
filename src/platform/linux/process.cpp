#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "base/threads.h"

extern char** environ;

namespace vpn {

namespace {

using Clock = std::chrono::steady_clock;

// Without a pidfd there is nothing to wait on, so the end of a process is looked for this often.
constexpr int exit_poll_ms = 10;
// After a time-out kill, output is drained this long: only a process that left the group can
// still hold a pipe open, and it must not hold the caller too.
constexpr auto drain_after_kill = std::chrono::milliseconds(200);

int remaining_ms(Clock::time_point deadline) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

ErrorCode spawn_error(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return process_codes::not_found;
        case EACCES:
        case EPERM:
        case EISDIR:
            return process_codes::permission_denied;
        default:
            return process_codes::failed;
    }
}

ProcessStatus status_from(int wait_status) {
    ProcessStatus status;
    if (WIFEXITED(wait_status)) {
        status.ending = ProcessStatus::Ending::Exited;
        status.exit_code = WEXITSTATUS(wait_status);
    } else if (WIFSIGNALED(wait_status)) {
        status.ending = ProcessStatus::Ending::Signalled;
        status.signal = WTERMSIG(wait_status);
    }
    return status;
}

// posix_spawn's attributes and file actions, released on every way out.
struct SpawnSetup {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::vector<char*> pointers_to(const std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (const auto& text : texts) {
        pointers.push_back(const_cast<char*>(text.c_str()));
    }
    pointers.push_back(nullptr);
    return pointers;
}

bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    int flags = ::fcntl(fds[0], F_GETFL);
    return flags >= 0 && ::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK) == 0;
}

bool has_nul(const std::string& text) {
    return text.find('\0') != std::string::npos;
}

// Reads whatever is there now; keeps up to the cap and drops the rest. Closes the descriptor at
// the end of the stream or on an error.
void drain(UniqueFd& fd, CapturedOutput& into, std::size_t cap) {
    std::array<char, 65'536> buffer;
    while (fd.is_open()) {
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n > 0) {
            std::size_t room = cap - std::min(cap, into.bytes.size());
            std::size_t keep = std::min(room, static_cast<std::size_t>(n));
            into.bytes.append(buffer.data(), keep);
            into.cut = into.cut || keep < static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        fd.reset();
    }
}

// Waits until one of the open descriptors is readable or `timeout_ms` passes.
void wait_readable(std::initializer_list<int> fds, int timeout_ms) {
    std::array<pollfd, 3> polled{};
    nfds_t count = 0;
    for (int fd : fds) {
        if (fd >= 0 && count < polled.size()) {
            polled[count++] = pollfd{fd, POLLIN, 0};
        }
    }
    // EINTR only shortens the wait; the caller loops.
    (void)::poll(polled.data(), count, timeout_ms);
}

// Blocks until the process has ended, leaving it unreaped; false when it cannot be waited for.
bool wait_ended(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// The processes of the session that still run, found in /proc (zombies have ended already).
std::vector<pid_t> running_members(pid_t session) {
    std::vector<pid_t> members;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return members;
    }
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') {
            continue;
        }
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
        char text[512];
        const ssize_t got = fd.is_open() ? ::read(fd.get(), text, sizeof text - 1) : -1;
        if (got <= 0) {
            continue;
        }
        text[got] = '\0';
        // "pid (name) state ppid pgrp session ...": the name may hold anything but ends at the
        // last ')'.
        const char* close = std::strrchr(text, ')');
        char state = 0;
        long parent = 0, group = 0, its_session = 0;
        if (close != nullptr &&
            std::sscanf(close + 1, " %c %ld %ld %ld", &state, &parent, &group, &its_session) == 4 &&
            its_session == session && state != 'Z' && state != 'X') {
            members.push_back(static_cast<pid_t>(pid));
        }
    }
    ::closedir(proc);
    return members;
}

// Kills every process of the session until none is left running, for at most a second: a process
// forked while this looks is found on the next look.
void kill_session(pid_t session) {
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    for (;;) {
        const std::vector<pid_t> members = running_members(session);
        if (members.empty() || Clock::now() > deadline) {
            return;
        }
        for (pid_t member : members) {
            ::kill(member, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

Result<ChildProcess> ChildProcess::start(const ProcessRequest& request, Output output) {
    if (request.argv.empty() || request.argv[0].empty() ||
        std::any_of(request.argv.begin(), request.argv.end(), has_nul)) {
        return process_codes::failed;
    }
    if (request.working_folder) {
        // Checked here: a missing folder would otherwise look like a missing program.
        struct stat info {};
        if (::stat(request.working_folder->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            return process_codes::failed;
        }
    }

    SpawnSetup setup;
    // A group of its own, so that a time-out reaches everything the program started; signals
    // back to their defaults and unblocked, whatever this process did with them.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // A session leader leads its group too; setpgid would fail on it.
    const short grouping = request.own_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
    if (posix_spawnattr_setflags(&setup.attributes,
                                 grouping | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) != 0 ||
        posix_spawnattr_setpgroup(&setup.attributes, 0) != 0 ||
        posix_spawnattr_setsigmask(&setup.attributes, &none) != 0 ||
        posix_spawnattr_setsigdefault(&setup.attributes, &all) != 0) {
        return process_codes::failed;
    }

    ChildProcess child;
    UniqueFd out_write;
    UniqueFd err_write;
    posix_spawn_file_actions_t* actions = &setup.actions;
    bool prepared = posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0) == 0;
    switch (output) {
        case Output::Capture:
            prepared = prepared && make_pipe(child.stdout_, out_write) &&
                       make_pipe(child.stderr_, err_write) &&
                       posix_spawn_file_actions_adddup2(actions, out_write.get(), 1) == 0 &&
                       posix_spawn_file_actions_adddup2(actions, err_write.get(), 2) == 0;
            break;
        case Output::CaptureStandardOutput:
            prepared = prepared && make_pipe(child.stdout_, out_write) &&
                       posix_spawn_file_actions_adddup2(actions, out_write.get(), 1) == 0 &&
                       posix_spawn_file_actions_addopen(actions, 2, "/dev/null", O_WRONLY, 0) == 0;
            break;
        case Output::Discard:
            prepared =
                prepared &&
                posix_spawn_file_actions_addopen(actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
                posix_spawn_file_actions_addopen(actions, 2, "/dev/null", O_WRONLY, 0) == 0;
            break;
        case Output::Inherit:
            break;
    }
    // Descriptors someone opened without close-on-exec must not leak into the program.
    prepared = prepared && posix_spawn_file_actions_addclosefrom_np(actions, 3) == 0;
    if (request.working_folder) {
        prepared = prepared && posix_spawn_file_actions_addchdir_np(
                                   actions, request.working_folder->c_str()) == 0;
    }
    if (!prepared) {
        return process_codes::failed;
    }

    std::vector<char*> argv = pointers_to(request.argv);
    std::vector<char*> environment;
    if (request.environment) {
        if (std::any_of(request.environment->begin(), request.environment->end(), has_nul)) {
            return process_codes::failed;
        }
        environment = pointers_to(*request.environment);
    }
    char* const* envp = request.environment ? environment.data() : environ;
    const bool search_path = request.argv[0].find('/') == std::string::npos;
    pid_t pid = -1;
    int rc = search_path
                 ? posix_spawnp(&pid, argv[0], actions, &setup.attributes, argv.data(), envp)
                 : posix_spawn(&pid, argv[0], actions, &setup.attributes, argv.data(), envp);
    if (rc != 0) {
        return spawn_error(rc);
    }
    child.pid_ = pid;
    child.leads_session_ = request.own_session;
    child.exit_fd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      leads_session_(other.leads_session_),
      exit_fd_(std::move(other.exit_fd_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        if (pid_ > 0 && !status_) {
            kill();
        }
        pid_ = std::exchange(other.pid_, -1);
        leads_session_ = other.leads_session_;
        exit_fd_ = std::move(other.exit_fd_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
        status_ = std::exchange(other.status_, std::nullopt);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !status_) {
        kill();
    }
}

void ChildProcess::signal_group(int signal) {
    // Until the leader is reaped its id cannot name another group, even when it has exited.
    if (pid_ > 0 && !status_) {
        ::kill(-pid_, signal);
    }
}

bool ChildProcess::has_ended() const {
    if (pid_ <= 0 || status_) {
        return true;
    }
    // WNOWAIT leaves the process a zombie, which keeps its group id reserved for signal_group.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno != EINTR) {
            return true;
        }
    }
    return info.si_pid == pid_;
}

bool ChildProcess::try_reap(bool block) {
    if (status_) {
        return true;
    }
    if (leads_session_) {
        // The leader stays a zombie meanwhile, so the session's id cannot name another session.
        if (!(block ? wait_ended(pid_) : has_ended())) {
            return false;
        }
        kill_session(pid_);
    }
    int wait_status = 0;
    for (;;) {
        pid_t done = ::waitpid(pid_, &wait_status, block ? 0 : WNOHANG);
        if (done == pid_) {
            status_ = status_from(wait_status);
            exit_fd_.reset();
            return true;
        }
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done < 0) {
            // Someone else reaped it; what it ended with is lost.
            status_ = ProcessStatus{ProcessStatus::Ending::Exited, -1, 0};
            exit_fd_.reset();
            return true;
        }
        return false;
    }
}

Result<ProcessStatus> ChildProcess::wait_until(Clock::time_point deadline) {
    for (;;) {
        if (try_reap(false)) {
            return *status_;
        }
        int left = remaining_ms(deadline);
        if (left == 0) {
            return process_codes::timed_out;
        }
        if (exit_fd_.is_open()) {
            wait_readable({exit_fd_.get()}, left);
        } else {
            wait_readable({}, std::min(left, exit_poll_ms));
        }
    }
}

ProcessStatus ChildProcess::kill() {
    signal_group(SIGKILL);
    try_reap(true);
    return *status_;
}

namespace {

class LinuxProcessRunner final : public ProcessRunner {
public:
    Result<ProcessResult> run(const ProcessRequest& request) override {
        ChildProcess child = TRY(ChildProcess::start(request, ChildProcess::Output::Capture));
        const auto deadline = Clock::now() + request.time_limit;
        ProcessResult result;
        UniqueFd& out = child.standard_output();
        UniqueFd& err = child.standard_error();
        bool ended = false;
        bool timed_out = false;
        for (;;) {
            drain(out, result.standard_output, request.output_cap);
            drain(err, result.standard_error, request.output_cap);
            ended = ended || child.has_ended();
            // Done when the program has ended and nothing it started still holds its output.
            if (ended && !out.is_open() && !err.is_open()) {
                break;
            }
            int left = remaining_ms(deadline);
            if (left == 0) {
                timed_out = true;
                break;
            }
            const bool watch_exit = !ended && child.exit_fd() >= 0;
            if (!ended && !watch_exit) {
                left = std::min(left, exit_poll_ms);
            }
            wait_readable({out.get(), err.get(), watch_exit ? child.exit_fd() : -1}, left);
        }
        if (timed_out) {
            child.signal_group(SIGKILL);
        }
        // The program has ended (or was just killed), so this returns at once.
        static_cast<ProcessStatus&>(result) = child.wait_until(Clock::time_point::max()).value();
        if (timed_out) {
            const auto drain_deadline = Clock::now() + drain_after_kill;
            while ((out.is_open() || err.is_open()) && remaining_ms(drain_deadline) > 0) {
                wait_readable({out.get(), err.get()}, remaining_ms(drain_deadline));
                drain(out, result.standard_output, request.output_cap);
                drain(err, result.standard_error, request.output_cap);
            }
            result.ending = ProcessStatus::Ending::TimedOut;
        }
        return result;
    }

    Result<void> launch(const ProcessRequest& request) override {
        return reap_in_background(TRY(ChildProcess::start(request, ChildProcess::Output::Discard)));
    }
};

}  // namespace

Result<void> reap_in_background(ChildProcess child) {
    auto shared = std::make_shared<ChildProcess>(std::move(child));
    const bool started = spawn_detached(
        "child-reaper", [shared] { (void)shared->wait_until(Clock::time_point::max()); },
        IfNoThread::Report);
    if (!started) {
        // Nothing would reap it: better not to leave it running at all.
        shared->kill();
        return process_codes::failed;
    }
    return ok();
}

ProcessRunner& system_process_runner() {
    static LinuxProcessRunner runner;
    return runner;
}

}  // namespace vpn
