#include "journal/journal_files.h"

#include "platform/stored_file.h"

namespace vpn {

Result<std::string> read_regular_file_bounded(const std::filesystem::path& path,
                                              std::size_t max_bytes) {
    // Journal lines hold no secrets; the stored-file reader's checks are what matter here.
    auto read = read_stored_text(path, max_bytes);
    if (read.is_error() || !read.value().has_value()) {
        return codes::storage_unavailable;
    }
    return std::move(*read.value());
}

Result<void> append_journal_line(AppendFile& file, std::string_view line) {
    if (file.ends_whole()) {
        return file.write_all(line);
    }
    std::string fresh;
    fresh.reserve(line.size() + 1);
    fresh += '\n';
    fresh += line;
    return file.write_all(fresh);
}

}  // namespace vpn
