#pragma once

// Checks run over everything an end-to-end run left behind: the journals, the saved export, the
// reports the cloud received, the client's output and the fakes' records. Each check answers a
// list of problems, empty when all is well, so a test prints every problem at once.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_operator_api.h"
#include "support/fake_vpn_service.h"

namespace vpn::testing::e2e {

using Problems = std::vector<std::string>;

// One problem a line, for a test's failure message.
std::string describe(const Problems& problems);

// A text to scan and where it came from ("journal logs/runtime/run-1.jsonl", "zip status.json").
struct ScannedText {
    std::string where;
    std::string text;
};

// A value that must never leave its exchange, named by kind ("access token", "private key").
struct Secret {
    std::string kind;
    std::string text;
};

// The secrets the fakes handed out or received: every access and refresh token issued, the
// bearer tokens presented, the authorisation codes and PKCE verifiers of the token requests,
// and every private key the service received in a start (the service must keep secrets).
std::vector<Secret> collect_secrets(const FakeOperatorApi& cloud, const FakeVpnService& service);

// Every place a secret appears in the texts, as "<kind> in <where>".
Problems find_secrets(const std::vector<ScannedText>& texts, const std::vector<Secret>& secrets);

// Every regular file under `folder`, recursively, named by its path below `folder`.
std::vector<ScannedText> files_under(const std::filesystem::path& folder, const std::string& label);
// Every entry of a ZIP archive as `unzip` reads it; a problem when it cannot be read.
std::vector<ScannedText> zip_entries(const std::filesystem::path& zip, Problems& problems);
// The bodies of the failure reports the cloud accepted.
std::vector<ScannedText> report_payloads(const FakeOperatorApi& cloud);

// The journals under `logs` (the client's logs folder: host journal files at the top, the
// runtime journal in runtime/, its incidents in runtime/incidents/): every line strict JSON, both
// journals read back through the journal readers record for record, and no earlier run reported
// as incomplete.
struct JournalRecords {
    std::vector<nlohmann::json> runtime;
    std::vector<nlohmann::json> host;
};
Problems check_journals(const std::filesystem::path& logs, JournalRecords* records = nullptr);

// The private key reached the service only inside start commands, and at least one start
// carried it.
Problems check_private_key_only_in_start(const FakeVpnService& service);

// Every request the cloud saw carried one of its test names as its host.
Problems check_request_names(const FakeOperatorApi& cloud);

// The proxy variables ("NAME=value") a client is started with so that any request through a
// proxy reaches `trap`.
std::vector<std::string> proxy_trap_environment(const PlainTrap& trap);
// What reached the trap: nothing but the pages' analytics configuration, which they fetch from
// the build's own API host (the development overrides do not reach the page) and which fails
// here, since the trap answers nothing.
Problems check_proxy_trap(const PlainTrap& trap);

// Which of the client's own folders exist in the Profile folder (the password database's home,
// which no variable moves): a run must leave this unchanged, since it would write into the real
// home of whoever runs the tests.
std::vector<std::string> profile_folders_present();

// Entries an export must hold.
const std::vector<std::string>& export_entry_names();
// `unzip -t` accepts the archive and it holds every entry of export_entry_names().
Problems check_export_archive(const std::filesystem::path& zip);

}  // namespace vpn::testing::e2e
