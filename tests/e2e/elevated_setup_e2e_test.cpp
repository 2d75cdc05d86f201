/*
 * Runs the elevated setup against a fake installer in a temporary install folder and checks what
 * it leaves behind. The fixture points the installer at its socket and log through environment
 * variables, so these must be set before setup() runs. Results are then seen from three sides: the
 * exit code setup() answers, a status exchange over the service socket, and the records read
 * through the control socket. A service started this way outlives the installer, so the fixture's
 * destructor has to shut it down.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "host/elevated_setup.h"
#include "host/service_pipe.h"
#include "platform/pipe.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace vpn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;

// One JSON request to the fake service's control socket, one JSON answer back.
nlohmann::json control(const fs::path& socket, const nlohmann::json& request) {
    // Connecting may take 2 seconds, and writing and reading share a separate 5-second deadline.
    // Each failure on the way gives JSON null instead of a test failure, so callers may poll a
    // service that is not up yet.
    auto connection = PipeConnection::connect(socket, std::chrono::steady_clock::now() + 2s);
    if (connection.is_error()) {
        return nullptr;
    }
    const std::string text = write_json_compact(request) + "\n";
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    if (connection.value()
            .write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, deadline)
            .is_error()) {
        return nullptr;
    }
    std::string answer;
    std::uint8_t chunk[4096];
    // The answer carries no length here: it ends when the service closes the connection. A read
    // error or the deadline ends the loop too, and text that then fails to parse becomes null.
    for (;;) {
        auto n = connection.value().read_some(chunk, deadline);
        if (n.is_error() || n.value() == 0) {
            break;
        }
        answer.append(reinterpret_cast<const char*>(chunk), n.value());
    }
    auto parsed = read_json(answer, codes::invalid_response);
    return parsed.has_value() ? parsed.value() : nlohmann::json(nullptr);
}

// The installer in an install folder, started without elevation, (re)starting the fake service.
class ElevatedSetupEndToEnd : public ::testing::Test {
protected:
    ElevatedSetupEndToEnd()
        : socket_env_("VPN_DEV_SERVICE_SOCKET", (dir / "service.sock").string()),
          log_env_("FAKE_INSTALLER_LOG", (dir / "installer.log").string()),
          code_env_("FAKE_INSTALLER_EXIT_CODE", std::nullopt) {
        fs::create_directories(program().parent_path());
        // The link makes the fake installer run from the path a real installation would use,
        // inside the temporary folder.
        fs::create_symlink(FAKE_VPN_INSTALLER_PATH, program());
    }

    // The service the installer started outlives it: it is asked to end, and the folder is left
    // to it until it has removed its sockets.
    ~ElevatedSetupEndToEnd() override {
        // When a test started no service, this request fails quietly and the wait below ends at
        // its first look, since neither socket exists.
        control(control_socket(), {{"op", "shutdown"}});
        testing::eventually(
            [&] { return !fs::exists(control_socket()) && !fs::exists(dir / "service.sock"); }, 5s);
    }

    fs::path program() const { return dir / "ProgramFiles" / "TalvoVPN" / "vpn-service.exe"; }
    fs::path control_socket() const { return dir / "service.sock.control"; }

    // A value is the installer's own exit code, zero or not; an error means the run did not come
    // to an exit code, as when elevation is declined.
    Result<std::uint32_t> setup(std::string_view argument) {
        return run_elevated_setup(program(), argument,
                                  {.elevation = elevation.get(), .wait_limit = 30s});
    }

    // The service records an exchange just after answering it, so a count is awaited (bounded).
    std::size_t records_after(std::size_t expected) {
        // Kept outside the lambda so that the last count is returned even when the wait runs out,
        // and the caller's comparison can show it. An `expected` of 0 is met by the first reading.
        std::size_t seen = 0;
        testing::eventually(
            [&] {
                // Indexing a null answer gives an empty value of size 0, so an unreachable service
                // counts as having no records and the wait goes on while more are expected.
                seen = control(control_socket(), {{"op", "records"}})["records"].size();
                return seen >= expected;
            },
            5s);
        return seen;
    }

    // The fake runs as the same user as the test, hence the trusted uid. The exchange is itself
    // recorded by the service, so each successful call raises the count records_after() sees.
    Result<Reply> status() {
        ServicePipeConfig config;
        config.socket_path = dir / "service.sock";
        config.trusted_uid = ::geteuid();
        return ServicePipeClient(config).exchange_service_message(Command::Status{});
    }

    // Declared before the environment members because their initialisers build paths from it; it
    // is also destroyed after them.
    TempDir dir;
    ScopedEnv socket_env_;
    ScopedEnv log_env_;
    ScopedEnv code_env_;
    std::unique_ptr<Elevation> elevation = make_elevation(ElevationMode::direct);
};

TEST_F(ElevatedSetupEndToEnd, InstallStartsTheServiceAndRepairStartsItAfresh) {
    auto installed = setup("--install");
    ASSERT_TRUE(installed.has_value()) << installed.error();
    EXPECT_EQ(installed.value(), 0u);
    ASSERT_TRUE(status().has_value());
    // The single record is the status exchange just above.
    EXPECT_EQ(records_after(1), 1u);

    auto repaired = setup("--repair");
    ASSERT_TRUE(repaired.has_value()) << repaired.error();
    EXPECT_EQ(repaired.value(), 0u);
    // A fresh service has seen no exchange yet.
    EXPECT_EQ(records_after(0), 0u);
    // Asked after the count, since this exchange would add a record. A count going from 1 to 0 is
    // what shows that repair replaced the running service.
    EXPECT_TRUE(status().has_value());
    EXPECT_EQ(read_file(dir / "installer.log"), "--install\n--repair\n");
}

TEST_F(ElevatedSetupEndToEnd, AFailingInstallerAnswersItsCodeAndStartsNothing) {
    ScopedEnv failing("FAKE_INSTALLER_EXIT_CODE", "3");
    auto result = setup("--install");
    ASSERT_TRUE(result.has_value()) << result.error();
    // A failing installer still counts as a completed run: its code 3 arrives as a value, not as
    // an error.
    EXPECT_EQ(result.value(), 3u);
    EXPECT_EQ(status().error(), codes::service_unavailable);

    // The temporary Elevation lives until the end of this full expression, so the raw pointer
    // stays valid for the whole call.
    auto declined = run_elevated_setup(program(), "--install",
                                       {.elevation = make_elevation(ElevationMode::deny).get()});
    EXPECT_EQ(declined.error(), codes::cancelled);
    // The log still holds one line: the declined run did not reach the installer.
    EXPECT_EQ(read_file(dir / "installer.log"), "--install\n");
}

}  // namespace
}  // namespace vpn
