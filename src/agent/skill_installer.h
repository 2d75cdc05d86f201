#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/install_codes.h"
#include "base/result.h"
#include "platform/directory.h"

namespace vpn::agent {

// The owner every manifest this client writes carries.
inline constexpr std::string_view skill_owner = "com.talvovpn.desktop.skill.v1";
inline constexpr std::string_view skill_manifest_name = ".talvo-managed.json";

// One file of a skill folder, named relative to the folder.
struct SkillFile {
    std::string name;
    std::string content;
};

// The ownership manifest of a skill folder: which files this client wrote, by digest. (Not the
// command-line tool's agent-cli.json, which is a different record.)
struct Receipt {
    std::string owner;
    // File name -> lower-case hexadecimal SHA-256 of the bytes written.
    std::map<std::string, std::string> files;
};

enum class SkillState { NotInstalled, ExternalOrModified, UpdateAvailable, Installed, External };

std::string_view to_string(SkillState state);

struct SkillStatus {
    std::string target;
    SkillState status = SkillState::NotInstalled;
    // The folder the state describes: the skill folder, or for External the older place found.
    std::string path;
};

// {"path", "status", "target"}, keys sorted.
nlohmann::json to_json(const SkillStatus& status);

// What the installer needs from outside the process.
struct SkillContext {
    // Environment lookup for the older Codex place's variable; none when the variable is unset.
    std::function<std::optional<std::string>(const char* name)> environment;
    // The file steps of install and remove, so tests can fail one part-way.
    std::function<Result<void>(const DirectoryHandle& folder, std::string_view name,
                               std::string_view bytes)>
        write_file;
    std::function<Result<void>(const DirectoryHandle& folder, std::string_view name)> remove_file;

    // The process environment and the real file steps.
    static SkillContext system();
};

// The skill document, embedded byte for byte.
std::string_view skill_document();

// The three skill files for the tool at `cli_path`, in name order (also the order they are
// written in).
std::vector<SkillFile> build_skill_files(std::string_view cli_path);
std::map<std::string, std::string> hash_skill_files(const std::vector<SkillFile>& files);
// Whether the manifest names any file other than the three skill files.
bool check_skill_file_names(const std::map<std::string, std::string>& files);

// Pretty JSON, two-space indent, "owner" before "files", no line break at the end.
std::string write_ownership_manifest(const Receipt& receipt);
// Unknown keys are ignored; "owner" and "files" (an object of strings) are required.
Result<Receipt> read_ownership_manifest(std::string_view text);

// The skill folder of "codex" or "claude" under the profile folder; "invalid_arguments" otherwise.
Result<std::filesystem::path> skill_folder(const std::filesystem::path& profile,
                                           std::string_view target);

// The first older Codex place at which anything (file, folder or link, not followed) exists.
std::optional<std::filesystem::path> check_legacy_codex_skill(const SkillContext& context,
                                                              const std::filesystem::path& profile);

// The folder's manifest when the folder is proven to be this client's, else "skill_conflict".
// Proof is per file: every listed file must match its digest, and none of the three skill file
// names may exist unlisted, because install and remove would otherwise overwrite or delete a file
// this client never wrote.
Result<Receipt> verify_skill_ownership(const std::filesystem::path& folder);

Result<SkillStatus> inspect_skill_folder(const SkillContext& context,
                                         const std::filesystem::path& profile,
                                         std::string_view target, std::string_view cli_path);

// "status", "install" or "remove" for "codex" or "claude"; the target's new status on success.
Result<SkillStatus> apply_skill_action(const SkillContext& context,
                                       const std::filesystem::path& profile,
                                       std::string_view target, std::string_view operation,
                                       std::string_view cli_path);

}  // namespace vpn::agent
