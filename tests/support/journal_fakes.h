#pragma once

#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "journal/record_rules.h"
#include "journal/runtime_journal.h"

namespace vpn::testing {

// A resource sampler that answers with fixed figures, or with nothing when told to fail.
class FakeResourceSampler : public ResourceSampler {
public:
    ResourceSample sample() override {
        ++calls;
        if (failing) {
            return {};
        }
        return ResourceSample{1000, 2000, 30};
    }
    bool failing = false;
    int calls = 0;
};

// Lists a folder like the system does, then lets the test reorder the names, or fails on demand.
class ScriptedLister : public DirectoryLister {
public:
    Result<std::vector<std::string>> list(const std::filesystem::path& folder,
                                          const NameFilter& accept, std::size_t limit) override {
        ++calls;
        if (fail) {
            return codes::storage_unavailable;
        }
        Result<std::vector<std::string>> names = system_directory_lister().list(
            folder, [](std::string_view) { return true; }, std::numeric_limits<std::size_t>::max());
        if (names.is_error()) {
            return names;
        }
        if (reorder) {
            reorder(names.value());
        }
        std::vector<std::string> kept;
        for (std::string& name : names.value()) {
            if (kept.size() == limit) {
                break;
            }
            if (accept(name)) {
                kept.push_back(std::move(name));
            }
        }
        return kept;
    }
    bool fail = false;
    int calls = 0;
    std::function<void(std::vector<std::string>&)> reorder;
};

// The lines of a text file, without their line feeds.
std::vector<std::string> read_lines(const std::filesystem::path& path);
// Each line of a journal file read by the strict JSON reader; none for a line that is not one
// JSON value.
std::vector<std::optional<nlohmann::json>> strict_lines(const std::filesystem::path& path);
// The names in a folder that start with `prefix`, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder, const std::string& prefix);

}  // namespace vpn::testing
