#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "platform/pipe.h"
#include "support/temp_dir.h"

namespace vpn {
namespace {

using namespace std::chrono_literals;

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
    auto connection = PipeConnection::connect(dir / "owner.sock", deadline);
    ASSERT_TRUE(connection.has_value());
    const uid_t me = ::geteuid();
    EXPECT_EQ(connection->owner_sid(me).value(), "S-1-5-18");
    EXPECT_EQ(connection->owner_sid(me + 1).value(), "S-1-22-1-" + std::to_string(me));
    EXPECT_TRUE(PipeConnection().owner_sid(me).is_error()) << "no connection, no owner";
}

}  // namespace
}  // namespace vpn
