/*
 * Checks how the user id at the other end of a local socket becomes an owner SID, and how frames,
 * a four-byte length followed by the body, pass between two connected ends. In the frame tests a
 * second thread writes while the test thread reads, both under one deadline. The writer is joined
 * before results are judged.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe.h"
#include "support/temp_dir.h"

namespace vpn {
namespace {

using namespace std::chrono_literals;

// The first argument is the peer's uid, the second the trusted one. Equal ids give S-1-5-18
// whatever their value; otherwise the peer's uid is appended to S-1-22-1-.
TEST(PipeOwnerSid, OnlyTheTrustedUidIsLocalSystem) {
    EXPECT_EQ(pipe_owner_sid(0, 0), "S-1-5-18");
    EXPECT_EQ(pipe_owner_sid(1000, 1000), "S-1-5-18");
    // Root is an ordinary user when another uid plays the service.
    EXPECT_EQ(pipe_owner_sid(0, 1000), "S-1-22-1-0");
    EXPECT_EQ(pipe_owner_sid(1001, 1000), "S-1-22-1-1001");
}

TEST(PipeOwnerSid, ComesFromTheKernelsPeerCredentials) {
    testing::TempDir dir;
    auto listener = PipeListener::listen(dir / "owner.sock");
    ASSERT_TRUE(listener.has_value());
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // No accept is needed, because the kernel queues the connection on the listening socket. Both
    // ends belong to this process, so the peer's uid is its own effective uid.
    auto connection = PipeConnection::connect(dir / "owner.sock", deadline);
    ASSERT_TRUE(connection.has_value());
    const uid_t me = ::geteuid();
    EXPECT_EQ(connection->owner_sid(me).value(), "S-1-5-18");
    // Naming another uid as the trusted one turns the same peer into an ordinary user.
    EXPECT_EQ(connection->owner_sid(me + 1).value(), "S-1-22-1-" + std::to_string(me));
    EXPECT_TRUE(PipeConnection().owner_sid(me).is_error()) << "no connection, no owner";
}

struct ConnectedPair {
    PipeConnection a, b;
};

ConnectedPair connected_pair() {
    // If socketpair fails, EXPECT_EQ lets the function go on, and the connections are then built
    // from -1 rather than from stray numbers.
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    return {PipeConnection(UniqueFd(fds[0])), PipeConnection(UniqueFd(fds[1]))};
}

// Low byte first: 5 becomes 05 00 00 00 and 17 becomes 11 00 00 00. The last shift needs no mask,
// as only eight bits remain.
std::string le_length(std::uint32_t n) {
    return {char(n & 0xff), char((n >> 8) & 0xff), char((n >> 16) & 0xff), char(n >> 24)};
}

TEST(PipeFrames, AFrameLargerThanTheSocketBufferSurvivesPartialSends) {
    for (FrameOrder order : {FrameOrder::LittleEndian, FrameOrder::BigEndian}) {
        for (std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{3 << 20}}) {
            auto [writer, reader] = connected_pair();
            std::string sent(size, '\0');
            // The i / 251 term breaks the 256-byte period of i * 7: byte 0 is 0, but byte 256 is
            // 1793 modulo 256, which is 1. Lost or swapped pieces therefore show up.
            for (std::size_t i = 0; i < size; ++i)
                sent[i] = char(i * 7 + i / 251);
            auto deadline = std::chrono::steady_clock::now() + 10s;
            // A frame that does not fit the socket buffer can be finished only while the other end
            // reads, so writing on the same thread would run into the deadline.
            std::thread write(
                [&] { EXPECT_TRUE(writer.write_frame(sent, deadline, order).has_value()); });
            std::string received;
            auto read = reader.read_single_frame(received, 4 << 20, deadline, order);
            // Joined before the fatal check: returning with a joinable std::thread would terminate
            // the program.
            write.join();
            ASSERT_TRUE(read.has_value()) << size;
            // Compared inside EXPECT_TRUE so that a failure does not print megabytes.
            EXPECT_TRUE(received == sent) << size;
            // The count includes the length, so an empty body counts 4 and a five-byte one 9.
            EXPECT_EQ(reader.bytes_read(), size + 4);
        }
    }
}

TEST(PipeFrames, TheOnlyFrameIsReadHoweverItArrives) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;  // written one by one, with a pause between
        bool close_after;
        std::optional<std::string> body;  // or the error below
        ErrorCode error = pipe_codes::failed;
    };
    // Pieces holding NULs carry explicit lengths, since a plain literal would end at the first
    // one. In the second case 05 00, 00 00 h e and llo split both the length and the body.
    const Case cases[] = {
        {"whole in one write", {le_length(5) + "hello"}, false, "hello"},
        {"length and body in pieces",
         {std::string("\x05\0", 2), std::string("\0\0he", 4), "llo"},
         false,
         "hello"},
        {"empty body", {le_length(0)}, false, ""},
        {"bytes after the frame are dropped", {le_length(5) + "hellojunk"}, false, "hello"},
        {"length over the limit",
         {le_length(17) + "x"},
         false,
         std::nullopt,
         pipe_codes::frame_too_large},
        {"closed inside the length",
         {std::string("\x05\0", 2)},
         true,
         std::nullopt,
         pipe_codes::closed},
        {"closed inside the body", {le_length(5) + "he"}, true, std::nullopt, pipe_codes::closed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [writer, reader] = connected_pair();
        auto deadline = std::chrono::steady_clock::now() + 5s;
        std::thread write([&] {
            for (const std::string& chunk : c.chunks) {
                EXPECT_TRUE(writer
                                .write_all({reinterpret_cast<const std::uint8_t*>(chunk.data()),
                                            chunk.size()},
                                           deadline)
                                .has_value());
                // The pause lets the reader meet an incomplete frame; the expected result does not
                // depend on it.
                std::this_thread::sleep_for(5ms);
            }
            // Closing gives the reader an end of stream; otherwise the cut-off frames would end in
            // a time-out.
            if (c.close_after)
                writer.close();
        });
        std::string body;
        // With a limit of 16 the length 17 is refused from the prefix alone, as only one byte of
        // that body is ever sent.
        auto read = reader.read_single_frame(body, 16, deadline);
        write.join();
        if (c.body) {
            ASSERT_TRUE(read.has_value()) << read.error().text();
            EXPECT_EQ(body, *c.body);
        } else {
            ASSERT_TRUE(read.is_error());
            EXPECT_EQ(read.error(), c.error);
        }
    }
}

}  // namespace
}  // namespace vpn
