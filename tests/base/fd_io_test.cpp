/*
 * Checks the byte-order helpers, the owning descriptor type, and the functions that write buffers
 * and read or write frames. A frame is a four-byte length in a chosen byte order followed by the
 * body. Most I/O runs on real sockets and pipes: the test plays the peer on the other end by
 * writing raw bytes, staying silent or closing. Where the outcome of a single write matters,
 * write_all is given a callable in place of the system call.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "base/fd_io.h"
#include "base/unique_fd.h"

namespace vpn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// F_GETFD only reads the descriptor flags and fails on a number that is not open. A closed number
// can be reused by the next open, so ask before anything else opens a descriptor.
bool fd_is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

// A connected pair of non-blocking stream sockets.
struct SocketPair {
    UniqueFd a;
    UniqueFd b;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        a.reset(fds[0]);
        b.reset(fds[1]);
    }
};

TEST(ByteOrder, LoadsAndStoresInEitherOrder) {
    // All four bytes differ, so any swap shows. With 0xFE on top the value exceeds the signed
    // 32-bit range, so a sign mistake would show as well.
    const std::array<std::uint8_t, 4> bytes = {0x01, 0x02, 0x03, 0xFE};
    EXPECT_EQ(load_u32_le(bytes), 0xFE030201u);
    EXPECT_EQ(load_u32_be(bytes), 0x010203FEu);
    EXPECT_EQ(store_u32_le(0xFE030201u), bytes);
    EXPECT_EQ(store_u32_be(0x010203FEu), bytes);
    const std::array<std::uint8_t, 2> pair = {0xFF, 0x01};
    EXPECT_EQ(load_u16_le(pair), 0x01FFu);
    EXPECT_EQ(load_u16_be(pair), 0xFF01u);
    EXPECT_EQ(store_u16_le(0x01FF), pair);
    EXPECT_EQ(store_u16_be(0xFF01), pair);
}

TEST(UniqueFd, ClosesWhatItOwnsOnceAndHandsItOver) {
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        // Ownership passes from first to second to third. Three destructors run at the closing
        // brace, but only one object still holds the number.
        UniqueFd first(raw);
        UniqueFd second(std::move(first));
        EXPECT_FALSE(first.is_open());
        EXPECT_EQ(second.get(), raw);
        UniqueFd third;
        third = std::move(second);
        EXPECT_TRUE(fd_is_open(raw));
    }
    EXPECT_FALSE(fd_is_open(raw));

    UniqueFd released(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // release gives the number up without closing it, so the test must pass it to another owner.
    int kept = released.release();
    EXPECT_FALSE(released.is_open());
    EXPECT_TRUE(fd_is_open(kept));
    UniqueFd replaced(kept);
    // The argument is evaluated before reset runs, so the new file opens while the old one is
    // still open and can't receive the same number. That lets the next check tell that the old one
    // was closed.
    replaced.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(fd_is_open(kept));
    EXPECT_TRUE(replaced.close());
    EXPECT_FALSE(replaced.close()) << "nothing left to close";
}

TEST(WriteAll, ResumesAfterShortWritesAndInterruptions) {
    std::vector<std::uint8_t> data(10);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i);
    std::vector<std::uint8_t> sink;
    // The steps add up to the ten bytes, 3 + 1 + 4 + 2, with one interruption after the first.
    // write_all must stop calling once they are out, because front on an empty deque is undefined.
    std::deque<ssize_t> script = {3, -1, 1, 4, 2};
    auto call = [&](int, const void* p, std::size_t n) -> ssize_t {
        ssize_t step = script.front();
        script.pop_front();
        if (step < 0) {
            errno = EINTR;
            return -1;
        }
        auto take = std::min<std::size_t>(n, static_cast<std::size_t>(step));
        auto* bytes = static_cast<const std::uint8_t*>(p);
        sink.insert(sink.end(), bytes, bytes + take);
        return static_cast<ssize_t>(take);
    };
    EXPECT_TRUE(write_all(0, data, no_deadline, call).has_value());
    EXPECT_EQ(sink, data);

    auto fails = [](int, const void*, std::size_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };
    EXPECT_EQ(write_all(0, data, no_deadline, fails).error(), io_codes::failed);
    // A write of zero bytes makes no progress. It has to count as a failure, since without a
    // deadline a retry could go on forever.
    auto stalls = [](int, const void*, std::size_t) -> ssize_t { return 0; };
    EXPECT_EQ(write_all(0, data, no_deadline, stalls).error(), io_codes::failed);
    // With nothing to write the call is never made; this one would have failed.
    EXPECT_TRUE(write_all(0, {}, no_deadline, fails).has_value());
}

TEST(WriteAll, FullSocketWaitsUntilTheDeadlineAndAGonePeerIsClosed) {
    SocketPair pair;
    // Nobody reads: the socket buffer fills and the write waits for room until the deadline.
    std::vector<std::uint8_t> big(8 << 20);
    EXPECT_EQ(write_all(pair.a.get(), big, Clock::now() + 50ms).error(), io_codes::timed_out);
    pair.b.reset();
    // MSG_NOSIGNAL: the process is still here to see the code.
    EXPECT_EQ(write_all(pair.a.get(), as_bytes("x"), Clock::now() + 1s).error(), io_codes::closed);

    // Not a socket: plain write(2).
    int fds[2];
    // The pipe is blocking, but four bytes fit in its buffer, so the write returns before anyone
    // reads.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    ASSERT_TRUE(write_all(write_end.get(), as_bytes("pipe")).has_value());
    std::array<std::uint8_t, 4> got{};
    ASSERT_TRUE(read_exact(read_end.get(), got, Clock::now() + 1s).has_value());
    EXPECT_EQ(std::string(got.begin(), got.end()), "pipe");
}

TEST(Frames, RoundTripAndRefuseWhatDoesNotFit) {
    struct Case {
        const char* name;
        FrameOrder order;
        std::string raw;  // written as is by the peer, which then closes unless `hold`
        bool hold = false;
        std::optional<std::string> body;  // none: refused with `error`
        ErrorCode error{};
        // Bytes taken from the stream, the length included, also when the frame is refused: a body
        // of 3 gives 4 + 3 = 7.
        std::size_t counted = 0;
    };
    // Limits the body alone and is inclusive: a length of 8 passes with 12 bytes counted, a length
    // of 9 is refused after the first 4.
    const std::size_t max_body = 8;
    // The explicit sizes keep the NUL bytes, at which a plain literal would be cut. Read as
    // big-endian, 03 00 00 00 is 0x03000000 = 50331648, far above max_body, so that case ends
    // after the length.
    const Case cases[] = {
        {"little-endian",
         FrameOrder::LittleEndian,
         std::string("\x03\0\0\0abc", 7),
         false,
         "abc",
         {},
         7},
        {"big-endian",
         FrameOrder::BigEndian,
         std::string("\0\0\0\x03"
                     "abc",
                     7),
         false,
         "abc",
         {},
         7},
        {"empty body", FrameOrder::BigEndian, std::string(4, '\0'), false, "", {}, 4},
        {"largest body",
         FrameOrder::LittleEndian,
         std::string("\x08\0\0\0", 4) + "12345678",
         false,
         "12345678",
         {},
         12},
        {"one byte over, refused before the body", FrameOrder::LittleEndian,
         std::string("\x09\0\0\0", 4) + "123456789", false, std::nullopt, io_codes::frame_too_large,
         4},
        {"read in the other order", FrameOrder::BigEndian, std::string("\x03\0\0\0abc", 7), false,
         std::nullopt, io_codes::frame_too_large, 4},
        {"closed inside the length", FrameOrder::LittleEndian, std::string("\x03\0", 2), false,
         std::nullopt, io_codes::closed, 2},
        {"closed inside the body", FrameOrder::LittleEndian, std::string("\x03\0\0\0a", 5), false,
         std::nullopt, io_codes::closed, 5},
        {"nothing at all", FrameOrder::LittleEndian, "", false, std::nullopt, io_codes::closed, 0},
        {"silent peer", FrameOrder::LittleEndian, std::string("\x03\0", 2), true, std::nullopt,
         io_codes::timed_out, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        ASSERT_TRUE(write_all(pair.b.get(), as_bytes(c.raw)).has_value());
        // Closing after the write still leaves the sent bytes readable, followed by the end of the
        // stream. A peer that stays open sends no end, so the reader runs into its deadline
        // instead.
        if (!c.hold)
            pair.b.reset();
        // Old content that a successful read must replace; the empty-body case would show it if it
        // stayed.
        std::string body = "stale";
        std::size_t counted = 0;
        auto read =
            read_frame(pair.a.get(), body, c.order, max_body, Clock::now() + 100ms, &counted);
        EXPECT_EQ(counted, c.counted);
        if (c.body) {
            ASSERT_TRUE(read.has_value()) << read.error();
            EXPECT_EQ(body, *c.body);
        } else {
            ASSERT_TRUE(read.is_error());
            EXPECT_EQ(read.error(), c.error);
        }
    }

    // What write_frame sends, read_frame reads back, in either order.
    for (FrameOrder order : {FrameOrder::LittleEndian, FrameOrder::BigEndian}) {
        SocketPair pair;
        ASSERT_TRUE(
            write_frame(pair.b.get(), as_bytes("hello"), order, Clock::now() + 1s).has_value());
        std::string body;
        ASSERT_TRUE(read_frame(pair.a.get(), body, order, 5, Clock::now() + 1s).has_value());
        EXPECT_EQ(body, "hello");
    }
}

}  // namespace
}  // namespace vpn
