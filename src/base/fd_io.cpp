/*
 * Moves bytes and length-prefixed frames over file descriptors under an absolute deadline. The
 * loops try the system call first and go to wait_fd only when the descriptor would block, then try
 * again with the same deadline, so retries never extend the limit. Frame writing tries one
 * combined send and hands whatever is left to write_all; frame reading takes the length through
 * read_exact, which is built on read_some. No state is kept between calls, so after a failure part
 * of a frame may already have been transferred.
 */
#include "base/fd_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/byte_order.h"

namespace vpn {

namespace {

// Milliseconds left until `deadline`, rounded up so a wait never ends before it; 0 once passed.
int remaining_ms(IoDeadline deadline) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
        return 0;
    }
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // The cap keeps the cast within int even for no_deadline. Longer waits run in slices of at
    // most a minute, because wait_fd loops until the real deadline. A remainder of 1.2 ms becomes
    // 2.
    return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

ssize_t send_or_write(int fd, const void* data, std::size_t size) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    // The socket call comes first because only it can suppress SIGPIPE; ENOTSOCK means nothing was
    // sent, so write can take the same bytes.
    if (n < 0 && errno == ENOTSOCK) {
        n = ::write(fd, data, size);
    }
    return n;
}

}  // namespace

Result<Readiness> wait_fd(int fd, FdEvent event, IoDeadline deadline, int wake_fd) {
    const short events = event == FdEvent::Readable ? POLLIN : POLLOUT;
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
        int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, remaining_ms(deadline));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return io_codes::failed;
        }
        // Checked before `fd`, so a wake-up wins when both are ready at once.
        if (wake_fd >= 0 && (fds[1].revents & POLLIN)) {
            return Readiness::Woken;
        }
        // Any event counts, including an error or hang-up that was not asked for; the caller's
        // next read or write then reports what happened.
        if (n > 0 && fds[0].revents != 0) {
            return Readiness::Ready;
        }
        // poll can wake a little early on a coarse clock; only the deadline itself ends the wait.
        if (std::chrono::steady_clock::now() >= deadline) {
            return io_codes::timed_out;
        }
    }
}

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes, IoDeadline deadline,
                       const WriteCall& call) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const void* from = bytes.data() + done;
        const std::size_t size = bytes.size() - done;
        ssize_t n = call ? call(fd, from, size) : send_or_write(fd, from, size);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) {
            // Nothing accepted for a non-empty request would loop forever.
            return io_codes::failed;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            TRY(wait_fd(fd, FdEvent::Writable, deadline));
            continue;
        }
        return errno == EPIPE || errno == ECONNRESET ? io_codes::closed : io_codes::failed;
    }
    return ok();
}

Result<std::size_t> read_some(int fd, std::span<std::uint8_t> out, IoDeadline deadline) {
    for (;;) {
        ssize_t n = ::read(fd, out.data(), out.size());
        // Zero is passed on as end of stream. An empty `out` can also give 0, so callers need room
        // for at least one byte to tell the two apart.
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno == EINTR) {
            continue;
        }
        // A reset reads as end of stream, which read_exact then turns into "ioClosed".
        if (errno == ECONNRESET) {
            return std::size_t{0};
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return io_codes::failed;
        }
        TRY(wait_fd(fd, FdEvent::Readable, deadline));
    }
}

Result<void> read_exact(int fd, std::span<std::uint8_t> out, IoDeadline deadline,
                        std::size_t* counted) {
    std::size_t done = 0;
    while (done < out.size()) {
        std::size_t n = TRY(read_some(fd, out.subspan(done), deadline));
        if (n == 0) {
            return io_codes::closed;
        }
        done += n;
        // Added after each piece, so the count stays right even if a later read fails.
        if (counted) {
            *counted += n;
        }
    }
    return ok();
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Result<void> write_frame(int fd, std::span<const std::uint8_t> body, FrameOrder order,
                         IoDeadline deadline, const WriteCall& call) {
    if (body.size() > std::numeric_limits<std::uint32_t>::max()) {
        return io_codes::failed;
    }
    const auto size = static_cast<std::uint32_t>(body.size());
    const auto length = order == FrameOrder::LittleEndian ? store_u32_le(size) : store_u32_be(size);
    // Stays 0 when a call is injected or the descriptor is no socket, and write_all then sends the
    // frame from its first byte.
    std::size_t sent = 0;
    if (!call) {
        // The length and the body leave in one call on a socket, so the reader wakes once for a
        // whole frame; a partial send (or a descriptor that is no socket) finishes piece by piece.
        iovec parts[2] = {{const_cast<std::uint8_t*>(length.data()), length.size()},
                          {const_cast<std::uint8_t*>(body.data()), body.size()}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = body.empty() ? 1 : 2;
        for (;;) {
            const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
            if (n >= 0) {
                sent = static_cast<std::size_t>(n);
                break;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                TRY(wait_fd(fd, FdEvent::Writable, deadline));
                continue;
            }
            if (errno == EPIPE || errno == ECONNRESET) {
                return io_codes::closed;
            }
            if (errno != ENOTSOCK) {
                return io_codes::failed;
            }
            // Only ENOTSOCK gets here.
            break;
        }
    }
    // With 2 bytes sent, the last 2 length bytes go first and then the whole body. With 10 sent,
    // the body resumes at offset 10 - 4 = 6.
    if (sent < length.size()) {
        TRY(write_all(fd, std::span(length).subspan(sent), deadline, call));
        return write_all(fd, body, deadline, call);
    }
    return write_all(fd, body.subspan(sent - length.size()), deadline, call);
}

Result<std::uint32_t> read_frame_length(int fd, FrameOrder order, std::size_t max_body,
                                        IoDeadline deadline, std::size_t* counted) {
    std::array<std::uint8_t, 4> length{};
    TRY(read_exact(fd, length, deadline, counted));
    const std::uint32_t size =
        order == FrameOrder::LittleEndian ? load_u32_le(length) : load_u32_be(length);
    // Refusing here means read_frame never resizes its buffer to a length the peer chose beyond
    // the limit.
    if (size > max_body) {
        return io_codes::frame_too_large;
    }
    return size;
}

}  // namespace vpn
