/*
 * Judges what an end-to-end run leaves behind: journals, exported archives, uploaded reports, and
 * the requests recorded by the fakes and the proxy trap. For leaks, collect_secrets gathers what
 * the fakes saw, other functions turn files, zip entries and report bodies into labelled texts,
 * and find_secrets searches these for each secret. Since the secrets come from recorded traffic,
 * they must be collected after that traffic has happened. Checks add a line to a Problems list and
 * mostly carry on, so one run shows several faults; an empty list is a pass. Archives are read
 * with the zipinfo and unzip commands, which must be installed.
 */
#include "e2e/e2e_checks.h"

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <variant>

#include "base/clock.h"
#include "base/json_reader.h"
#include "base/url.h"
#include "deployment_config.h"
#include "journal/host_read_back.h"
#include "journal/record_rules.h"
#include "platform/folders.h"

namespace vpn::testing::e2e {
namespace {

namespace fs = std::filesystem;

// Anything shorter would match by chance; every real secret here is far longer.
constexpr std::size_t shortest_secret = 8;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, so callers cannot tell it from an empty file.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Inside single quotes the shell treats only the quote itself as special. Each one closes the
// string, adds an escaped quote and opens it again, so it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Runs a shell command and keeps its standard output; false when it did not exit with 0.
bool run_capture(const std::string& command, std::string& output) {
    // Only standard output comes through the pipe, so each command decides with its own
    // redirection whether error text is dropped or captured.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return false;
    std::array<char, 65536> buffer{};
    // Appends by length, so zip entries with zero bytes arrive whole. The output is not cleared
    // first and keeps what was read even when the command fails.
    for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;)
        output.append(buffer.data(), got);
    // The result is a wait status, not an exit code: -1 means pclose failed, and a command killed
    // by a signal has no exit code at all. A tool that is not installed makes the shell exit with
    // 127, which also gives false.
    const int status = ::pclose(pipe);
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The views point into the text passed in, so the caller must keep that text alive while it uses
// them.
std::vector<std::string_view> lines_of(std::string_view text) {
    return split_journal_lines(text);
}

void add_secret(std::vector<Secret>& secrets, std::set<std::string>& seen, std::string kind,
                std::string text) {
    // Length comes first: an empty text would be found in every file. The set takes a copy and
    // compares by text alone, so a secret seen twice keeps the kind it was first given.
    if (text.size() < shortest_secret || !seen.insert(text).second)
        return;
    secrets.push_back({std::move(kind), std::move(text)});
}

// Removes one Traced wrapper, if there is one. The pointer is borrowed from the command, and the
// caller checks it for null before use.
const Command* inner_command(const Command& command) {
    if (const auto* traced = std::get_if<Command::Traced>(&command.variant))
        return traced->command.get();
    return &command;
}

// Reads every line of the journal files directly under `folder` strictly; returns the count of
// records.
std::size_t check_strict_lines(const fs::path& folder, const std::string& label,
                               std::vector<nlohmann::json>& records, Problems& problems) {
    std::size_t count = 0;
    std::error_code error;
    std::vector<fs::path> files;
    // Not recursive, so a pass over the logs folder does not count the runtime journal below it. A
    // folder that cannot be opened gives zero records and no exception; the caller decides whether
    // that is a problem.
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (entry.is_regular_file() && entry.path().extension() == ".jsonl")
            files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
        const std::string text = read_all(file);
        // Every record ends with a newline, so a file that ends without one holds a record that
        // was cut short.
        if (!text.empty() && text.back() != '\n')
            problems.push_back(label + " " + file.filename().string() + ": last line unfinished");
        std::size_t number = 0;
        for (std::string_view line : lines_of(text)) {
            // Counted before parsing, so that the number in a message is the line's 1-based place
            // in the file even after bad lines.
            ++number;
            auto value = read_json(line, codes::invalid_request);
            if (value.is_error() || !value.value().is_object()) {
                problems.push_back(
                    label + " " + file.filename().string() + ":" + std::to_string(number) +
                    " is not a strict JSON object: " + std::string(line.substr(0, 200)));
                // A bad line goes into neither the records nor the count; the first 200 bytes
                // quoted in the message are all that is kept of it.
                continue;
            }
            records.push_back(value.release_value());
            ++count;
        }
    }
    return count;
}

void check_read_back(const std::string& label, std::size_t written, bool available, bool truncated,
                     std::string_view jsonl, Problems& problems) {
    // Without a journal there is nothing to count, so this ends here. A truncated one goes on and
    // may add a count mismatch as well.
    if (!available) {
        problems.push_back(label + " journal does not read back");
        return;
    }
    if (truncated)
        problems.push_back(label + " journal read back truncated");
    std::size_t read = 0;
    for (std::string_view line : lines_of(jsonl)) {
        if (read_json(line, codes::invalid_request).is_error())
            problems.push_back(
                label + " read-back line is not strict JSON: " + std::string(line.substr(0, 200)));
        ++read;
    }
    // Compares the two ways of reading the same journal: 12 records parsed from the files and 11
    // lines from the reader means one was lost on the way back.
    if (read != written)
        problems.push_back(label + " journal: " + std::to_string(written) + " records written, " +
                           std::to_string(read) + " read back");
}

}  // namespace

// Gives one problem per line, and an empty string for an empty list.
std::string describe(const Problems& problems) {
    std::string text;
    for (const std::string& problem : problems)
        text += problem + "\n";
    return text;
}

std::vector<Secret> collect_secrets(const FakeOperatorApi& cloud, const FakeVpnService& service) {
    std::vector<Secret> secrets;
    // Shared by all sources below, so a token both issued and sent back in a header is searched
    // for once.
    std::set<std::string> seen;
    for (const auto& tokens : cloud.issued_tokens()) {
        add_secret(secrets, seen, "access token", tokens.access_token);
        add_secret(secrets, seen, "refresh token", tokens.refresh_token);
    }
    // The requests add what the list of issued tokens cannot: codes, verifiers, and any bearer
    // token the client sent that is not on that list.
    for (const RecordedRequest& request : cloud.requests()) {
        if (auto authorization = request.header("authorization")) {
            constexpr std::string_view bearer = "Bearer ";
            if (authorization->starts_with(bearer))
                add_secret(secrets, seen, "access token", authorization->substr(bearer.size()));
        }
        if (request.path != "/oidc/token")
            continue;
        for (const auto& [name, value] : parse_form_pairs(request.body)) {
            if (name == "code")
                add_secret(secrets, seen, "authorisation code", value);
            else if (name == "code_verifier")
                add_secret(secrets, seen, "PKCE verifier", value);
            else if (name == "refresh_token")
                add_secret(secrets, seen, "refresh token", value);
        }
    }
    for (const FakeExchange& exchange : service.exchanges()) {
        if (!exchange.command)
            continue;
        const Command* command = inner_command(*exchange.command);
        // The key is taken from the parsed command, and only start has one. The null test covers a
        // wrapper without a command.
        if (const auto* start = command ? std::get_if<Command::Start>(&command->variant) : nullptr)
            add_secret(secrets, seen, "private key",
                       std::string(start->private_key.begin(), start->private_key.end()));
    }
    // Usually a repeat of a key found above, which the set drops. If no key ever arrived the text
    // is empty and the length rule drops it.
    const SecureString last = service.last_private_key();
    add_secret(secrets, seen, "private key", std::string(last.begin(), last.end()));
    return secrets;
}

// The message names the kind of secret and the place but never the secret, so a failing test does
// not print it. The match is on plain bytes, which is why archives are unpacked into texts before
// they come here.
Problems find_secrets(const std::vector<ScannedText>& texts, const std::vector<Secret>& secrets) {
    Problems found;
    for (const ScannedText& text : texts) {
        for (const Secret& secret : secrets) {
            if (text.text.find(secret.text) != std::string::npos)
                found.push_back(secret.kind + " in " + text.where);
        }
    }
    return found;
}

std::vector<ScannedText> files_under(const fs::path& folder, const std::string& label) {
    std::vector<ScannedText> texts;
    std::error_code error;
    // Stepped by hand because a range-based for would throw if moving on fails, for example when a
    // folder vanishes during the walk. On such an error the walk ends and the texts read so far
    // are returned.
    for (auto it = fs::recursive_directory_iterator(folder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_regular_file(error))
            texts.push_back(
                {label + " " + fs::relative(it->path(), folder).string(), read_all(it->path())});
    }
    return texts;
}

std::vector<ScannedText> zip_entries(const fs::path& zip, Problems& problems) {
    std::vector<ScannedText> texts;
    std::string listing;
    if (!run_capture("zipinfo -1 " + shell_quoted(zip.string()) + " 2>/dev/null", listing)) {
        problems.push_back("cannot list " + zip.string());
        return texts;
    }
    std::istringstream names(listing);
    // With -1, zipinfo prints bare entry names, one to a line.
    for (std::string name; std::getline(names, name);) {
        if (name.empty())
            continue;
        std::string content;
        // With -p, unzip writes only the entry's content to standard output, so nothing of its own
        // mixes with the text to be searched.
        if (!run_capture("unzip -p " + shell_quoted(zip.string()) + " " + shell_quoted(name) +
                             " 2>/dev/null",
                         content)) {
            // The entry is reported, not silently passed over, since an unread entry cannot be
            // shown to be free of secrets. The others are still read.
            problems.push_back("cannot read entry " + name + " of " + zip.string());
            continue;
        }
        texts.push_back({"zip " + name, std::move(content)});
    }
    return texts;
}

std::vector<ScannedText> report_payloads(const FakeOperatorApi& cloud) {
    std::vector<ScannedText> texts;
    for (const RecordedRequest& request : cloud.requests()) {
        // The number comes from the reports found so far, not from all requests: the first
        // matching POST is "report 1" even if twenty other requests came before it.
        if (request.method == "POST" && request.path == "/client/diagnostics")
            texts.push_back({"report " + std::to_string(texts.size() + 1), request.body});
    }
    return texts;
}

Problems check_journals(const fs::path& logs, JournalRecords* records) {
    Problems problems;
    JournalRecords read;
    const fs::path runtime = logs / "runtime";
    const std::size_t runtime_written =
        check_strict_lines(runtime, "runtime", read.runtime, problems);
    const std::size_t host_written = check_strict_lines(logs, "host", read.host, problems);
    // Incident files copy runtime records; they are read strictly but not read back.
    std::vector<nlohmann::json> incidents;
    (void)check_strict_lines(runtime / "incidents", "incident", incidents, problems);
    // An empty journal must fail here, since 0 records written and 0 read back would agree.
    if (runtime_written == 0)
        problems.push_back("no runtime journal records under " + runtime.string());
    if (host_written == 0)
        problems.push_back("no host journal records under " + logs.string());

    const std::uint64_t now = system_wall_clock().unix_millis();
    const LogSource runtime_back = read_journal_directory(runtime, now);
    check_read_back("runtime", runtime_written, runtime_back.available, runtime_back.truncated,
                    runtime_back.jsonl, problems);
    // The host journal sits in <app data>/logs; the reader is handed that app data folder.
    const Snapshot host_back = collect_host_journal_records(
        [root = logs.parent_path()]() -> Result<fs::path> { return root; });
    check_read_back("host", host_written, host_back.available, host_back.truncated, host_back.jsonl,
                    problems);

    // A later run writes this event about an earlier one, so a run that ended badly shows up here
    // even if its own lines are all well formed.
    for (const nlohmann::json& record : read.runtime) {
        if (record.value("event", "") == "previousRunIncomplete")
            problems.push_back("an earlier run was reported incomplete: " + record.dump());
    }
    // Done last, because the loop above still reads these records and the move empties them. The
    // caller gets them even when there are problems, and may pass null if it does not want them.
    if (records != nullptr)
        *records = std::move(read);
    return problems;
}

Problems check_private_key_only_in_start(const FakeVpnService& service) {
    Problems problems;
    const SecureString key = service.last_private_key();
    // An empty or very short key would match almost any body, so the search stops here with a
    // problem of its own.
    if (key.size() < shortest_secret) {
        problems.push_back("the service never received a private key (are secrets kept?)");
        return problems;
    }
    const std::string text(key.begin(), key.end());
    std::size_t starts = 0;
    for (const FakeExchange& exchange : service.exchanges()) {
        // Only the last key received is looked for. A start request may hold it, any other request
        // may not.
        const bool holds = exchange.request_body.find(text) != std::string::npos;
        if (holds && exchange.operation == "start")
            ++starts;
        else if (holds)
            problems.push_back("private key in a " +
                               (exchange.operation.empty() ? "refused" : exchange.operation) +
                               " request (exchange " + std::to_string(exchange.id) + ")");
        // Replies are checked for every operation, start included: the key goes to the service and
        // must not come back.
        if (exchange.reply_body.find(text) != std::string::npos)
            problems.push_back("private key in the reply of exchange " +
                               std::to_string(exchange.id));
    }
    // Also proves the search itself: if the key were not found even in its own start request, its
    // absence elsewhere would mean nothing.
    if (starts == 0)
        problems.push_back("no start command carried the private key");
    return problems;
}

Problems check_request_names(const FakeOperatorApi& cloud) {
    static const std::set<std::string> names = {"api.test", "id.test", "updates.test", "web.test"};
    Problems problems;
    const auto requests = cloud.requests();
    // With no requests the loop below would find nothing wrong, so silence has to count as a
    // problem.
    if (requests.empty())
        problems.push_back("no request reached the cloud");
    for (const RecordedRequest& request : requests) {
        if (!names.contains(request.host))
            problems.push_back(request.method + " " + request.path + " came with host \"" +
                               request.host + "\"");
    }
    return problems;
}

std::vector<std::string> proxy_trap_environment(const PlainTrap& trap) {
    const std::string address = "http://127.0.0.1:" + std::to_string(trap.port());
    std::vector<std::string> variables;
    // Both spellings are set because programs differ in which one they read.
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        variables.push_back(std::string(name) + "=" + address);
    return variables;
}

std::vector<std::string> profile_folders_present() {
    std::vector<std::string> present;
    auto profile = system_known_folders().path(KnownFolder::Profile);
    if (profile.is_error() || profile.value().empty())
        return present;
    for (const char* folder : {".claude/skills/talvovpn", ".agents/skills/talvovpn"}) {
        std::error_code error;
        // symlink_status does not follow links, so a dangling link still counts as present. So
        // does a path that cannot be examined: only a definite "not found" leaves it out.
        if (fs::symlink_status(fs::path(profile.value()) / folder, error).type() !=
            fs::file_type::not_found)
            present.emplace_back(folder);
    }
    return present;
}

Problems check_proxy_trap(const PlainTrap& trap) {
    std::string_view host = deployment::api_base;
    host.remove_prefix(host.find("://") + 3);
    const std::string page_configuration = "CONNECT " + std::string(host) + ":443 HTTP/1.1";
    Problems problems;
    for (const std::string& line : trap.request_lines()) {
        // An HTTPS client opens a tunnel through a proxy with a CONNECT line. The one for the API
        // host is allowed but not required; any other line is a problem.
        if (line != page_configuration)
            problems.push_back("through the proxy: \"" + line + "\"");
    }
    return problems;
}

const std::vector<std::string>& export_entry_names() {
    // Built on first use and kept until the program ends, so the returned reference stays valid.
    static const std::vector<std::string> names = {"interfaces.json",
                                                   "environment.json",
                                                   "modules.json",
                                                   "helper.jsonl",
                                                   "client.jsonl",
                                                   "status.json",
                                                   "configuration-summary.json",
                                                   "timeline.jsonl",
                                                   "manifest.json",
                                                   "report.json",
                                                   "summary.txt"};
    return names;
}

Problems check_export_archive(const fs::path& zip) {
    Problems problems;
    std::string output;
    // With -t, unzip checks each entry's data against its checksum, and -qq leaves only
    // complaints. Error output is joined in so that the message can quote it. The listing is tried
    // even after a failure.
    if (!run_capture("unzip -tqq " + shell_quoted(zip.string()) + " 2>&1", output))
        problems.push_back("unzip -t refuses " + zip.string() + ": " + output);
    std::string listing;
    if (!run_capture("zipinfo -1 " + shell_quoted(zip.string()) + " 2>/dev/null", listing)) {
        problems.push_back("cannot list " + zip.string());
        return problems;
    }
    // Only presence matters: order and repeats are lost in the set, and extra entries are not
    // reported.
    std::set<std::string> present;
    std::istringstream names(listing);
    for (std::string name; std::getline(names, name);)
        present.insert(name);
    for (const std::string& name : export_entry_names()) {
        if (!present.contains(name))
            problems.push_back("the export lacks " + name);
    }
    return problems;
}

}  // namespace vpn::testing::e2e
