/*
 * Installs, updates, removes and inspects a small skill folder in a user's profile, for the target
 * "claude" or "codex". Ownership rests on a manifest in the folder that names the owner and holds
 * a SHA-256 digest for each file; a folder whose manifest and contents disagree is reported as a
 * conflict and left alone. `apply_skill_action` is the entry for changes: it resolves the folder,
 * verifies an existing one, writes or deletes through the same open handle, and then inspects the
 * result afresh. Inspection compares the manifest's digests with those of the files this build
 * would write. File writes, file deletions and environment lookups go through `SkillContext`, so a
 * caller can replace them.
 */
#include "agent/skill_installer.h"

#include <array>
#include <cstdlib>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/sha256.h"

namespace vpn::agent {
namespace {

namespace codes = install_codes;

// These names are the allow-list for manifests, the files to verify and the files to delete. They
// must match what `build_skill_files` returns: a file built but not named here would enter the
// manifest, and the next check would refuse that manifest as a conflict.
constexpr std::array<std::string_view, 3> skill_file_names = {"SKILL.md", "agents/openai.yaml",
                                                              "command.txt"};
constexpr std::string_view agents_folder = "agents";
// Our own files are a few kilobytes; anything far larger cannot be one of them.
constexpr std::size_t max_skill_file_bytes = 1 << 20;

constexpr std::string_view interface_description =
    "interface:\n"
    "  display_name: \"Талво VPN\"\n"
    "  short_description: \"Control the local Талво VPN app from Codex or Claude\"\n"
    "  default_prompt: \"Use $talvovpn to inspect and manage my local VPN connection.\"\n";

SkillStatus status_of(std::string_view target, SkillState state,
                      const std::filesystem::path& path) {
    return SkillStatus{std::string(target), state, path.string()};
}

// Checks an opened folder; see verify_skill_ownership.
Result<Receipt> verify_open_folder(const DirectoryHandle& folder) {
    // The size limit is passed to the read, and a failed read is treated like a missing manifest:
    // ownership is unproven, so the answer is a conflict and not a storage error.
    auto text = folder.read_file(skill_manifest_name, max_skill_file_bytes);
    if (text.is_error()) {
        return codes::skill_conflict;
    }
    Receipt receipt = TRY(read_ownership_manifest(text.value()));
    // The name check returns true for an unknown name, so either half of this condition refuses.
    // With unknown names ruled out, the loop below covers every digest in the manifest.
    if (receipt.owner != skill_owner || check_skill_file_names(receipt.files)) {
        return codes::skill_conflict;
    }
    for (std::string_view name : skill_file_names) {
        auto listed = receipt.files.find(std::string(name));
        auto type = folder.entry_type(name);
        if (type.is_error()) {
            return codes::skill_conflict;
        }
        // A manifest may list fewer files than this build writes. If it lacks "command.txt" and no
        // such entry exists, the folder still verifies, and inspection then reports an available
        // update.
        if (listed == receipt.files.end()) {
            // An unlisted file at a name we would write or delete is someone else's.
            if (type.value() != EntryType::Missing) {
                return codes::skill_conflict;
            }
            continue;
        }
        // The entry must be a plain file before its bytes are compared, so a directory or another
        // kind of entry at a listed name is a conflict.
        if (type.value() != EntryType::File) {
            return codes::skill_conflict;
        }
        auto bytes = folder.read_file(name, max_skill_file_bytes);
        // One changed byte gives another digest, so a file the user has edited makes the whole
        // folder count as modified and keeps install and remove from touching it.
        if (bytes.is_error() || sha256_hex(bytes.value()) != listed->second) {
            return codes::skill_conflict;
        }
    }
    // Required even when the manifest lists nothing inside it. A failed lookup counts as missing
    // and is refused as well.
    if (folder.entry_type(agents_folder).value_or(EntryType::Missing) != EntryType::Directory) {
        return codes::skill_conflict;
    }
    return receipt;
}

// Expects the folder and its "agents" subfolder to exist already. The digests come from the same
// in-memory contents that are written, not from reading the files back. The first failed write
// stops the work, and files written before it stay in place.
Result<void> install_files(const SkillContext& context, const DirectoryHandle& folder,
                           std::string_view cli_path) {
    auto files = build_skill_files(cli_path);
    Receipt receipt{std::string(skill_owner), hash_skill_files(files)};
    for (const auto& file : files) {
        if (context.write_file(folder, file.name, file.content).is_error()) {
            return codes::storage_unavailable;
        }
    }
    // The manifest goes last: until it is written nothing claims the files.
    if (context.write_file(folder, skill_manifest_name, write_ownership_manifest(receipt))
            .is_error()) {
        return codes::storage_unavailable;
    }
    return ok();
}

// Needs a receipt that was just verified through the same handle, because the names it lists are
// deleted without another check. The manifest is deleted after the files it vouches for.
Result<void> remove_files(const SkillContext& context, const DirectoryHandle& folder,
                          const std::filesystem::path& path, const Receipt& receipt) {
    for (std::string_view name : skill_file_names) {
        // Unlisted names were checked to be absent; only what the manifest proves ours is deleted.
        if (receipt.files.count(std::string(name)) == 0) {
            continue;
        }
        if (context.remove_file(folder, name).is_error()) {
            return codes::storage_unavailable;
        }
    }
    if (context.remove_file(folder, skill_manifest_name).is_error()) {
        return codes::storage_unavailable;
    }
    // Files the user added keep their folders.
    (void)folder.remove_directory(agents_folder);
    (void)remove_empty_directory(path);
    return ok();
}

}  // namespace

// A value outside the enumeration falls through to "external_or_modified", the state that claims
// no ownership.
std::string_view to_string(SkillState state) {
    switch (state) {
        case SkillState::NotInstalled:
            return "not_installed";
        case SkillState::ExternalOrModified:
            return "external_or_modified";
        case SkillState::UpdateAvailable:
            return "update_available";
        case SkillState::Installed:
            return "installed";
        case SkillState::External:
            return "external";
    }
    return "external_or_modified";
}

nlohmann::json to_json(const SkillStatus& status) {
    return nlohmann::json{{"target", status.target},
                          {"status", std::string(to_string(status.status))},
                          {"path", status.path}};
}

SkillContext SkillContext::system() {
    return SkillContext{
        .environment = [](const char* name) -> std::optional<std::string> {
            // The value is copied into a string at once, because the pointer from `getenv` may
            // stop being valid when the environment changes.
            const char* value = std::getenv(name);
            if (value == nullptr) {
                return std::nullopt;
            }
            return std::string(value);
        },
        .write_file = [](const DirectoryHandle& folder, std::string_view name,
                         std::string_view bytes) { return folder.write_file(name, bytes); },
        .remove_file = [](const DirectoryHandle& folder,
                          std::string_view name) { return folder.remove_file(name); },
    };
}

// The tool's path, followed by a newline, is the whole of "command.txt". A different `cli_path`
// therefore changes that file's digest, and an otherwise current installation shows an available
// update.
std::vector<SkillFile> build_skill_files(std::string_view cli_path) {
    std::string command(cli_path);
    command.push_back('\n');
    return {
        {"SKILL.md", std::string(skill_document())},
        {"agents/openai.yaml", std::string(interface_description)},
        {"command.txt", std::move(command)},
    };
}

std::map<std::string, std::string> hash_skill_files(const std::vector<SkillFile>& files) {
    std::map<std::string, std::string> digests;
    for (const auto& file : files) {
        digests[file.name] = sha256_hex(file.content);
    }
    return digests;
}

// Returns true when some name is not one of ours, so true means refuse. An empty map gives false,
// as do lists that hold just some of the names.
bool check_skill_file_names(const std::map<std::string, std::string>& files) {
    for (const auto& [name, digest] : files) {
        bool known = false;
        for (std::string_view allowed : skill_file_names) {
            known = known || name == allowed;
        }
        if (!known) {
            return true;
        }
    }
    return false;
}

// Written by hand to fix the layout: two-space indents and one file per line, in the map's sorted
// order. `first` decides both the separator and the closing, so an empty map gives "files": {} on
// one line, while one entry puts the closing brace on a line of its own.
std::string write_ownership_manifest(const Receipt& receipt) {
    std::string out = "{\n  \"owner\": ";
    append_json_string(out, receipt.owner);
    out += ",\n  \"files\": {";
    bool first = true;
    for (const auto& [name, digest] : receipt.files) {
        out += first ? "\n    " : ",\n    ";
        first = false;
        append_json_string(out, name);
        out += ": ";
        append_json_string(out, digest);
    }
    out += first ? "}\n}" : "\n  }\n}";
    return out;
}

Result<Receipt> read_ownership_manifest(std::string_view text) {
    constexpr ErrorCode refused = codes::skill_conflict;
    auto value = TRY(read_json(text, refused));
    // Unknown members are skipped at both levels, so a manifest with additional fields still
    // reads. Every failure gives the same conflict code.
    auto object = TRY(ObjectReader::open(value, UnknownKeys::Skip, refused));
    Receipt receipt;
    receipt.owner = TRY(object.required_string("owner"));
    auto files = TRY(object.required_object("files", UnknownKeys::Skip));
    for (const auto& [name, digest] : files.object().items()) {
        // The digest's form is not checked here; text that is no SHA-256 digest simply fails the
        // comparison in `verify_open_folder`.
        if (!digest.is_string()) {
            return refused;
        }
        receipt.files[name] = digest.get<std::string>();
    }
    TRY(object.finish());
    return receipt;
}

// Matches the target exactly and returns a path without touching the disk, so the folder may not
// exist. The other functions rely on it to refuse unknown targets.
Result<std::filesystem::path> skill_folder(const std::filesystem::path& profile,
                                           std::string_view target) {
    if (target == "claude") {
        return profile / ".claude/skills/talvovpn";
    }
    if (target == "codex") {
        return profile / ".agents/skills/talvovpn";
    }
    return codes::invalid_arguments;
}

// Returns the first older location that holds an entry of any type, trying the profile's own
// folder before the one under `CODEX_HOME`. A place whose type cannot be read is passed over as if
// it were empty.
std::optional<std::filesystem::path> check_legacy_codex_skill(
    const SkillContext& context, const std::filesystem::path& profile) {
    std::vector<std::filesystem::path> places = {profile / ".codex/skills/talvovpn"};
    // An empty value counts as unset, as it does where the variable comes from.
    if (auto home = context.environment("CODEX_HOME"); home && !home->empty()) {
        places.push_back(std::filesystem::path(*home) / "skills/talvovpn");
    }
    for (const auto& place : places) {
        auto type = entry_type(place);
        if (type.has_value() && type.value() != EntryType::Missing) {
            return place;
        }
    }
    return std::nullopt;
}

// Opens the folder for a check alone. A caller that goes on to change files needs
// `verify_open_folder` on a handle it keeps, because the folder could be replaced between this
// check and a second open.
Result<Receipt> verify_skill_ownership(const std::filesystem::path& folder) {
    auto handle = DirectoryHandle::open(folder);
    if (handle.is_error()) {
        return codes::skill_conflict;
    }
    return verify_open_folder(handle.value());
}

Result<SkillStatus> inspect_skill_folder(const SkillContext& context,
                                         const std::filesystem::path& profile,
                                         std::string_view target, std::string_view cli_path) {
    auto folder = TRY(skill_folder(profile, target));
    // An older copy matters just when the current folder is not reachable; the status then carries
    // the older copy's path, so the user can see where it is.
    if (target == "codex" && !is_reachable(folder)) {
        if (auto legacy = check_legacy_codex_skill(context, profile)) {
            return status_of(target, SkillState::External, *legacy);
        }
    }
    // A lookup error becomes `Other`, not `Missing`, so an unreadable folder goes on to the
    // ownership check instead of being reported as not installed.
    if (entry_type(folder).value_or(EntryType::Other) == EntryType::Missing) {
        return status_of(target, SkillState::NotInstalled, folder);
    }
    auto receipt = verify_skill_ownership(folder);
    if (receipt.is_error()) {
        return status_of(target, SkillState::ExternalOrModified, folder);
    }
    // Verification has shown that the files match their manifest, so comparing the manifest with
    // this build's digests is enough to tell current from outdated. A missing name counts as
    // outdated too.
    for (const auto& [name, digest] : hash_skill_files(build_skill_files(cli_path))) {
        auto listed = receipt.value().files.find(name);
        if (listed == receipt.value().files.end() || listed->second != digest) {
            return status_of(target, SkillState::UpdateAvailable, folder);
        }
    }
    return status_of(target, SkillState::Installed, folder);
}

Result<SkillStatus> apply_skill_action(const SkillContext& context,
                                       const std::filesystem::path& profile,
                                       std::string_view target, std::string_view operation,
                                       std::string_view cli_path) {
    // Status is answered first and reaches none of the code that writes.
    if (operation == "status") {
        return inspect_skill_folder(context, profile, target, cli_path);
    }
    auto folder = TRY(skill_folder(profile, target));
    if (operation != "install" && operation != "remove") {
        return codes::invalid_arguments;
    }
    auto type = entry_type(folder);
    if (type.is_error()) {
        return codes::storage_unavailable;
    }
    bool exists = type.value() != EntryType::Missing;
    // An older codex copy blocks both install and remove while the current folder is absent, so a
    // second copy is not installed beside it.
    if (!exists && target == "codex" && check_legacy_codex_skill(context, profile)) {
        return codes::skill_conflict;
    }
    // Removing what is not there succeeds and changes nothing. It also guarantees that a removal
    // further down has both a handle and a receipt.
    if (!exists && operation == "remove") {
        return inspect_skill_folder(context, profile, target, cli_path);
    }

    // One open folder serves the check and the writes, so what was verified is what is changed.
    std::optional<DirectoryHandle> handle;
    std::optional<Receipt> receipt;
    if (exists) {
        auto opened = DirectoryHandle::open(folder);
        if (opened.is_error()) {
            return codes::skill_conflict;
        }
        // A conflict returns here, before any directory is created or any file is written or
        // deleted.
        receipt = TRY(verify_open_folder(opened.value()));
        handle.emplace(opened.release_value());
    }

    if (operation == "install") {
        // Runs for updates as well as first installs, and creates the skill folder together with
        // its subfolder. A new folder can be opened only after this step.
        if (create_directory_chain(folder / agents_folder).is_error()) {
            return codes::storage_unavailable;
        }
        if (!handle) {
            auto opened = DirectoryHandle::open(folder);
            if (opened.is_error()) {
                return codes::storage_unavailable;
            }
            handle.emplace(opened.release_value());
        }
        TRY(install_files(context, *handle, cli_path));
    } else {
        // Both optionals are filled here, because a removal gets this far only when the folder
        // existed and passed verification.
        TRY(remove_files(context, *handle, folder, *receipt));
    }
    // The answer is read from disk after the change, not assumed. After a removal, a folder kept
    // for the user's own files has no manifest left and is reported as `ExternalOrModified`, not
    // as `NotInstalled`.
    return inspect_skill_folder(context, profile, target, cli_path);
}

}  // namespace vpn::agent
