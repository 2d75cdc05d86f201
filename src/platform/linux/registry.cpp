#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/base64.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/unicode.h"
#include "base/unique_fd.h"
#include "platform/linux/posix.h"
#include "platform/stored_file.h"

namespace vpn {
namespace {

namespace status = registry_status;
namespace fs = std::filesystem;

constexpr std::string_view autostart_name = "talvovpn.desktop";
constexpr std::string_view autostart_display_name = "Талво VPN";
constexpr std::size_t hive_size_limit = 1 << 20;
constexpr std::chrono::seconds lock_wait_limit{5};
constexpr std::chrono::milliseconds lock_retry_pause{2};

// Internal failures, each standing for one status value.
constexpr ErrorCode hive_corrupt{"registryCorrupt"};
constexpr ErrorCode hive_io_failed{"registryIoFailed"};

std::uint32_t status_of(ErrorCode code) {
    return code == hive_corrupt ? status::corrupt : status::io_failed;
}

struct StoredValue {
    std::string name;
    RegistryType type = RegistryType::sz;
    std::vector<std::uint8_t> data;
};

struct StoredKey {
    std::string path;
    // By folded name.
    std::map<std::string, StoredValue> values;
};

// By folded path.
using Hive = std::map<std::string, StoredKey>;

// Names compare as the system compares them: without regard to letter case.
std::optional<std::string> fold(std::string_view text) {
    auto lower = to_lower_utf8(text);
    if (lower.is_error()) {
        return std::nullopt;
    }
    return lower.release_value();
}

std::string_view type_name(RegistryType type) {
    switch (type) {
        case RegistryType::sz:
            return "REG_SZ";
        case RegistryType::expand_sz:
            return "REG_EXPAND_SZ";
        case RegistryType::dword:
            return "REG_DWORD";
    }
    return "";
}

std::optional<RegistryType> parse_type(std::string_view name) {
    for (auto type : {RegistryType::sz, RegistryType::expand_sz, RegistryType::dword}) {
        if (type_name(type) == name) {
            return type;
        }
    }
    return std::nullopt;
}

// The document: {"<key path>": {"<value name>": {"data": "<base64>", "type": "REG_SZ"}}}. A
// document this code did not write whole (two names that differ only in case, an unknown type,
// non-canonical base64) is refused rather than guessed at, and never overwritten.
Result<Hive> parse_hive(std::string_view text) {
    nlohmann::json document = TRY(read_json(text, hive_corrupt));
    if (!document.is_object()) {
        return hive_corrupt;
    }
    Hive hive;
    for (const auto& [path, values] : document.items()) {
        auto folded_path = fold(path);
        if (!folded_path || path.empty() || !values.is_object() || hive.contains(*folded_path)) {
            return hive_corrupt;
        }
        StoredKey& key = hive[*folded_path];
        key.path = path;
        for (const auto& [name, record] : values.items()) {
            auto folded_name = fold(name);
            if (!folded_name || key.values.contains(*folded_name)) {
                return hive_corrupt;
            }
            auto reader = TRY(ObjectReader::open(record, UnknownKeys::Refuse, hive_corrupt));
            auto type = parse_type(TRY(reader.required_string("type")));
            auto data = base64_decode(TRY(reader.required_string("data")));
            TRY(reader.finish());
            if (!type || !data) {
                return hive_corrupt;
            }
            key.values[*folded_name] = StoredValue{name, *type, std::move(*data)};
        }
    }
    return hive;
}

std::string serialize_hive(const Hive& hive) {
    nlohmann::json document = nlohmann::json::object();
    for (const auto& [folded, key] : hive) {
        nlohmann::json values = nlohmann::json::object();
        for (const auto& [folded_name, value] : key.values) {
            values[value.name] = {{"data", base64_encode(value.data)},
                                  {"type", std::string(type_name(value.type))}};
        }
        document[key.path] = std::move(values);
    }
    return write_json_pretty(document) + "\n";
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Creates the folder owner-only when missing; an existing folder is used as it is.
bool ensure_directory(const fs::path& path) {
    auto native = linux_layer::native_path(path);
    if (!native) {
        return false;
    }
    if (::mkdir(native->c_str(), 0700) == 0) {
        return true;
    }
    struct stat info {};
    return errno == EEXIST && ::stat(native->c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool remove_file(const fs::path& path) {
    auto native = linux_layer::native_path(path);
    return native && (::unlink(native->c_str()) == 0 || errno == ENOENT);
}

// Holds an exclusive `flock` on the hive's lock file; closing the descriptor releases it.
Result<UniqueFd> lock_hive(const fs::path& path) {
    auto native = linux_layer::native_path(path);
    if (!native) {
        return hive_io_failed;
    }
    UniqueFd fd(::open(native->c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.is_open()) {
        return hive_io_failed;
    }
    const auto deadline = std::chrono::steady_clock::now() + lock_wait_limit;
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) ||
            std::chrono::steady_clock::now() >= deadline) {
            return hive_io_failed;
        }
        std::this_thread::sleep_for(lock_retry_pause);
    }
    return fd;
}

// The program and its arguments from a Run value's command line: a program in double quotes or
// up to the first space, then space-separated arguments without quotes. Anything else is
// refused, since a guess could start a different program.
std::optional<std::vector<std::string>> split_command_line(std::string_view text) {
    std::vector<std::string> words;
    std::string_view rest = text;
    if (rest.starts_with('"')) {
        auto close = rest.find('"', 1);
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        words.emplace_back(rest.substr(1, close - 1));
        rest.remove_prefix(close + 1);
        if (!rest.empty() && !rest.starts_with(' ')) {
            return std::nullopt;
        }
    }
    while (!rest.empty()) {
        if (rest.front() == ' ') {
            rest.remove_prefix(1);
            continue;
        }
        auto end = std::min(rest.find(' '), rest.size());
        words.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    for (const auto& word : words) {
        if (word.find('"') != std::string::npos) {
            return std::nullopt;
        }
    }
    if (words.empty() || words.front().empty()) {
        return std::nullopt;
    }
    return words;
}

// One argument of a desktop entry's Exec key, before the key file's own escaping: quoted when it
// holds a reserved character, with ", `, $ and \ escaped inside the quotes; "%" doubled, since
// "%x" is a field code. Control characters cannot be expressed safely and are refused.
std::optional<std::string> exec_argument(std::string_view word) {
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    bool quote = word.empty();
    for (char c : word) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            return std::nullopt;
        }
        quote |= reserved.find(c) != std::string_view::npos;
    }
    std::string out = quote ? "\"" : "";
    for (char c : word) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
            out.push_back('\\');
        }
        out += c == '%' ? std::string("%%") : std::string(1, c);
    }
    if (quote) {
        out.push_back('"');
    }
    return out;
}

// The autostart entry that starts what a Run value names.
std::optional<std::string> autostart_entry(const StoredValue& value) {
    if ((value.type != RegistryType::sz && value.type != RegistryType::expand_sz) ||
        value.data.size() % 2 != 0) {
        return std::nullopt;
    }
    auto text = registry_string_text(value.data);
    auto words = text ? split_command_line(*text) : std::nullopt;
    if (!words) {
        return std::nullopt;
    }
    std::string exec;
    for (const auto& word : *words) {
        auto argument = exec_argument(word);
        if (!argument) {
            return std::nullopt;
        }
        exec += (exec.empty() ? "" : " ") + *argument;
    }
    // The key file's string escaping comes on top of the quoting: each backslash is doubled.
    std::string escaped;
    for (char c : exec) {
        escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    }
    return "[Desktop Entry]\nType=Application\nName=" + std::string(autostart_display_name) +
           "\nExec=" + escaped + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

class FileRegistry final : public Registry {
public:
    explicit FileRegistry(FileRegistryConfig config)
        : config_(std::move(config)),
          run_key_(fold(run_key_path).value_or("")),
          run_value_(fold(run_value_name).value_or("")) {}

    std::uint32_t create_key(RegistryRoot, std::string_view path, RegistryAccess access,
                             RegistryKey* key) override {
        auto folded = fold(path);
        if (key == nullptr || !folded || path.empty()) {
            return status::invalid_parameter;
        }
        std::lock_guard guard(mutex_);
        auto result = change(*folded, path, [](StoredKey&) { return true; });
        if (result.is_error()) {
            return status_of(result.error());
        }
        key->id = ++last_handle_;
        handles_[key->id] = Handle{*folded, std::string(path), access};
        return status::ok;
    }

    std::uint32_t set_value(RegistryKey key, std::string_view name, RegistryType type,
                            std::span<const std::uint8_t> data) override {
        std::lock_guard guard(mutex_);
        Handle handle;
        auto folded_name = fold(name);
        if (auto checked = writable(key, folded_name, handle); checked != status::ok) {
            return checked;
        }
        StoredValue stored{std::string(name), type, {data.begin(), data.end()}};
        const bool run_value = is_run_value(handle.folded_path, *folded_name);
        std::optional<std::string> entry;
        if (run_value) {
            // Checked before anything changes: a value the desktop cannot start is not stored.
            entry = autostart_entry(stored);
            if (!entry) {
                return status::invalid_data;
            }
        }
        auto result = change(handle.folded_path, handle.path, [&](StoredKey& stored_key) {
            auto& slot = stored_key.values[*folded_name];
            // An existing value keeps the spelling of its name, as on the system.
            if (!slot.name.empty()) {
                stored.name = slot.name;
            }
            slot = stored;
            return true;
        });
        if (result.is_error()) {
            return status_of(result.error());
        }
        return run_value ? mirror(result.value(), entry) : status::ok;
    }

    std::uint32_t delete_value(RegistryKey key, std::string_view name) override {
        std::lock_guard guard(mutex_);
        Handle handle;
        auto folded_name = fold(name);
        if (auto checked = writable(key, folded_name, handle); checked != status::ok) {
            return checked;
        }
        bool found = false;
        auto result = change(handle.folded_path, handle.path, [&](StoredKey& stored_key) {
            found = stored_key.values.erase(*folded_name) > 0;
            return found;
        });
        if (result.is_error()) {
            return status_of(result.error());
        }
        if (is_run_value(handle.folded_path, *folded_name)) {
            // Removed even when the value was already gone, so a stale entry cannot linger.
            if (auto mirrored = mirror(result.value(), std::nullopt); mirrored != status::ok) {
                return mirrored;
            }
        }
        return found ? status::ok : status::file_not_found;
    }

    void close_key(RegistryKey key) override {
        std::lock_guard guard(mutex_);
        handles_.erase(key.id);
    }

    std::uint32_t get_value(RegistryRoot, std::string_view path, std::string_view name,
                            std::optional<RegistryType> only, RegistryValue* value) override {
        auto folded_path = fold(path);
        auto folded_name = fold(name);
        if (value == nullptr || !folded_path || !folded_name) {
            return status::invalid_parameter;
        }
        std::lock_guard guard(mutex_);
        auto files = locate();
        if (files.is_error()) {
            return status::io_failed;
        }
        // Replacement is atomic, so a reader needs no lock.
        auto hive = read_hive(files->hive);
        if (hive.is_error()) {
            return status_of(hive.error());
        }
        auto key = hive->hive.find(*folded_path);
        if (key == hive->hive.end()) {
            return status::file_not_found;
        }
        auto found = key->second.values.find(*folded_name);
        if (found == key->second.values.end()) {
            return status::file_not_found;
        }
        const StoredValue& stored = found->second;
        if (only && stored.type != *only) {
            return status::unsupported_type;
        }
        if (only == RegistryType::dword && stored.data.size() != 4) {
            return status::invalid_data;
        }
        *value = RegistryValue{stored.type, stored.data};
        return status::ok;
    }

private:
    struct Handle {
        std::string folded_path;
        std::string path;
        RegistryAccess access = RegistryAccess::query_value;
    };

    struct Files {
        fs::path root;
        fs::path folder;
        fs::path hive;
        fs::path lock;
        fs::path autostart_folder;
        fs::path autostart;
    };

    struct LoadedHive {
        Hive hive;
        // The file's bytes, none when it did not exist; what an undo puts back.
        std::optional<std::string> text;
    };

    // What a change needs to undo itself.
    struct Applied {
        Files files;
        std::optional<std::string> previous;
        UniqueFd lock;
    };

    Result<Files> locate() const {
        fs::path root;
        if (config_.root) {
            root = *config_.root;
        } else {
            auto known = config_.known_folders->path(KnownFolder::RoamingAppData);
            if (known.is_error() || known.value().empty() || known.value().front() != '/') {
                return hive_io_failed;
            }
            root = known.value();
        }
        const fs::path folder = root / "talvovpn" / "registry";
        return Files{root,
                     folder,
                     folder / "HKCU.json",
                     folder / "HKCU.lock",
                     root / "autostart",
                     root / "autostart" / autostart_name};
    }

    static Result<LoadedHive> read_hive(const fs::path& path) {
        auto bytes = read_stored_file(path, hive_size_limit);
        if (bytes.is_error()) {
            return hive_io_failed;
        }
        if (!bytes.value()) {
            return LoadedHive{};
        }
        std::string text(bytes.value()->begin(), bytes.value()->end());
        Hive hive = TRY(parse_hive(text));
        return LoadedHive{std::move(hive), std::move(text)};
    }

    // Under the hive lock: reads the hive, lets `edit` change the key (created when missing), and
    // writes the hive back when anything changed. The lock stays held in the result so that a
    // mirror failure can be undone before anyone else writes.
    template <typename Edit>
    Result<Applied> change(const std::string& folded_path, std::string_view path, Edit edit) {
        Files files = TRY(locate());
        std::error_code ignored;
        if (!fs::is_directory(files.root, ignored)) {
            fs::create_directories(files.root, ignored);
        }
        if (!ensure_directory(files.folder.parent_path()) || !ensure_directory(files.folder)) {
            return hive_io_failed;
        }
        UniqueFd lock = TRY(lock_hive(files.lock));
        LoadedHive loaded = TRY(read_hive(files.hive));
        bool changed = false;
        auto key = loaded.hive.find(folded_path);
        if (key == loaded.hive.end()) {
            key = loaded.hive.emplace(folded_path, StoredKey{std::string(path), {}}).first;
            changed = true;
        }
        changed |= edit(key->second);
        if (changed) {
            const std::string text = serialize_hive(loaded.hive);
            if (config_.write_file(files.hive, bytes_of(text)).is_error()) {
                return hive_io_failed;
            }
        }
        return Applied{std::move(files), std::move(loaded.text), std::move(lock)};
    }

    // Brings the autostart entry in line with the Run value (`entry` none: no entry), or undoes
    // the registry change when that fails.
    std::uint32_t mirror(const Applied& applied, const std::optional<std::string>& entry) {
        const Files& files = applied.files;
        bool mirrored = false;
        if (entry) {
            mirrored = ensure_directory(files.autostart_folder) &&
                       config_.write_file(files.autostart, bytes_of(*entry)).has_value();
        } else {
            mirrored = remove_file(files.autostart);
        }
        if (mirrored) {
            return status::ok;
        }
        if (applied.previous) {
            (void)config_.write_file(files.hive, bytes_of(*applied.previous));
        } else {
            remove_file(files.hive);
        }
        return status::io_failed;
    }

    bool is_run_value(const std::string& folded_path, const std::string& folded_name) const {
        return folded_path == run_key_ && folded_name == run_value_;
    }

    // The open key behind `key` when `name` may be changed in it, else the status to answer.
    std::uint32_t writable(RegistryKey key, const std::optional<std::string>& name,
                           Handle& handle) const {
        if (!name) {
            return status::invalid_parameter;
        }
        auto found = handles_.find(key.id);
        if (found == handles_.end()) {
            return status::invalid_handle;
        }
        if (found->second.access != RegistryAccess::set_value) {
            return status::access_denied;
        }
        handle = found->second;
        return status::ok;
    }

    FileRegistryConfig config_;
    const std::string run_key_;
    const std::string run_value_;
    std::mutex mutex_;
    std::uint64_t last_handle_ = 0;
    std::map<std::uint64_t, Handle> handles_;
};

}  // namespace

std::unique_ptr<Registry> make_file_registry(FileRegistryConfig config) {
    return std::make_unique<FileRegistry>(std::move(config));
}

}  // namespace vpn
