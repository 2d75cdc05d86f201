#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/install_codes.h"
#include "base/result.h"
#include "domain/storage_context.h"
#include "platform/registry.h"
#include "platform/system.h"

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

// The registry values this code owns: the user's search path and the folder it added to it.
inline constexpr std::string_view environment_key = "Environment";
inline constexpr std::string_view path_value_name = "Path";
inline constexpr std::string_view agent_key = "Software\\TalvoVPN\\Agent";
inline constexpr std::string_view path_entry_value_name = "PathEntry";
// A larger value is refused rather than read.
inline constexpr std::size_t max_path_value_bytes = 131'072;

// What the Path code reaches outside the process.
struct AgentPathContext {
    // Required: the one registry of the process.
    Registry* registry = nullptr;
    SettingChangeBroadcaster* broadcaster = &system_setting_change_broadcaster();
    std::function<Result<std::filesystem::path>()> executable = current_executable_path;
    // Known folders (the receipt under LocalAppData, the session environment file under
    // RoamingAppData) and the file steps of atomic writes.
    StorageContext storage;
};

// The tool beside the running executable; "cli_unavailable" when that cannot be named.
Result<std::string> resolve_agent_cli_path(const AgentPathContext& context);

// A string value of the current user, unexpanded: "" when missing; "storage_unavailable" for
// another type, more than 131,072 bytes or a failed read. Unpaired surrogates become U+FFFD and
// trailing NULs go.
Result<std::string> read_user_path_value(Registry& registry, std::string_view key,
                                         std::string_view value);
// Writes the text as an expandable string, creating the key; "storage_unavailable" on failure.
Result<void> save_path_entry_marker(Registry& registry, std::string_view key,
                                    std::string_view value, std::string_view text);

// Puts the tool's folder on the user Path ("install") or takes the entry this code added off it
// ("remove"), then tells running programs. Edits run under one process-wide lock. A failure
// part-way puts back every value already written, so the Path never holds an entry that nothing
// remembers.
Result<void> update_user_path_entry(const AgentPathContext& context, std::string_view action,
                                    std::string_view cli_path);
// The same, then records the user's choice in agent-cli.json; the receipt stays as it was when
// the edit fails. The receipt's folder is made first, and a receipt that cannot be written takes
// the edit back: the Path is never left edited without its receipt.
Result<void> write_agent_cli_receipt(const AgentPathContext& context, std::string_view action,
                                     std::string_view cli_path);
// The start-up rule: install unless the receipt records another choice. Reading the receipt and
// installing happen under the same lock as a user's edit, so neither undoes the other.
void ensure_agent_cli_on_path(const AgentPathContext& context);
// Whether the tool's folder is on the user Path now.
bool is_agent_cli_installed(const AgentPathContext& context, std::string_view cli_path);

// `<LocalAppData>/TalvoVPN/agent-cli.json`, not created.
Result<std::filesystem::path> agent_cli_receipt_path(const StorageContext& storage);
// `<RoamingAppData>/environment.d/60-talvovpn-agent.conf` (`$XDG_CONFIG_HOME/environment.d`).
Result<std::filesystem::path> environment_mirror_path(const StorageContext& storage);

}  // namespace vpn::agent
