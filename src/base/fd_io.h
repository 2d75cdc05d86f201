#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "base/error_code.h"
#include "base/result.h"

namespace vpn {

// The one read and write loop over file descriptors, and the one length-framed message format.
// Every blocking step takes an absolute deadline, so a caller can bound a whole exchange by a
// single limit. The deadline matters for non-blocking descriptors: a blocking one waits inside
// the system call.
using IoDeadline = std::chrono::steady_clock::time_point;
inline constexpr IoDeadline no_deadline = IoDeadline::max();

namespace io_codes {
// The deadline passed first.
inline constexpr ErrorCode timed_out{"ioTimedOut"};
// The other end went away (or the stream ended) before every byte was through.
inline constexpr ErrorCode closed{"ioClosed"};
// Any other failure of the system calls, a write that accepted nothing included.
inline constexpr ErrorCode failed{"ioFailed"};
// A frame announced a body longer than the reader accepts.
inline constexpr ErrorCode frame_too_large{"ioFrameTooLarge"};
}  // namespace io_codes

// A write(2)-shaped call, injectable so short writes and interruptions can be exercised. Empty
// means the built-in one: send(2) with MSG_NOSIGNAL on a socket (a vanished peer is then an
// error value, not SIGPIPE), write(2) on anything else.
using WriteCall = std::function<ssize_t(int fd, const void* data, std::size_t size)>;

enum class FdEvent { Readable, Writable };
enum class Readiness { Ready, Woken };

// Waits for `event` on `fd`, or for `wake_fd` (when not -1) to become readable, until the
// deadline ("ioTimedOut").
Result<Readiness> wait_fd(int fd, FdEvent event, IoDeadline deadline, int wake_fd = -1);

// Writes every byte, resuming after short writes and EINTR. A write that accepts nothing is
// "ioFailed", a peer that went away "ioClosed".
Result<void> write_all(int fd, std::span<const std::uint8_t> bytes,
                       IoDeadline deadline = no_deadline, const WriteCall& call = {});
// Whatever arrives, at most out.size() bytes; 0 means the other end closed.
Result<std::size_t> read_some(int fd, std::span<std::uint8_t> out, IoDeadline deadline);
// Fills `out` completely; the stream ending first is "ioClosed". Each byte read is added to
// `*counted` when given, so a caller can tell a silent peer from one that stopped midway.
Result<void> read_exact(int fd, std::span<std::uint8_t> out, IoDeadline deadline,
                        std::size_t* counted = nullptr);

// A frame: a 4-byte unsigned length in the stated order, then that many bytes of body.
enum class FrameOrder { LittleEndian, BigEndian };

std::span<const std::uint8_t> as_bytes(std::string_view text);

// The body goes out after its length, without being copied into one buffer with it (a body may
// hold a secret). A body longer than a 4-byte length can say is "ioFailed", before any byte.
Result<void> write_frame(int fd, std::span<const std::uint8_t> body, FrameOrder order,
                         IoDeadline deadline, const WriteCall& call = {});
// The length of the next frame; "ioFrameTooLarge" above `max_body`, before any of the body is
// read.
Result<std::uint32_t> read_frame_length(int fd, FrameOrder order, std::size_t max_body,
                                        IoDeadline deadline, std::size_t* counted = nullptr);
// A whole frame's body into `body` (a std::string, SecureString or byte vector).
template <typename Bytes>
Result<void> read_frame(int fd, Bytes& body, FrameOrder order, std::size_t max_body,
                        IoDeadline deadline, std::size_t* counted = nullptr) {
    std::uint32_t size = TRY(read_frame_length(fd, order, max_body, deadline, counted));
    body.resize(size);
    return read_exact(fd, {reinterpret_cast<std::uint8_t*>(body.data()), body.size()}, deadline,
                      counted);
}

}  // namespace vpn
