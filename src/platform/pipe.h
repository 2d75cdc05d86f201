#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "base/error_code.h"
#include "base/result.h"

namespace vpn {

// Local stream sockets standing in for named pipes. Every blocking call takes one absolute
// deadline, so a caller can bound a whole exchange (connect, writes and reads) by a single limit.
using PipeDeadline = std::chrono::steady_clock::time_point;

// Outcomes of this layer; callers translate them into their own codes.
namespace pipe_codes {
// Every server instance is in use (the listen backlog is full): worth another attempt.
inline constexpr ErrorCode busy{"pipeBusy"};
// Nobody listens at the path, or the path cannot name a socket.
inline constexpr ErrorCode unavailable{"pipeUnavailable"};
// The deadline passed first.
inline constexpr ErrorCode timed_out{"pipeTimedOut"};
// The peer closed the connection before every byte arrived.
inline constexpr ErrorCode closed{"pipeClosed"};
// Any other failure of the system calls, a write that accepted nothing included.
inline constexpr ErrorCode failed{"pipeFailed"};
}  // namespace pipe_codes

// One connected socket, closed on destruction. Move-only.
class PipeConnection {
public:
    PipeConnection() = default;
    explicit PipeConnection(int fd) : fd_(fd) {}
    ~PipeConnection();
    PipeConnection(PipeConnection&& other) noexcept;
    PipeConnection& operator=(PipeConnection&& other) noexcept;
    PipeConnection(const PipeConnection&) = delete;
    PipeConnection& operator=(const PipeConnection&) = delete;

    // Connects without waiting for the server to accept. A full backlog is "pipeBusy" at once; the
    // caller decides whether and when to try again.
    static Result<PipeConnection> connect(const std::filesystem::path& path, PipeDeadline deadline);

    // The user that created the listening socket at the other end, from the kernel's peer
    // credentials (not from anything the peer says).
    Result<uid_t> peer_uid() const;

    // Writes every byte or fails; a write that accepts zero bytes is a failure, not progress.
    Result<void> write_all(std::span<const std::uint8_t> bytes, PipeDeadline deadline);
    // Fills `out` completely; the peer closing first is "pipeClosed".
    Result<void> read_exact(std::span<std::uint8_t> out, PipeDeadline deadline);
    // Reads whatever arrives, at most out.size() bytes; 0 means the peer closed.
    Result<std::size_t> read_some(std::span<std::uint8_t> out, PipeDeadline deadline);
    // Waits until the peer closes (or sends something, which is discarded) or the deadline
    // passes; "pipeTimedOut" in the latter case.
    Result<void> wait_closed(PipeDeadline deadline, int wake_fd = -1);

    bool is_open() const { return fd_ >= 0; }
    int native_handle() const { return fd_; }
    void close();

private:
    int fd_ = -1;
};

// The listening end: a socket file at `path`, created 0600 by this process.
class PipeListener {
public:
    PipeListener() = default;
    ~PipeListener();
    PipeListener(PipeListener&& other) noexcept;
    PipeListener& operator=(PipeListener&& other) noexcept;
    PipeListener(const PipeListener&) = delete;
    PipeListener& operator=(const PipeListener&) = delete;

    // Replaces a stale socket file at `path` but refuses to remove anything else found there.
    static Result<PipeListener> listen(const std::filesystem::path& path, int backlog = 64);

    // The next connection, or "pipeTimedOut" at the deadline, or "pipeClosed" once wake() was
    // called (from any thread).
    Result<PipeConnection> accept(PipeDeadline deadline);
    void wake();
    // Changes how many connections may wait to be accepted; 0 leaves room for a single one, so a
    // test can make the service look busy.
    Result<void> set_backlog(int backlog);

    const std::filesystem::path& path() const { return path_; }
    // Closes the socket and removes its file.
    void close();

private:
    int fd_ = -1;
    int wake_fd_ = -1;
    std::filesystem::path path_;
};

}  // namespace vpn
