// Time to write a full-budget diagnostics archive, beside a floor measured in the same run:
// writing, flushing and moving the same number of bytes as one plain file. The archive should
// cost little more than its bytes do.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_figures.h"
#include "diagnostics/diagnostics_archive.h"

namespace {

namespace fs = std::filesystem;
using vpn::diagnostics::CollectedSources;

constexpr int rounds = 20;

fs::path make_temp_folder() {
    std::string pattern = (fs::temp_directory_path() / "diagnostics-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        std::abort();
    return pattern;
}

// Journals and collector files filling the entry budget, the timeline taken to its cap.
CollectedSources full_bundle() {
    CollectedSources s;
    s.now_ms = 1'700'000'000'000;
    std::string journal;
    while (journal.size() < 2'000'000) {
        journal += "{\"event\":\"heartbeat\",\"schemaVersion\":2,\"timestampMs\":" +
                   std::to_string(1'699'999'000'000 + journal.size()) + "}\n";
    }
    for (const char* name : {"client", "startup", "helper", "incidents"}) {
        s.entries.push_back({std::string(name) + ".jsonl", journal});
        s.collection[name] = {{"status", "collected"}};
    }
    s.entries.push_back({"modules.json", std::string(2'000'000, 'm')});
    s.collection["modules"] = {{"status", "collected"}};
    return s;
}

bool write_plain(const fs::path& folder, std::size_t bytes) {
    const std::string data(bytes, 'z');
    const fs::path temporary = folder / ".plain-tmp";
    int fd = ::open(temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool written = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) &&
                   ::fsync(fd) == 0;
    written = ::close(fd) == 0 && written;
    return written && ::rename(temporary.c_str(), (folder / "plain.bin").c_str()) == 0;
}

}  // namespace

int main() {
    const fs::path folder = make_temp_folder();
    const CollectedSources bundle = full_bundle();
    const fs::path target = folder / "archive.zip";

    auto archive = vpn::bench::measure(rounds, [&] {
        return vpn::diagnostics::write_diagnostics_archive(CollectedSources(bundle), target)
            .has_value();
    });
    const std::size_t size = fs::file_size(target);
    auto floor = vpn::bench::measure(rounds, [&] { return write_plain(folder, size); });

    std::printf("archive of %zu bytes\n", size);
    vpn::bench::report("write_diagnostics_archive", archive);
    vpn::bench::report("plain write+fsync+rename", floor);
    fs::remove_all(folder);
    return 0;
}
