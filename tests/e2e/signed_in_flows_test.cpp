// One signed-in client through the agent tool, a diagnostics export, a failure report and the
// update check, then the checks over everything the run left: journals, the saved ZIP, the
// report, the client's output and the fakes' records.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/json_reader.h"
#include "desktop_harness.h"
#include "e2e/e2e_checks.h"
#include "host/update_check.h"
#include "platform/process.h"
#include "support/eventually.h"

namespace vpn::testing::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

std::string text_at(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

bool no_error(const Json& state) {
    const std::string error = text_at(state, "error");
    return error.empty() || error == "none";
}

// The agent tool's request through the running client's socket; its reply is parsed.
struct AgentReply {
    ProcessResult run;
    Json reply;
};

AgentReply agent(DesktopHarness& desktop, const std::string& command) {
    ProcessRequest request;
    request.argv = {AGENT_CLIENT_PATH, "--wait", "30", command};
    request.environment = desktop.client_environment();
    request.time_limit = 60s;
    AgentReply answer;
    auto run = system_process_runner().run(request);
    if (run.is_error()) {
        ADD_FAILURE() << "agent-client did not start: " << run.error();
        return answer;
    }
    answer.run = run.release_value();
    auto parsed = read_json(answer.run.standard_output.bytes, codes::invalid_response);
    if (parsed.has_value())
        answer.reply = parsed.release_value();
    return answer;
}

// Waits until `done` holds, checking every 200 ms, for at most `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return vpn::testing::eventually(done, limit, 200ms);
}

std::size_t reports(FakeOperatorApi& cloud) {
    return report_payloads(cloud).size();
}

TEST(SignedInFlows, AgentToolExportReportAndUpdateCheckLeaveNoSecretBehind) {
    const auto profile_before = profile_folders_present();
    PlainTrap proxy;
    DesktopOptions options;
    options.environment = proxy_trap_environment(proxy);
    DesktopHarness desktop(options);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_STEP(desktop.start());
    ASSERT_STEP(desktop.sign_in());

    // A failure the reporter counts, seen at its first pass (15 s after the start) or, when a
    // busy machine makes the sign-in outlast that pass, at the next one a minute later.
    desktop.service().update([](FakeServiceSettings& s) { s.error = "routingFailed"; });
    ASSERT_STEP(desktop.wait_state(
        "the service's error shown",
        [](const Json& state) { return text_at(state, "error") == "routingFailed"; }, 10s));
    ASSERT_TRUE(eventually([&] { return reports(desktop.cloud()) >= 1; },
                           std::chrono::duration_cast<std::chrono::milliseconds>(
                               started + 100s - std::chrono::steady_clock::now())))
        << "no failure report reached the cloud";
    {
        const auto sent = report_payloads(desktop.cloud());
        ASSERT_EQ(sent.size(), 1u);
        auto body = read_json(sent[0].text, codes::invalid_response);
        ASSERT_TRUE(body.has_value()) << sent[0].text;
        EXPECT_EQ(text_at(body.value(), "reason"), "failure") << sent[0].text;
    }
    // The state keeps the error until the next operation; the agent tool's are next.
    desktop.service().update([](FakeServiceSettings& s) { s.error.reset(); });

    // The agent tool: status, then disconnect (the onboarding may have connected by itself),
    // connect and disconnect through the client's agent socket.
    {
        const AgentReply status = agent(desktop, "status");
        EXPECT_TRUE(status.run.exited_with(0))
            << status.run.standard_output.bytes << status.run.standard_error.bytes;
        EXPECT_EQ(status.reply.value("ok", false), true) << status.reply.dump();
        EXPECT_TRUE(status.reply.contains("state")) << status.reply.dump();

        const auto phase_is = [&](const char* step, const std::string& phase) {
            return desktop.wait_state(
                step, [phase](const Json& state) { return text_at(state, "phase") == phase; });
        };
        for (const char* command : {"disconnect", "connect", "disconnect"}) {
            const std::size_t exchanges_before = desktop.service().exchanges().size();
            const AgentReply reply = agent(desktop, command);
            EXPECT_TRUE(reply.run.exited_with(0))
                << command << ": " << reply.run.standard_output.bytes
                << reply.run.standard_error.bytes;
            const bool connecting = std::string(command) == "connect";
            ASSERT_STEP(phase_is(command, connecting ? "connected" : "disconnected"));
            if (!connecting)
                continue;
            bool started_tunnel = false;
            const auto exchanges = desktop.service().exchanges();
            for (std::size_t i = exchanges_before; i < exchanges.size(); ++i)
                started_tunnel = started_tunnel || exchanges[i].operation == "start";
            EXPECT_TRUE(started_tunnel) << "the service received no start";
        }
    }

    // A diagnostics export saved where the save dialog is told to.
    const fs::path zip = desktop.root() / "export" / "diagnostics.zip";
    fs::create_directories(zip.parent_path());
    {
        DesktopDriver& driver = desktop.driver();
        ASSERT_STEP(driver.open_surface("open settings", "main", "settings"));
        ASSERT_STEP(driver.press("the support tab", "settings", "[data-tab=\"support\"]"));
        Json armed;
        ASSERT_STEP(driver.ask("arm the save dialog",
                               Json{{"op", "answerSave"}, {"path", zip.string()}}, armed));
        ASSERT_STEP(
            driver.press("save diagnostics", "settings", "[data-action=\"support-save-logs\"]"));
        ASSERT_STEP(driver.wait_for(
            "the export saved", "settings",
            "return !!document.querySelector('.result.saved, .result.partial');", 60s));
        const Problems archive = check_export_archive(zip);
        EXPECT_TRUE(archive.empty()) << describe(archive);
    }

    // The update check: the manifest path answered 404, so no update and no error.
    EXPECT_TRUE(eventually(
        [&] { return desktop.cloud().count(std::string(update_manifest_path)) >= 1; }, 20s))
        << "the client never asked for the update manifest";
    {
        Json state;
        ASSERT_STEP(desktop.state(state));
        EXPECT_TRUE(!state.contains("availableUpdate") || state["availableUpdate"].is_null())
            << state.dump();
        EXPECT_TRUE(no_error(state)) << state.dump();
    }

    ASSERT_STEP(desktop.quit());
    EXPECT_TRUE(desktop.client().status() && desktop.client().status()->exited_with(0));

    // What the run left behind.
    JournalRecords records;
    const Problems journals = check_journals(desktop.logs_folder(), &records);
    EXPECT_TRUE(journals.empty()) << describe(journals);

    const Problems key = check_private_key_only_in_start(desktop.service());
    EXPECT_TRUE(key.empty()) << describe(key);

    const auto secrets = collect_secrets(desktop.cloud(), desktop.service());
    std::vector<ScannedText> texts = files_under(desktop.logs_folder(), "journal");
    Problems unreadable;
    for (ScannedText& entry : zip_entries(zip, unreadable))
        texts.push_back(std::move(entry));
    EXPECT_TRUE(unreadable.empty()) << describe(unreadable);
    for (ScannedText& report : report_payloads(desktop.cloud()))
        texts.push_back(std::move(report));
    texts.push_back({"client output", desktop.client().output()});
    const Problems leaks = find_secrets(texts, secrets);
    EXPECT_TRUE(leaks.empty()) << describe(leaks);

    // The scan would have caught a leak: one secret planted in a real journal line.
    std::vector<ScannedText> planted = files_under(desktop.logs_folder(), "journal");
    ASSERT_FALSE(planted.empty());
    ASSERT_FALSE(secrets.empty());
    planted.front().text.insert(planted.front().text.find('}'),
                                ",\"note\":\"" + secrets.front().text + "\"");
    EXPECT_EQ(find_secrets(planted, secrets),
              Problems{secrets.front().kind + " in " + planted.front().where});

    const Problems names = check_request_names(desktop.cloud());
    EXPECT_TRUE(names.empty()) << describe(names);
    const Problems proxied = check_proxy_trap(proxy);
    EXPECT_TRUE(proxied.empty()) << describe(proxied);
    EXPECT_EQ(profile_folders_present(), profile_before);
}

}  // namespace
}  // namespace vpn::testing::e2e
