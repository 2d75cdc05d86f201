// The process entry: mode choice, journal start, the uninstall clean-up and the start-up exits.
#include <gtest/gtest.h>

#include "shell/app_config.h"
#include "shell/entry.h"
#include "webview/fake/fake_backend.h"

namespace vpn::shell {
namespace {

using Args = std::vector<std::string>;

// The option counts only as the single argument after the program name. Another argument on either
// side, a trailing space, other letter case or the option in the program's own place all give the
// tray application, so a near miss never starts a removal.
TEST(ChooseMode, OnlyTheSoleExactOptionCleansUp) {
    const std::vector<std::pair<Args, StartMode>> cases = {
        {{"vpn-desktop", "--cleanup-for-uninstall"}, StartMode::UninstallCleanUp},
        {{"vpn-desktop"}, StartMode::TrayApplication},
        {{"vpn-desktop", "--background", "--cleanup-for-uninstall"}, StartMode::TrayApplication},
        {{"vpn-desktop", "--cleanup-for-uninstall", "--background"}, StartMode::TrayApplication},
        {{"vpn-desktop", "--cleanup-for-uninstall "}, StartMode::TrayApplication},
        {{"vpn-desktop", "--CLEANUP-FOR-UNINSTALL"}, StartMode::TrayApplication},
        {{"--cleanup-for-uninstall"}, StartMode::TrayApplication},
    };
    // args.back() labels a failure, so each row needs at least one argument.
    for (const auto& [args, mode] : cases)
        EXPECT_EQ(choose_mode(args), mode) << args.back();
}

TEST(StartProcessJournal, NeedsThePerUserFolderAndALogsFolder) {
    struct Case {
        bool folder;
        std::optional<std::filesystem::path> logs;
        std::optional<std::filesystem::path> started;
    };
    // Each of the last two rows takes away one of the two requirements. In the first, "runtime" is
    // appended to the logs folder: /data/TalvoVPN/logs gives /data/TalvoVPN/logs/runtime.
    const std::vector<Case> cases = {
        {true, "/data/TalvoVPN/logs", "/data/TalvoVPN/logs/runtime"},
        {false, "/data/TalvoVPN/logs", std::nullopt},
        {true, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Declared inside the loop, so a folder started by an earlier row cannot make a later one
        // pass.
        std::optional<std::filesystem::path> started;
        JournalStart journal;
        // The return type is spelled out because one branch returns an error code and the other a
        // path.
        journal.resolve_app_data_dir = [&]() -> Result<std::filesystem::path> {
            if (!c.folder)
                return vpn::codes::permission_denied;
            return std::filesystem::path("/data/TalvoVPN");
        };
        journal.logs_folder = [&] { return c.logs; };
        journal.start = [&](const std::filesystem::path& folder) { started = folder; };
        // The return value and the recorded call are checked separately: a false result must also
        // mean that start was not called.
        EXPECT_EQ(start_process_journal(journal), c.started.has_value());
        EXPECT_EQ(started, c.started);
    }
}

// The clean-up mode with every step recorded.
class CleanUp : public ::testing::Test {
protected:
    // Each step appends one entry to the shared log, so comparing the whole list catches a missing
    // step, an extra one and a wrong order. The lambdas capture this and read the settings below
    // when they run, so a test can change them after construction.
    CleanUp() {
        steps_.clean_up_for_uninstall = [this] {
            log_.push_back("clean-up");
            return clean_up_code_;
        };
        steps_.resolve_agent_paths = [this]() -> std::optional<AgentPaths> {
            log_.push_back("paths");
            if (!profile_readable_)
                return std::nullopt;
            return AgentPaths{"/home/u", "/opt/talvovpn/talvo.exe"};
        };
        steps_.remove_skill = [this](const AgentPaths& paths,
                                     std::string_view target) -> Result<void> {
            log_.push_back("skill " + std::string(target) + " " + paths.profile.string());
            if (target == refusing_target_)
                return ErrorCode{"skill_conflict"};
            return ok();
        };
        // Fails in each test that reaches it, which lets the tests show that the receipt is still
        // deleted afterwards.
        steps_.remove_path_entry = [this](const AgentPaths& paths) -> Result<void> {
            log_.push_back("path " + paths.cli_path);
            return ErrorCode{"cli_conflict"};
        };
        steps_.delete_receipt = [this](const AgentPaths&) -> Result<void> {
            log_.push_back("receipt");
            return ok();
        };
        // The entry joins event and stage, as in "processStopped/cleanExit"; the optional number
        // is dropped.
        process_.record_runtime_event = [this](std::string_view event, std::string_view stage,
                                               std::optional<std::int64_t>) {
            log_.push_back(std::string(event) + "/" + std::string(stage));
        };
        process_.flush_runtime_journal = [this] { log_.push_back("flush"); };
    }

    CleanUpSteps steps_;
    ProcessServices process_;
    std::vector<std::string> log_;
    // Returned by the host clean-up; zero lets the agent steps follow.
    int clean_up_code_ = 0;
    // When false, the paths step gives nothing, as if the profile could not be found.
    bool profile_readable_ = true;
    // The target whose skill removal answers with a conflict.
    std::string refusing_target_;
};

// The host's code 3 becomes the result of the mode, and the paths are not even asked for. The stop
// is still recorded and flushed.
TEST_F(CleanUp, AFailedHostCleanUpLeavesTheAgentIntegrationsAlone) {
    clean_up_code_ = 3;
    EXPECT_EQ(run_clean_up_mode(steps_, process_), 3);
    EXPECT_EQ(log_, (std::vector<std::string>{"clean-up", "processStopped/cleanExit", "flush"}));
}

// The codex skill and the path entry both fail here, yet the claude skill and the receipt are
// still handled and the result stays 0: failures in the agent steps do not change the exit code.
TEST_F(CleanUp, EveryRemovalStepRunsWhateverTheOthersGave) {
    refusing_target_ = "codex";
    EXPECT_EQ(run_clean_up_mode(steps_, process_), 0);
    EXPECT_EQ(log_,
              (std::vector<std::string>{"clean-up", "paths", "skill codex /home/u",
                                        "skill claude /home/u", "path /opt/talvovpn/talvo.exe",
                                        "receipt", "processStopped/cleanExit", "flush"}));
}

// Missing paths skip the skills, the path entry and the receipt, but this is not a failure: the
// code is still 0.
TEST_F(CleanUp, WithoutAProfileNothingOfTheAgentsIsTouched) {
    profile_readable_ = false;
    EXPECT_EQ(run_clean_up_mode(steps_, process_), 0);
    EXPECT_EQ(log_,
              (std::vector<std::string>{"clean-up", "paths", "processStopped/cleanExit", "flush"}));
}

// The tray application's start-up exits before any loop runs.
class StartUp : public ::testing::Test {
protected:
    StartUp() {
        wiring_.journal.resolve_app_data_dir = [] {
            return Result<std::filesystem::path>(std::filesystem::path("/data"));
        };
        // Without a logs folder the journal does not start, so these tests write nothing to disk.
        wiring_.journal.logs_folder = [] { return std::optional<std::filesystem::path>(); };
        wiring_.journal.start = [](const std::filesystem::path&) {};
        wiring_.services = std::make_shared<Services>();
        wiring_.process = std::make_shared<ProcessServices>();
        wiring_.process->record_runtime_event = [this](std::string_view event, std::string_view,
                                                       std::optional<std::int64_t>) {
            log_.push_back(std::string(event));
        };
        wiring_.process->flush_runtime_journal = [this] { log_.push_back("flush"); };
        wiring_.working_folder = [] { return std::string("/"); };
        // The entry holds the number of arguments, which shows that the whole command line is
        // handed on. An empty claim stands for a launch that another instance took over; the
        // primary case returns an error on purpose, and start-up is expected to carry on to the
        // configuration all the same.
        wiring_.claim_instance = [this](const Args& args,
                                        const std::string&) -> Result<webview::InstanceClaim> {
            log_.push_back("claim " + std::to_string(args.size()));
            if (!primary_)
                return webview::InstanceClaim{};
            return ErrorCode{"single instance guard failed"};
        };
        wiring_.build_config = [this]() -> Result<webview::AppConfig> {
            log_.push_back("config");
            return config_;
        };
        // Fails whenever it is reached, so no test here enters an event loop.
        wiring_.build_runtime = [this](webview::AppConfig, webview::Handlers,
                                       std::unique_ptr<webview::InstanceGuard>)
            -> Result<std::unique_ptr<webview::Runtime>> {
            log_.push_back("runtime");
            return ErrorCode{"no display"};
        };
    }

    DesktopWiring wiring_;
    std::vector<std::string> log_;
    // False makes the claim come back empty.
    bool primary_ = true;
    // Read when the configuration step runs; tests put an error here to make that step fail.
    Result<webview::AppConfig> config_ = webview::AppConfig{};
};

// No "config" entry: the second launch stops right after the claim, but still records its stop and
// flushes.
TEST_F(StartUp, AForwardedLaunchEndsCleanlyWithZero) {
    primary_ = false;
    EXPECT_EQ(run_desktop_app({"vpn-desktop", "com.talvovpn.desktop://open"}, wiring_), 0);
    EXPECT_EQ(log_, (std::vector<std::string>{"claim 2", "processStopped", "flush"}));
}

// An ordinary configuration error returns 101 with neither a recorded stop nor a flush, and the
// runtime is not built.
TEST_F(StartUp, AConfigurationThatCannotBeBuiltExitsWith101) {
    config_ = ErrorCode{"policy refused"};
    EXPECT_EQ(run_desktop_app({"vpn-desktop"}, wiring_), 101);
    EXPECT_EQ(log_, (std::vector<std::string>{"claim 1", "config"}));
}

// EXPECT_DEATH runs the statement in a child process and matches its error output, so the log in
// this process stays unchanged and cannot be checked here.
TEST_F(StartUp, NoConfigurationThreadOrNoFrameworkIsFatal) {
    EXPECT_DEATH(run_desktop_app({"vpn-desktop"}, wiring_),
                 "Талво VPN could not start: no display");
    // This particular error ends the process, where the "policy refused" error above returned 101.
    config_ = kConfigThreadFailed;
    EXPECT_DEATH(run_desktop_app({"vpn-desktop"}, wiring_), "configuration thread");
}

}  // namespace
}  // namespace vpn::shell
