#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/result.h"
#include "platform/files.h"

namespace vpn {

// Reads a regular file without following a link at its last component; fails when it is not a
// regular file or larger than `max_bytes` (reading one byte more to notice growth).
Result<std::string> read_regular_file_bounded(const std::filesystem::path& path,
                                              std::size_t max_bytes);

// Appends one line (its line feed included). A failed write costs only its own line: the file
// cuts a write that failed part-way back off, and where even that cut failed, this line starts
// with a line feed of its own, so the fragment before it does not swallow it.
Result<void> append_journal_line(AppendFile& file, std::string_view line);

}  // namespace vpn
