/*
 * Drives the standalone fake as a separate process, with a real pipe client on its service socket
 * and JSON requests on its control socket. The test changes settings, injects a fault, reads the
 * records back and finally shuts the process down, and each stage builds on the exchanges before
 * it.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/trace_scope.h"
#include "fake_service_process.h"
#include "host/service_pipe.h"
#include "support/temp_dir.h"

namespace vpn {
namespace {

using namespace std::chrono_literals;
using testing::FakeServiceProcess;

TEST(FakeVpnServiceProcess, DrivenThroughItsControlSocket) {
    testing::TempDir dir;
    FakeServiceProcess process(dir);
    ASSERT_TRUE(process.ready());
    ServicePipeConfig config;
    config.socket_path = process.socket();
    config.trusted_uid = ::geteuid();
    ServicePipeClient client(config);

    ASSERT_EQ(process.control({{"op", "settings"},
                               {"supportsDiagnosticTrace", true},
                               {"version", "0.2.40"},
                               {"error", "dnsUnavailable"}})["ok"],
              true);
    const Uuid trace = Uuid::parse("0a1b2c3d-4e5f-4061-8272-839495a6b7c8").value();
    {
        TraceScope scope(trace);
        auto reply = client.send_service_command(Command::Stop{});
        ASSERT_TRUE(reply.has_value()) << reply.error();
        EXPECT_EQ(reply->version, "0.2.40");
        // The configured error arrives inside a successful reply, so the exchange itself still has
        // a value.
        EXPECT_EQ(reply->error, "dnsUnavailable");
    }

    // A reply cut off in the middle of its body reaches the caller as service_unavailable, not as
    // a partial reply.
    ASSERT_EQ(process.control({{"op", "fault"}, {"kind", "closeMidBody"}})["ok"], true);
    EXPECT_EQ(client.exchange_service_message(Command::Status{}).error(),
              codes::service_unavailable);

    auto records = process.control({{"op", "records"}})["records"];
    // Two client calls make three records: the stop command is preceded by a status exchange, and
    // the faulted status is recorded as well.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]["operation"], "status");
    EXPECT_EQ(records[1]["operation"], "stop");
    EXPECT_EQ(records[1]["traceID"], trace.to_string());

    EXPECT_EQ(process.control({{"op", "shutdown"}})["ok"], true);
    int status = 0;
    // The test reaps the child itself to see its exit code, so forget() must follow to keep the
    // destructor from waiting again.
    ASSERT_EQ(::waitpid(process.pid(), &status, 0), process.pid());
    process.forget();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(std::filesystem::exists(process.socket()));
}

}  // namespace
}  // namespace vpn
