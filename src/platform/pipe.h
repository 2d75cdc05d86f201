#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error_code.h"
#include "base/fd_io.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace vpn {

// Local stream sockets standing in for named pipes. Every blocking call takes one absolute
// deadline, so a caller can bound a whole exchange (connect, writes and reads) by a single limit.
using PipeDeadline = IoDeadline;

// Outcomes of this layer; callers translate them into their own codes.
namespace pipe_codes {
// Every server instance is in use (the listen backlog is full), or, for a listener, the process
// is out of descriptors or memory for the next connection: worth another attempt.
inline constexpr ErrorCode busy{"pipeBusy"};
// Nobody listens at the path, or the path cannot name a socket.
inline constexpr ErrorCode unavailable{"pipeUnavailable"};
// Reads and writes go through the shared loop, so its codes are the pipe's too: the deadline
// passed first; the peer closed before every byte arrived; any other failure of the system calls;
// a frame announced a body longer than the reader accepts.
inline constexpr ErrorCode timed_out = io_codes::timed_out;
inline constexpr ErrorCode closed = io_codes::closed;
inline constexpr ErrorCode failed = io_codes::failed;
inline constexpr ErrorCode frame_too_large = io_codes::frame_too_large;
}  // namespace pipe_codes

// The SID a pipe's owner stands for here: the trusted uid (the one whose socket plays the
// service, 0 in the product) is LocalSystem ("S-1-5-18"); every other uid, root included when it
// is not the trusted one, is an ordinary user.
std::string pipe_owner_sid(uid_t peer_uid, uid_t trusted_uid);

// One connected socket, closed on destruction. Move-only.
class PipeConnection {
public:
    PipeConnection() = default;
    explicit PipeConnection(UniqueFd fd) : fd_(std::move(fd)) {}

    // Connects without waiting for the server to accept. A full backlog is "pipeBusy" at once; the
    // caller decides whether and when to try again.
    static Result<PipeConnection> connect(const std::filesystem::path& path, PipeDeadline deadline);

    // The user that created the listening socket at the other end, from the kernel's peer
    // credentials (not from anything the peer says).
    Result<uid_t> peer_uid() const;
    // That user as SID text, by pipe_owner_sid's rule.
    Result<std::string> owner_sid(uid_t trusted_uid) const;

    // Writes every byte or fails; a write that accepts zero bytes is a failure, not progress.
    Result<void> write_all(std::span<const std::uint8_t> bytes, PipeDeadline deadline);
    // Fills `out` completely; the peer closing first is "pipeClosed".
    Result<void> read_exact(std::span<std::uint8_t> out, PipeDeadline deadline);
    // Reads whatever arrives, at most out.size() bytes; 0 means the peer closed. A readable
    // `wake_fd` ends the wait with "pipeClosed", so a reader need not wake up to check for a stop.
    Result<std::size_t> read_some(std::span<std::uint8_t> out, PipeDeadline deadline,
                                  int wake_fd = -1);

    // One length-framed message (base/fd_io.h). The service pipe speaks little-endian lengths.
    Result<void> write_frame(std::span<const std::uint8_t> body, PipeDeadline deadline,
                             FrameOrder order = FrameOrder::LittleEndian);
    Result<void> write_frame(std::string_view body, PipeDeadline deadline,
                             FrameOrder order = FrameOrder::LittleEndian) {
        return write_frame(as_bytes(body), deadline, order);
    }
    // A length above `max_body` is refused (frame_too_large) before any of the body is read.
    template <typename Bytes>
    Result<void> read_frame(Bytes& body, std::size_t max_body, PipeDeadline deadline,
                            FrameOrder order = FrameOrder::LittleEndian) {
        return vpn::read_frame(fd_.get(), body, order, max_body, deadline, &bytes_read_);
    }
    // The one frame the peer sends on this connection: its length and a small body come in a
    // single read. Whatever the peer sends after the frame is dropped, so a connection that
    // carries more frames must use read_frame.
    Result<void> read_single_frame(std::string& body, std::size_t max_body, PipeDeadline deadline,
                                   FrameOrder order = FrameOrder::LittleEndian);
    // Every byte read so far, frame lengths included.
    std::size_t bytes_read() const { return bytes_read_; }
    // Waits until the peer closes (or sends something, which is discarded) or the deadline
    // passes; "pipeTimedOut" in the latter case.
    Result<void> wait_closed(PipeDeadline deadline, int wake_fd = -1);

    bool is_open() const { return fd_.is_open(); }
    int native_handle() const { return fd_.get(); }
    void close() { fd_.reset(); }

private:
    UniqueFd fd_;
    std::size_t bytes_read_ = 0;
};

// The listening end: a socket file at `path`, created 0600 by this process.
class PipeListener {
public:
    PipeListener() = default;
    ~PipeListener();
    PipeListener(PipeListener&& other) noexcept = default;
    PipeListener& operator=(PipeListener&& other) noexcept;
    PipeListener(const PipeListener&) = delete;
    PipeListener& operator=(const PipeListener&) = delete;

    // Replaces a stale socket file at `path` but refuses to remove anything else found there.
    static Result<PipeListener> listen(const std::filesystem::path& path, int backlog = 64);

    // The next connection, or "pipeTimedOut" at the deadline, or "pipeClosed" once wake() was
    // called (from any thread).
    Result<PipeConnection> accept(PipeDeadline deadline);
    void wake();
    // The descriptor wake() makes readable (and accept() drains), for a connection's reads to
    // end on the same wake.
    int wake_handle() const { return wake_fd_.get(); }
    // Changes how many connections may wait to be accepted; 0 leaves room for a single one, so a
    // test can make the service look busy.
    Result<void> set_backlog(int backlog);

    const std::filesystem::path& path() const { return path_; }
    // Closes the socket and removes its file.
    void close();

private:
    UniqueFd fd_;
    UniqueFd wake_fd_;
    std::filesystem::path path_;
};

// The claim of one process on a pipe's name: an exclusive lock on "<path>.lock", held while the
// returned descriptor is open. Another process holding it is "pipeBusy"; a stale socket file
// left by a process that ended holds no lock, so it can then be replaced.
Result<UniqueFd> claim_pipe_name(const std::filesystem::path& path);

}  // namespace vpn
