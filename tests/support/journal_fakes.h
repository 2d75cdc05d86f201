#pragma once

#include <filesystem>
#include <functional>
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
    Result<std::vector<std::string>> list(const std::filesystem::path& folder) override {
        if (fail) {
            return codes::storage_unavailable;
        }
        Result<std::vector<std::string>> names = system_directory_lister().list(folder);
        if (names.has_value() && reorder) {
            reorder(names.value());
        }
        return names;
    }
    bool fail = false;
    std::function<void(std::vector<std::string>&)> reorder;
};

// The lines of a text file, without their line feeds.
std::vector<std::string> read_lines(const std::filesystem::path& path);
// The names in a folder that start with `prefix`, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder, const std::string& prefix);

}  // namespace vpn::testing
