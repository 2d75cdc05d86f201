/*
 * Measures the running process from /proc: resident and peak memory from the text of its status
 * file, open descriptors by counting the entries of its fd folder. The two measurements fail
 * separately, and a failed one leaves its fields as `ResourceSample` initializes them.
 */
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/processes.h"

namespace vpn {
namespace {

namespace fs = std::filesystem;

// Finds `key` and converts the number after it from KiB to bytes: "VmRSS:", a tab and "5120 kB"
// give 5242880. `strtoull` skips the blanks and stops at the unit; when no digits follow, `end`
// stays at `start` and the answer is none.
std::optional<std::uint64_t> read_status_kib(const std::string& status, std::string_view key) {
    std::size_t at = status.find(key);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const char* start = status.c_str() + at + key.size();
    char* end = nullptr;
    unsigned long long kib = std::strtoull(start, &end, 10);
    if (end == start) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(kib) * 1024;
}

class ProcResourceSampler final : public ResourceSampler {
public:
    ResourceSample sample() override {
        ResourceSample out;
        std::ifstream file("/proc/self/status");
        std::string status((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
        auto rss = read_status_kib(status, "VmRSS:");
        auto peak = read_status_kib(status, "VmHWM:");
        // Both or neither, as the memory query either answers or fails.
        if (rss && peak) {
            out.rss_bytes = rss;
            out.peak_rss_bytes = peak;
        }
        std::error_code error;
        // The count includes the descriptor this iteration itself holds open on the folder.
        std::uint32_t count = 0;
        for (auto it = fs::directory_iterator("/proc/self/fd", error);
             !error && it != fs::directory_iterator(); it.increment(error)) {
            ++count;
        }
        if (!error) {
            out.handle_count = count;
        }
        return out;
    }
};

}  // namespace

ResourceSampler& system_resource_sampler() {
    // Never deleted, so the reference stays usable while other statics are destroyed at exit.
    static ProcResourceSampler* sampler = new ProcResourceSampler();
    return *sampler;
}

}  // namespace vpn
