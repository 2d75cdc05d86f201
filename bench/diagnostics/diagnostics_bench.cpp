// Time to write a full-budget diagnostics archive and to run a whole export, each beside a floor
// measured in the same run: writing, flushing and moving the same number of bytes as one plain
// file. Both should cost little more than their bytes do.
//
// The journals are a busy week's (support/export_journals.h): the host journal's envelopes need
// rewriting, the runtime journal's records are already in the archive's form. The whole export
// reads them from disk, pages through the service's journal and takes the host's snapshot, all
// in-process; the operating-system collectors are left out, since they time the system's tools.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/json_writer.h"
#include "bench_figures.h"
#include "diagnostics/diagnostics_export.h"
#include "support/export_journals.h"
#include "webview/fake/fake_backend.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vpn::diagnostics::CollectedSources;

constexpr int archive_rounds = 20;
constexpr int export_rounds = 10;
constexpr std::size_t page_bytes = 8'000;
const vpn::Uuid page_token = vpn::Uuid::parse("6f1c2a9e-3b1d-4c5e-9f00-112233445566").value();

fs::path make_temp_folder() {
    std::string pattern = (fs::temp_directory_path() / "diagnostics-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        std::abort();
    return pattern;
}

// The service's side of the paging: whole lines, at most a page's worth each time.
vpn::Result<vpn::Reply> serve(const std::string& journal, const vpn::Command& command) {
    vpn::Reply reply;
    reply.phase = "connected";
    reply.connected = true;
    reply.version = "0.2.35";
    if (const auto* page = std::get_if<vpn::Command::DiagnosticsPage>(&command.variant)) {
        const std::size_t offset = std::min<std::size_t>(page->offset, journal.size());
        std::size_t end = journal.size();
        if (end - offset > page_bytes)
            end = journal.rfind('\n', offset + page_bytes - 1) + 1;
        std::optional<std::uint64_t> next;
        if (end < journal.size())
            next = end;
        reply.diagnostic_page = vpn::Page{
            vpn::Snapshot{true, false, journal.substr(offset, end - offset)}, page_token, next};
    }
    return reply;
}

json host_snapshot() {
    return {{"state",
             {{"phase", "connected"},
              {"setupComplete", true},
              {"desiredConnected", true},
              {"autoConnect", false},
              {"username", "alice@example.com"}}}};
}

vpn::diagnostics::CollectionOptions journals_only(const fs::path& logs) {
    vpn::diagnostics::CollectionOptions options;
    options.sources.clear();
    options.logs_folder = [logs] { return std::optional<fs::path>(logs); };
    return options;
}

// A collector's file of about `bytes`, pretty-printed as the collectors store theirs.
std::string collector_file(std::size_t bytes) {
    json rows = json::array();
    const std::size_t row_bytes =
        vpn::write_json_pretty(json::array({{{"dst", "172.16.0.0/32"}, {"dev", "eth0"}}})).size();
    for (std::size_t i = 0; i * row_bytes < bytes; ++i)
        rows.push_back({{"dst", "172.16." + std::to_string(i / 256 % 256) + "." +
                                    std::to_string(i % 256) + "/32"},
                        {"dev", "eth0"}});
    return vpn::write_json_pretty(rows);
}

// What an export collects from the journals, with collector files filling the entry budget up to
// what the timeline takes at most.
CollectedSources full_bundle(const fs::path& logs, const std::string& service_journal) {
    CollectedSources s = vpn::diagnostics::collect_diagnostic_sources(journals_only(logs));
    vpn::diagnostics::complete_bundle(
        s, host_snapshot(), {{"available", true}, {"truncated", false}, {"jsonl", service_journal}},
        {{"available", true}, {"connected", true}, {"phase", "connected"}},
        vpn::system_wall_clock().unix_millis());
    std::size_t used = 0;
    for (const auto& entry : s.entries)
        used += entry.bytes.size();
    std::size_t left = vpn::diagnostics::archive_entry_budget - used -
                       vpn::diagnostics::archive_timeline_cap - 10'000;
    for (const char* name : {"routes", "modules", "network-extensions"}) {
        if (left < 10'000)
            break;
        std::string file = collector_file(std::min<std::size_t>(left, 1'900'000));
        left -= std::min(left, file.size());
        s.entries.push_back({std::string(name) + ".json", std::move(file)});
        s.collection[name] = {{"status", "collected"}, {"exitCode", 0}};
    }
    return s;
}

bool write_plain(const fs::path& folder, const std::string& data) {
    const fs::path temporary = folder / ".plain-tmp";
    int fd = ::open(temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool written = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) &&
                   ::fsync(fd) == 0;
    written = ::close(fd) == 0 && written;
    return written && ::rename(temporary.c_str(), (folder / "plain.bin").c_str()) == 0;
}

double median(std::vector<double> micros) {
    std::sort(micros.begin(), micros.end());
    return micros[micros.size() / 2];
}

// Rounds of the work and of the floor taken in turn, so that both see the same machine.
// `prepare` runs before each round of the work, untimed.
template <typename Prepare, typename Work>
void compare(const char* name, int rounds, Prepare&& prepare, Work&& work, const fs::path& folder,
             const fs::path& written) {
    std::vector<double> work_micros;
    std::vector<double> floor_micros;
    for (int i = 0; i < rounds; ++i) {
        prepare();
        work_micros.push_back(vpn::bench::measure(1, work).front());
        const std::string data(fs::file_size(written), 'z');
        floor_micros.push_back(
            vpn::bench::measure(1, [&] { return write_plain(folder, data); }).front());
    }
    std::printf("%s: %ju bytes\n", name, static_cast<std::uintmax_t>(fs::file_size(written)));
    vpn::bench::report(name, work_micros);
    vpn::bench::report("plain write+fsync+rename", floor_micros);
    std::printf("%-34s %.2fx the plain write\n\n", "ratio (medians)",
                median(work_micros) / median(floor_micros));
}

}  // namespace

int main() {
    const fs::path folder = make_temp_folder();
    const fs::path logs = folder / "logs";
    const std::uint64_t now_ms = vpn::system_wall_clock().unix_millis();
    vpn::testing::write_export_journals(logs, now_ms);
    const std::string service_journal = vpn::testing::service_journal_text(now_ms);

    const CollectedSources bundle = full_bundle(logs, service_journal);
    const fs::path archive = folder / "archive.zip";
    CollectedSources copy;
    compare(
        "write_diagnostics_archive", archive_rounds, [&] { copy = bundle; },
        [&] {
            return vpn::diagnostics::write_diagnostics_archive(std::move(copy), archive)
                .has_value();
        },
        folder, archive);

    vpn::webview::AppConfig config;
    config.identifier = "bench.export";
    config.product_name = "Export";
    vpn::webview::WindowDesc settings;
    settings.label = "settings";
    settings.url = "index.html";
    config.windows.push_back(settings);
    auto runtime = vpn::webview::fake::build_fake_runtime(config, {}).release_value();
    vpn::webview::fake::FakeApp& app = runtime->fake();
    const fs::path exported = folder / "export.zip";
    app.set_save_dialog_answer(std::optional<std::string>(exported.string()));

    vpn::diagnostics::ExportContext context;
    context.host = [](const json&) -> vpn::Result<json> { return host_snapshot(); };
    context.service = [&service_journal](const vpn::Command& command) {
        return serve(service_journal, command);
    };
    context.collect = [&logs] {
        return vpn::diagnostics::collect_diagnostic_sources(journals_only(logs));
    };
    context.record = [](std::string_view, std::string_view) {};
    compare(
        "export_diagnostics (no collectors)", export_rounds, [] {},
        [&] {
            auto answer = vpn::diagnostics::export_diagnostics(
                app, *app.window("settings"), "en",
                [](vpn::webview::App&, vpn::webview::Window&) { return true; }, app.services(),
                context);
            return answer.has_value() && answer.value()["status"] == "partial";
        },
        folder, exported);

    fs::remove_all(folder);
    return 0;
}
