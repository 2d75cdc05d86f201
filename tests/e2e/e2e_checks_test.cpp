// The after-run checks themselves: a secret planted where a run could leak it is found, and the
// journal check refuses what a sound journal never holds.
#include "e2e/e2e_checks.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace vpn::testing::e2e {
namespace {

namespace fs = std::filesystem;

// Missing parent folders are made first, and an existing file is truncated, so a second write to
// the same path replaces its text. The secret test relies on this to turn a clean journal into a
// leaking one.
void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(E2eChecks, SecretScanFindsAPlantedTokenWhereItIsAndNowhereElse) {
    FakeOperatorApi cloud;
    cloud.add_user(42, "demo");
    const auto tokens = cloud.issue_tokens(42);
    TempDir dir;
    FakeServiceSettings settings;
    settings.keep_secrets = true;
    FakeVpnService service(dir / "service.sock", settings);

    const auto secrets = collect_secrets(cloud, service);
    // One issue_tokens call gives an access and a refresh token. No request was made and the
    // service was not started, so no bearer token, code or private key adds to these two.
    ASSERT_EQ(secrets.size(), 2u);

    const fs::path logs = dir / "logs";
    write_text(logs / "runtime" / "run-1.jsonl", "{\"event\":\"processStarted\"}\n");
    write_text(logs / "vpnlog-1.jsonl", "{\"action\":\"signIn\"}\n");
    // A scan of harmless journals comes first, so the later hit can be put down to the planted
    // token.
    EXPECT_TRUE(find_secrets(files_under(logs, "journal"), secrets).empty());

    write_text(logs / "runtime" / "run-1.jsonl",
               "{\"event\":\"processStarted\"}\n{\"event\":\"signIn\",\"detail\":\"" +
                   tokens.refresh_token + "\"}\n");
    // Comparing the whole list also shows that the access token and the untouched vpnlog-1.jsonl
    // are not reported.
    EXPECT_EQ(find_secrets(files_under(logs, "journal"), secrets),
              Problems{"refresh token in journal runtime/run-1.jsonl"});
}

TEST(E2eChecks, JournalCheckRefusesWhatASoundJournalNeverHolds) {
    // `text` is the whole content of the one file a case writes; `expected` is a fragment of the
    // problem it must cause. Line numbers in problems count from 1: the bad host line follows a
    // valid one, so it is reported as :2.
    struct Case {
        const char* name;
        std::string file;  // below the logs folder
        std::string text;
        std::string expected;
    };
    const std::string run = "runtime/run-1700000000000.jsonl";
    const std::vector<Case> cases = {
        {"repeated key", run, "{\"event\":\"processStarted\",\"event\":\"x\"}\n",
         "is not a strict JSON object"},
        {"not an object", run, "[1]\n", "is not a strict JSON object"},
        {"unfinished line", run, "{\"event\":\"processStarted\"}", "last line unfinished"},
        {"earlier run incomplete", run, "{\"event\":\"previousRunIncomplete\"}\n",
         "reported incomplete"},
        {"empty runtime journal", run, "", "no runtime journal records"},
        {"bad incident line", "runtime/incidents/incident-1.jsonl", "{\"a\":1,}\n",
         "incident incident-1.jsonl:1 is not a strict JSON object"},
        {"bad host line", "vpnlog-1.jsonl", "{\"record\":{}}\n{\n",
         "host vpnlog-1.jsonl:2 is not a strict JSON object"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const fs::path logs = dir / "TalvoVPN" / "logs";
        fs::create_directories(logs / "runtime");
        write_text(logs / c.file, c.text);
        const Problems problems = check_journals(logs);
        // A fragment is searched for instead of comparing lists, because one case may raise
        // further problems: the host case, for one, leaves the runtime folder without a journal.
        EXPECT_NE(describe(problems).find(c.expected), std::string::npos) << c.name << ":\n"
                                                                          << describe(problems);
    }
}

}  // namespace
}  // namespace vpn::testing::e2e
