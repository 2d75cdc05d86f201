/*
 * These tests check how the state of a service is reduced to one word: running, starting, stopped,
 * missing or unknown. Numeric states and error codes are mapped directly, while the manager runs
 * systemctl through a fake runner and maps the text it prints. Whatever cannot be read with
 * certainty must come out as unknown, so a caller is never told a guess.
 */
#include "platform/service_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_process.h"

namespace vpn {
namespace {

TEST(ServiceStateWord, EveryStatusAndErrorRow) {
    struct Row {
        std::optional<std::uint32_t> state;
        std::optional<std::uint32_t> error;
        std::string_view word;
    };
    // States 0 and 8 lie just outside the known range of 1 to 7. Of the errors listed, only 1060
    // means missing; the others say nothing about the service.
    const std::vector<Row> rows = {
        {4, std::nullopt, "running"},
        {2, std::nullopt, "starting"},
        {1, std::nullopt, "stopped"},
        {3, std::nullopt, "stopped"},
        {5, std::nullopt, "stopped"},
        {6, std::nullopt, "stopped"},
        {7, std::nullopt, "stopped"},
        {0, std::nullopt, "unknown"},
        {8, std::nullopt, "unknown"},
        {std::nullopt, std::nullopt, "unknown"},
        {std::nullopt, 1060, "missing"},
        {std::nullopt, 5, "unknown"},
        {std::nullopt, 1, "unknown"},
        // An error wins over whatever state was read before it.
        {4, 1060, "missing"},
        {4, 6, "unknown"},
    };
    for (const Row& row : rows) {
        // The 99 and 0 only fill gaps in the failure message and are not passed to the function.
        EXPECT_EQ(service_state_word({row.state, row.error}), row.word)
            << row.state.value_or(99) << "/" << row.error.value_or(0);
    }
}

TEST(ServiceManager, AsksSystemctlForTheUnitWithADeadlineAndNoShell) {
    testing::FakeProcessRunner runner;
    runner.script_exit("systemctl", 0, "ActiveState=active\nLoadState=loaded\n");
    auto manager = make_service_manager(runner);
    EXPECT_EQ(manager->query("TalvoVPN"), "running");
    const auto calls = runner.calls();
    ASSERT_EQ(calls.size(), 1u);
    const ProcessRequest& request = calls[0].request;
    // The arguments are compared one by one, so the unit name must reach systemctl as a single
    // argument that no shell splits or expands.
    EXPECT_EQ(request.argv, (std::vector<std::string>{"systemctl", "show", "TalvoVPN", "-p",
                                                      "ActiveState,LoadState"}));
    EXPECT_EQ(request.time_limit, service_query_limit);
}

TEST(ServiceManager, MapsTheUnitDescriptionToAWord) {
    // Order does not matter, but both properties must appear once and nothing else may. LoadState
    // can override ActiveState: an inactive unit is stopped when loaded and missing when
    // not-found.
    const std::vector<std::pair<std::string, std::string_view>> rows = {
        {"ActiveState=active\nLoadState=loaded\n", "running"},
        {"LoadState=loaded\nActiveState=reloading\n", "running"},
        {"ActiveState=activating\nLoadState=loaded\n", "starting"},
        {"ActiveState=deactivating\nLoadState=loaded\n", "stopped"},
        {"ActiveState=inactive\nLoadState=loaded\n", "stopped"},
        {"ActiveState=failed\nLoadState=loaded\n", "stopped"},
        {"ActiveState=inactive\nLoadState=masked\n", "stopped"},
        {"ActiveState=inactive\nLoadState=not-found\n", "missing"},
        {"ActiveState=maintenance\nLoadState=loaded\n", "unknown"},
        {"ActiveState=active\n", "unknown"},
        {"", "unknown"},
        {"ActiveState=active\nLoadState=loaded\nLoadState=not-found\n", "unknown"},
        {"ActiveState=active\nLoadState=loaded\nSubState=running\n", "unknown"},
        {"garbage\n", "unknown"},
    };
    for (const auto& [output, word] : rows) {
        EXPECT_EQ(service_state_word(read_unit_properties(output)), word) << output;
    }
}

TEST(ServiceManager, EveryFailureToAskIsUnknown) {
    ProcessResult killed;
    killed.ending = ProcessStatus::Ending::TimedOut;
    killed.signal = 9;
    // The output says active on purpose here and in the next two answers, so only the way the
    // process ended can make the result unknown.
    killed.standard_output.bytes = "ActiveState=active\nLoadState=loaded\n";
    ProcessResult cut;
    cut.exit_code = 0;
    // The text looks complete, but the flag beside it is set, and that alone must rule the answer
    // out.
    cut.standard_output = {"ActiveState=active\nLoadState=loaded\n", true};
    ProcessResult refused;
    refused.exit_code = 1;
    refused.standard_output.bytes = "ActiveState=active\nLoadState=loaded\n";
    const std::vector<Result<ProcessResult>> answers = {
        Result<ProcessResult>(process_codes::not_found), killed, cut, refused};
    for (const auto& answer : answers) {
        testing::FakeProcessRunner runner;
        runner.script("systemctl", answer);
        EXPECT_EQ(make_service_manager(runner)->query("TalvoVPN"), "unknown");
    }
}

}  // namespace
}  // namespace vpn
