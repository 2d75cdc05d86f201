/*
 * Reads journal files and folder listings back into plain vectors that tests can compare.
 */
#include "support/journal_fakes.h"

#include <algorithm>
#include <fstream>

#include "base/json_reader.h"

namespace vpn::testing {

// A file that cannot be opened gives an empty list, and a final line feed adds no extra empty
// entry.
std::vector<std::string> read_lines(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(file, line)) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::optional<nlohmann::json>> strict_lines(const std::filesystem::path& path) {
    std::vector<std::optional<nlohmann::json>> values;
    for (const std::string& line : read_lines(path)) {
        Result<nlohmann::json> value = read_json(line, codes::invalid_response);
        // A line that fails to parse keeps its slot, so indexes still match the lines of the file.
        values.push_back(value.has_value() ? std::optional(value.value()) : std::nullopt);
    }
    return values;
}

std::vector<std::string> names_in(const std::filesystem::path& folder, const std::string& prefix) {
    std::vector<std::string> names;
    std::error_code error;
    // The error_code forms report failure without throwing, so a missing folder yields an empty
    // list.
    for (auto it = std::filesystem::directory_iterator(folder, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::string name = it->path().filename().string();
        if (name.starts_with(prefix)) {
            names.push_back(name);
        }
    }
    // Directory order is unspecified; sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace vpn::testing
