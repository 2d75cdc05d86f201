/*
 * Puts one folder on the current user's search path or takes it off, keeping a remembered entry, a
 * session environment file and a JSON receipt in step with it. An edit reads both registry values,
 * lets plan_user_path_edit decide from text alone, then writes the Path, the remembered entry and
 * the session file in that order and broadcasts the change. When a step fails, take_back restores
 * the values captured before the first write. The functions ending in _locked expect the caller to
 * hold path_edit_mutex, which the public edit functions and the start-up rule take.
 */
#include "agent/agent_path.h"

#include <mutex>

#include "base/json_reader.h"
#include "base/unicode.h"
#include "domain/app_folders.h"
#include "domain/atomic_file.h"
#include "platform/directory.h"
#include "platform/stored_file.h"

namespace vpn::agent {
namespace {

namespace codes = install_codes;

// The decoded text is thrown away; what counts is whether decoding succeeds.
bool is_valid_text(std::string_view text) {
    return decode_utf8(text).has_value();
}

// Bytes outside A-Z pass unchanged, so the parts of a multi-byte UTF-8 character are not altered
// and the result does not depend on the locale.
char fold_ascii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The length test keeps b[i] in range and also decides matches: "C:\Tools" equals "c:\tools", but
// not "C:\Tools\", which is one byte longer.
bool equal_folding_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold_ascii(a[i]) != fold_ascii(b[i])) {
            return false;
        }
    }
    return true;
}

constexpr std::string_view receipt_file_name = "agent-cli.json";
constexpr std::string_view mirror_file_name = "60-talvovpn-agent.conf";
// Far above the receipt's 17 bytes; anything larger is not a receipt.
constexpr std::size_t max_receipt_bytes = 4096;

// The Path, the remembered entry and the receipt change together under this lock: the start-up
// thread, the settings command and the uninstall clean-up may otherwise undo each other's edits.
std::mutex& path_edit_mutex() {
    // Built on first use, so it does not depend on the order of static initialisation. A
    // std::mutex cannot be locked twice by one thread: code that holds it has to call the _locked
    // functions, not the public ones.
    static std::mutex mutex;
    return mutex;
}

// The caller picks the one error code that covers a failed lookup, an empty root and invalid text.
// The joined path is not checked to exist.
Result<std::filesystem::path> known_folder(const StorageContext& storage, KnownFolder which,
                                           std::string_view relative, ErrorCode failure) {
    auto root = storage.known_folders->path(which);
    if (root.is_error() || root.value().empty() || !is_valid_text(root.value())) {
        return failure;
    }
    return std::filesystem::path(root.value()) / relative;
}

// An empty list still gives one empty piece, and "a;;b;" gives "a", "", "b" and "". Because empty
// pieces are reported, joining all of them with ';' rebuilds the list exactly. The pieces are
// views into path_list.
template <typename Visit>
void for_each_piece(std::string_view path_list, Visit visit) {
    for (;;) {
        auto separator = path_list.find(';');
        visit(path_list.substr(0, separator));
        if (separator == std::string_view::npos) {
            return;
        }
        path_list.remove_prefix(separator + 1);
    }
}

// The folder matters for Write alone; Keep and Remove ignore it. Removing a file that is already
// gone succeeds, so a repeated removal is no error.
Result<void> apply_mirror(const StorageContext& storage, PathEdit::Mirror mirror,
                          std::string_view folder) {
    if (mirror == PathEdit::Mirror::Keep) {
        return ok();
    }
    auto path = TRY(environment_mirror_path(storage));
    if (mirror == PathEdit::Mirror::Write) {
        // Built before the directories, so a folder the file cannot carry fails without touching
        // the disk here.
        auto text = TRY(environment_mirror_text(folder));
        if (create_directory_chain(path.parent_path()).is_error() ||
            write_file_atomically(path, text, storage).is_error()) {
            return codes::storage_unavailable;
        }
        return ok();
    }
    // When the type cannot be determined, the file is taken to exist: the removal is then tried
    // and can report its failure, instead of passing as already done.
    if (entry_type(path).value_or(EntryType::File) == EntryType::Missing) {
        return ok();
    }
    auto folder_handle = DirectoryHandle::open(path.parent_path());
    if (folder_handle.is_error() ||
        folder_handle.value().remove_file(path.filename().string()).is_error()) {
        return codes::storage_unavailable;
    }
    return ok();
}

// A registry value as it stood before an edit; none when it did not exist.
std::optional<RegistryValue> stored_value(Registry& registry, std::string_view key,
                                          std::string_view name) {
    RegistryValue value;
    if (registry.get_value(RegistryRoot::current_user, key, name, std::nullopt, &value) !=
        registry_status::ok) {
        return std::nullopt;
    }
    return value;
}

// Writes the old type and raw bytes, not text through save_path_entry_marker, so a Path that was a
// plain string does not come back as an expandable one. No old value means the value did not
// exist, and it is deleted. Failures are dropped because the caller is already returning an error.
void put_back(Registry& registry, std::string_view key, std::string_view name,
              const std::optional<RegistryValue>& old) {
    RegistryKey handle;
    if (registry.create_key(RegistryRoot::current_user, key, RegistryAccess::set_value, &handle) !=
        registry_status::ok) {
        return;
    }
    if (old) {
        (void)registry.set_value(handle, name, old->type, old->data);
    } else {
        (void)registry.delete_value(handle, name);
    }
    registry.close_key(handle);
}

// An edit as applied, with what it replaced, so that a later failure can take it back.
struct AppliedEdit {
    PathEdit edit;
    std::string folder;
    // Both old values are raw registry data; unset means the value was absent before the edit.
    std::optional<RegistryValue> old_path;
    std::optional<RegistryValue> old_entry;
};

// Best effort: the values go back exactly as they were, and the session file follows the Path.
void take_back(const AgentPathContext& context, const AppliedEdit& applied,
               PathEdit::Mirror written) {
    Registry& registry = *context.registry;
    // The plan picks what to restore, not the progress made: if the first write fails, the second
    // value is still put back, which rewrites what it already held.
    if (applied.edit.path) {
        put_back(registry, environment_key, path_value_name, applied.old_path);
    }
    if (applied.edit.path_entry) {
        put_back(registry, agent_key, path_entry_value_name, applied.old_entry);
    }
    // The session file is undone by the opposite action and rebuilt from the folder, not from a
    // saved copy.
    if (written == PathEdit::Mirror::Write) {
        (void)apply_mirror(context.storage, PathEdit::Mirror::Remove, applied.folder);
    } else if (written == PathEdit::Mirror::Remove) {
        (void)apply_mirror(context.storage, PathEdit::Mirror::Write, applied.folder);
    }
}

// Needs path_edit_mutex held. All checks and reads come before the first write, and the result
// carries the old values so that write_receipt_locked can still undo an edit that succeeded.
Result<AppliedEdit> update_locked(const AgentPathContext& context, std::string_view action,
                                  std::string_view cli_path) {
    if (action != "install" && action != "remove") {
        return codes::invalid_arguments;
    }
    AppliedEdit applied;
    applied.folder = TRY(agent_cli_folder(cli_path));
    Registry& registry = *context.registry;
    // A failed read stops here, unlike a missing value, which reads as "". Were the two treated
    // alike, an unreadable Path would look empty and an install would replace it with the single
    // folder.
    auto path = TRY(read_user_path_value(registry, environment_key, path_value_name));
    auto entry = TRY(read_user_path_value(registry, agent_key, path_entry_value_name));
    // A remove skips this test, so the entry can be cleaned up after the tool's file is gone. For
    // an install, a type that cannot be read counts as missing.
    if (action == "install" &&
        entry_type(std::string(cli_path)).value_or(EntryType::Missing) != EntryType::File) {
        return codes::cli_unavailable;
    }
    applied.edit = TRY(plan_user_path_edit(action, path, entry, applied.folder));
    // Captured before the first write and under the same lock; later these reads would return the
    // new values and nothing could be restored.
    applied.old_path = stored_value(registry, environment_key, path_value_name);
    applied.old_entry = stored_value(registry, agent_key, path_entry_value_name);
    // A failure part-way takes back what was written: the Path is never left with an entry
    // nothing remembers, or without one the remembered entry still names.
    auto written = [&]() -> Result<void> {
        if (applied.edit.path) {
            TRY(save_path_entry_marker(registry, environment_key, path_value_name,
                                       *applied.edit.path));
        }
        if (applied.edit.path_entry) {
            TRY(save_path_entry_marker(registry, agent_key, path_entry_value_name,
                                       *applied.edit.path_entry));
        }
        return apply_mirror(context.storage, applied.edit.mirror, applied.folder);
    }();
    if (written.is_error()) {
        // The session file is the last step, so on a failure here no completed change to it
        // exists; hence Keep.
        take_back(context, applied, PathEdit::Mirror::Keep);
        return written.error();
    }
    // Also after an edit that wrote nothing: a shell may still hold an older Path.
    context.broadcaster->broadcast("Environment");
    return applied;
}

Result<void> write_receipt_locked(const AgentPathContext& context, std::string_view action,
                                  std::string_view cli_path) {
    // Tested before the folder is resolved as well as in update_locked, so an unknown action
    // leaves no folder behind.
    if (action != "install" && action != "remove") {
        return codes::invalid_arguments;
    }
    // The receipt's folder before the Path: on a fresh account it does not exist yet, and an
    // install must not leave the Path edited without the receipt that records it.
    auto folder = resolve_app_data_dir(context.storage);
    if (folder.is_error()) {
        return codes::storage_unavailable;
    }
    auto handle = DirectoryHandle::open(folder.value());
    if (handle.is_error()) {
        return codes::storage_unavailable;
    }
    auto applied = TRY(update_locked(context, action, cli_path));
    // A remove writes a receipt too: its false is what stops the next start from installing again.
    std::string_view text = action == "install" ? R"({"enabled":true})" : R"({"enabled":false})";
    if (handle.value().write_file(receipt_file_name, text).is_error()) {
        // The session file step has succeeded by now, so its real action is passed and gets
        // reversed. The second broadcast is needed because update_locked already announced the
        // edit being undone.
        take_back(context, applied, applied.edit.mirror);
        context.broadcaster->broadcast("Environment");
        return codes::storage_unavailable;
    }
    return ok();
}

// Whether the start-up rule installs: no receipt, or one whose "enabled" is the boolean true.
bool receipt_allows_install(const StorageContext& storage) {
    // Every doubtful case refuses: an unknown path, a failed read, broken JSON, a value that is
    // not an object, or "enabled" given as 1 or "true".
    auto path = agent_cli_receipt_path(storage);
    if (path.is_error()) {
        return false;
    }
    auto stored = read_stored_file(path.value(), max_receipt_bytes);
    if (stored.is_error()) {
        return false;
    }
    // An empty optional from a successful read means there is no receipt, so no choice has been
    // recorded.
    if (!stored.value().has_value()) {
        return true;
    }
    const auto& bytes = *stored.value();
    auto value =
        read_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                  codes::storage_unavailable);
    if (value.is_error() || !value.value().is_object()) {
        return false;
    }
    auto enabled = value.value().find("enabled");
    // The type test has to precede get<bool>(), which throws for a JSON value of another type.
    return enabled != value.value().end() && enabled->is_boolean() && enabled->get<bool>();
}

}  // namespace

// "/opt/app/desktop" gives "/opt/app/talvo.exe". A bare "desktop" has no parent folder and is
// refused, since a relative entry would depend on the working directory.
Result<std::string> agent_cli_path_for(const std::filesystem::path& executable) {
    auto folder = executable.parent_path();
    if (folder.empty() || !is_valid_text(folder.native())) {
        return codes::cli_unavailable;
    }
    return (folder / agent_cli_file_name).string();
}

// "/opt/app/talvo.exe" gives "/opt/app" without a trailing separator. Edits and the installed
// check both take the folder from here, which matters because the comparison does not normalise
// separators.
Result<std::string> agent_cli_folder(std::string_view cli_path) {
    auto folder = std::filesystem::path(cli_path).parent_path();
    if (folder.empty() || !is_valid_text(folder.native())) {
        return codes::cli_unavailable;
    }
    return folder.string();
}

// Quotes need not be paired, and text made of quotes alone becomes empty.
std::string_view strip_path_quotes(std::string_view text) {
    while (!text.empty() && text.front() == '"') {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == '"') {
        text.remove_suffix(1);
    }
    return text;
}

// White space goes before the quotes, so a quoted folder with blanks around it matches, while
// blanks inside the quotes stay part of the name and prevent a match.
bool path_piece_matches(std::string_view piece, std::string_view folder) {
    // The Path comes from a lossy conversion, so it is valid text; keep the piece as it is if not.
    auto trimmed = trim_unicode_white_space(piece).value_or(piece);
    return equal_folding_ascii(strip_path_quotes(trimmed), folder);
}

// The walk has no early exit; once a match is found, the remaining pieces are visited but not
// compared.
bool has_path_entry(std::string_view path_list, std::string_view folder) {
    bool found = false;
    for_each_piece(path_list, [&](std::string_view piece) {
        found = found || path_piece_matches(piece, folder);
    });
    return found;
}

// Drops every match, not just the first: "A;B;a" without "A" leaves "B". The results point into
// path_list, which must outlive them.
std::vector<std::string_view> filter_path_entries(std::string_view path_list,
                                                  std::string_view folder) {
    std::vector<std::string_view> kept;
    for_each_piece(path_list, [&](std::string_view piece) {
        if (!path_piece_matches(piece, folder)) {
            kept.push_back(piece);
        }
    });
    return kept;
}

Result<PathEdit> plan_user_path_edit(std::string_view action, std::string_view path,
                                     std::string_view path_entry, std::string_view folder) {
    PathEdit edit;
    if (action == "install") {
        // The edit stays empty, so a folder the user added by hand is not remembered as ours and a
        // later remove leaves it alone.
        if (has_path_entry(path, folder)) {
            return edit;
        }
        // The remembered entry is compared as stored: it is only ever written by this code.
        if (!path_entry.empty() && !equal_folding_ascii(path_entry, folder)) {
            // Overwriting the remembered folder would leave the earlier one on the Path with no
            // record by which to remove it.
            return codes::cli_conflict;
        }
        // Trailing separators are dropped so that no empty piece lands before the folder: "A;B;;"
        // plus "F" gives "A;B;F".
        std::string_view head = path;
        while (!head.empty() && head.back() == ';') {
            head.remove_suffix(1);
        }
        edit.path =
            path.empty() ? std::string(folder) : std::string(head) + ";" + std::string(folder);
        edit.path_entry = std::string(folder);
        edit.mirror = PathEdit::Mirror::Write;
        return edit;
    }
    if (action == "remove") {
        // With nothing remembered, or another folder remembered, the Path is not ours to change
        // and the edit stays empty.
        if (!equal_folding_ascii(path_entry, folder)) {
            return edit;
        }
        std::string joined;
        // A flag is needed because joined can still be empty after the first piece: ";A" starts
        // with an empty piece and must stay ";A", not become "A".
        bool first = true;
        for (auto piece : filter_path_entries(path, folder)) {
            if (!first) {
                joined.push_back(';');
            }
            first = false;
            joined.append(piece);
        }
        edit.path = std::move(joined);
        // Written as an empty string, not deleted. The planner treats that like a missing value,
        // so a later install sees no conflict.
        edit.path_entry = std::string();
        edit.mirror = PathEdit::Mirror::Remove;
        return edit;
    }
    return codes::invalid_arguments;
}

Result<std::string> resolve_agent_cli_path(const AgentPathContext& context) {
    auto executable = context.executable();
    if (executable.is_error()) {
        return codes::cli_unavailable;
    }
    return agent_cli_path_for(executable.value());
}

Result<std::string> read_user_path_value(Registry& registry, std::string_view key,
                                         std::string_view value) {
    RegistryValue read;
    std::uint32_t status =
        registry.get_value(RegistryRoot::current_user, key, value, std::nullopt, &read);
    if (status == registry_status::file_not_found) {
        return std::string();
    }
    if (status != registry_status::ok ||
        (read.type != RegistryType::sz && read.type != RegistryType::expand_sz) ||
        read.data.size() > max_path_value_bytes) {
        return codes::storage_unavailable;
    }
    // Halving the size drops an odd last byte, which keeps the index 2 * i + 1 below inside the
    // data.
    std::u16string units(read.data.size() / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
        // Registry text is little-endian UTF-16: the bytes 0x41 0x00 become 0x0041, 'A'.
        units[i] = static_cast<char16_t>(read.data[2 * i] | read.data[2 * i + 1] << 8);
    }
    // A stored terminator would otherwise become part of the last Path piece and stop it from
    // matching.
    while (!units.empty() && units.back() == u'\0') {
        units.pop_back();
    }
    return utf8_from_utf16(units);
}

// Used for the Path itself as well as for the remembered entry.
Result<void> save_path_entry_marker(Registry& registry, std::string_view key,
                                    std::string_view value, std::string_view text) {
    RegistryKey handle;
    if (registry.create_key(RegistryRoot::current_user, key, RegistryAccess::set_value, &handle) !=
        registry_status::ok) {
        return codes::storage_unavailable;
    }
    // The expandable type lets pieces such as %USERPROFILE%\bin keep working after the Path is
    // rewritten. The status is held until the key is closed, so a failed write does not leak the
    // handle.
    std::uint32_t status =
        registry.set_value(handle, value, RegistryType::expand_sz, registry_string_bytes(text));
    registry.close_key(handle);
    if (status != registry_status::ok) {
        return codes::storage_unavailable;
    }
    return ok();
}

// Leaves the receipt alone, so the start-up rule keeps following the choice recorded earlier.
Result<void> update_user_path_entry(const AgentPathContext& context, std::string_view action,
                                    std::string_view cli_path) {
    std::lock_guard lock(path_edit_mutex());
    TRY(update_locked(context, action, cli_path));
    return ok();
}

Result<void> write_agent_cli_receipt(const AgentPathContext& context, std::string_view action,
                                     std::string_view cli_path) {
    std::lock_guard lock(path_edit_mutex());
    return write_receipt_locked(context, action, cli_path);
}

// Reports nothing: a missing tool, a refusing receipt and a failed install all end silently. When
// the folder is already on the Path, the install still broadcasts and writes the receipt.
void ensure_agent_cli_on_path(const AgentPathContext& context) {
    auto cli_path = resolve_agent_cli_path(context);
    if (cli_path.is_error() ||
        entry_type(cli_path.value()).value_or(EntryType::Missing) != EntryType::File) {
        return;
    }
    std::lock_guard lock(path_edit_mutex());
    if (receipt_allows_install(context.storage)) {
        (void)write_receipt_locked(context, "install", cli_path.value());
    }
}

// Reads without the lock and changes nothing. A failed read answers false, and a folder the user
// added by hand counts as installed.
bool is_agent_cli_installed(const AgentPathContext& context, std::string_view cli_path) {
    auto path = read_user_path_value(*context.registry, environment_key, path_value_name);
    auto folder = agent_cli_folder(cli_path);
    return path.has_value() && folder.has_value() && has_path_entry(path.value(), folder.value());
}

Result<std::filesystem::path> agent_cli_receipt_path(const StorageContext& storage) {
    return known_folder(storage, KnownFolder::LocalAppData,
                        std::string(product_folder_name) + "/" + std::string(receipt_file_name),
                        codes::home_unavailable);
}

Result<std::filesystem::path> environment_mirror_path(const StorageContext& storage) {
    return known_folder(storage, KnownFolder::RoamingAppData,
                        "environment.d/" + std::string(mirror_file_name),
                        codes::storage_unavailable);
}

Result<std::string> environment_mirror_text(std::string_view folder) {
    constexpr std::string_view refused = "$\\\"':\n\r";
    // The NUL has its own search because a view built from a literal ends at the first NUL, so it
    // cannot be listed in refused.
    if (folder.empty() || folder.find_first_of(refused) != std::string_view::npos ||
        folder.find('\0') != std::string_view::npos || folder.front() == ' ' ||
        folder.front() == '\t' || folder.back() == ' ' || folder.back() == '\t') {
        return codes::storage_unavailable;
    }
    // The ${PATH:+...} form adds the old value and a colon only when PATH is not empty: "/usr/bin"
    // gives "/usr/bin:/opt/app", an empty PATH gives "/opt/app". A leading colon would be an empty
    // entry, which means the current directory.
    return "PATH=${PATH:+$PATH:}" + std::string(folder) + "\n";
}

}  // namespace vpn::agent
