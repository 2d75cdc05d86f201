#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/install_codes.h"
#include "base/result.h"

namespace vpn::agent {

// The agent tool ships beside the desktop executable under its Windows name, which the skill's
// command.txt and the agents expect.
inline constexpr std::string_view agent_cli_file_name = "talvo.exe";

// The tool's path: the folder of `executable` joined with the tool's name; "cli_unavailable" when
// there is no folder or its text is not valid UTF-8. The file itself is not checked.
Result<std::string> agent_cli_path_for(const std::filesystem::path& executable);
// The folder the tool lives in, as it is put on the Path, remembered and compared.
Result<std::string> agent_cli_folder(std::string_view cli_path);

// Without every leading and trailing '"'.
std::string_view strip_path_quotes(std::string_view text);
// One Path piece against the folder: trimmed of white space, stripped of quotes, then equal in
// length and in bytes with only ASCII A-Z folded.
bool path_piece_matches(std::string_view piece, std::string_view folder);
bool has_path_entry(std::string_view path_list, std::string_view folder);
// The pieces that do not name the folder, exactly as they stood, empty pieces included.
std::vector<std::string_view> filter_path_entries(std::string_view path_list,
                                                  std::string_view folder);

// What an install or remove writes, decided from the current values alone.
struct PathEdit {
    enum class Mirror { Keep, Write, Remove };
    // Unset: that value is not written.
    std::optional<std::string> path;
    std::optional<std::string> path_entry;
    Mirror mirror = Mirror::Keep;
};

// "install" or "remove" against the current Path and remembered entry; "cli_conflict" when the
// remembered entry names another folder, "invalid_arguments" for any other action.
Result<PathEdit> plan_user_path_edit(std::string_view action, std::string_view path,
                                     std::string_view path_entry, std::string_view folder);

// The session environment file that puts the folder at the end of PATH; "storage_unavailable"
// for a folder the file cannot carry unchanged ('$', '\\', quotes, ':', line breaks, or white
// space at either end).
Result<std::string> environment_mirror_text(std::string_view folder);

}  // namespace vpn::agent
